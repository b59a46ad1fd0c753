#include "token_store.h"

#include <windows.h>
#include <wincred.h>

#include "win_text.h"

namespace tavo::win {

std::string TokenStore::read(std::optional<std::string>& token) const {
  token.reset();
  PCREDENTIALW credential = nullptr;
  if (!CredReadW(kTokenName, CRED_TYPE_GENERIC, 0, &credential)) {
    DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND) return {};
    return "无法读取登录凭据：" + systemMessage(code);
  }
  token = std::string(reinterpret_cast<const char*>(credential->CredentialBlob),
                      credential->CredentialBlobSize);
  SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
  CredFree(credential);
  return {};
}

std::string TokenStore::store(const std::string& token) {
  // The blob holds the token's UTF-8 bytes as the page sent them.
  if (token.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE) return "登录凭据过长，无法保存";
  std::string blob = token;
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = const_cast<wchar_t*>(kTokenName);
  credential.Comment = const_cast<wchar_t*>(L"Tavo sign-in token");
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  credential.UserName = const_cast<wchar_t*>(L"tavo");
  BOOL written = CredWriteW(&credential, 0);
  DWORD code = written ? 0 : GetLastError();
  SecureZeroMemory(blob.data(), blob.size());
  if (!written) return "无法保存登录凭据：" + systemMessage(code);
  return {};
}

std::string TokenStore::clear() {
  if (CredDeleteW(kTokenName, CRED_TYPE_GENERIC, 0)) return {};
  DWORD code = GetLastError();
  if (code == ERROR_NOT_FOUND) return {};  // nothing stored: already clear
  return "无法删除登录凭据：" + systemMessage(code);
}

}  // namespace tavo::win
