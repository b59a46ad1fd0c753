#include "token_store.h"

// windows.h first: wincred.h builds on its types.
// clang-format off
#include <windows.h>
#include <wincred.h>
// clang-format on

#include "win_text.h"

namespace tavo::win {
namespace {

// A generic credential holds 512 bytes by the headers' figure (2560 on Windows 7 and later), and
// the page's stored sign-in state (the token with the sessions still to be ended) may be larger:
// it is kept in parts of 512 bytes, the first under the name itself, whose user name says how
// many there are ("tavo" for one, "tavo:N").
constexpr std::size_t kPartBytes = CRED_MAX_CREDENTIAL_BLOB_SIZE;
static_assert(kPartBytes == 512);
constexpr std::size_t kMaxParts = 64;

std::wstring partName(const wchar_t* base, std::size_t index) {
  return index == 0 ? std::wstring(base) : std::wstring(base) + L"#" + std::to_wstring(index + 1);
}

// The part's bytes, or nothing with `code` set (ERROR_NOT_FOUND when there is none).
std::optional<std::string> readPart(const wchar_t* base, std::size_t index, std::size_t* parts,
                                    DWORD& code) {
  PCREDENTIALW credential = nullptr;
  if (!CredReadW(partName(base, index).c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
    code = GetLastError();
    return std::nullopt;
  }
  std::string bytes(reinterpret_cast<const char*>(credential->CredentialBlob),
                    credential->CredentialBlobSize);
  if (parts) {
    std::wstring user = credential->UserName ? credential->UserName : L"";
    *parts = user.rfind(L"tavo:", 0) == 0 ? std::wcstoul(user.c_str() + 5, nullptr, 10) : 1;
  }
  SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
  CredFree(credential);
  return bytes;
}

bool writePart(const wchar_t* base, const wchar_t* comment, std::size_t index,
               std::string_view bytes, std::size_t parts) {
  std::string blob(bytes);
  std::wstring name = partName(base, index);
  std::wstring user = parts == 1 || index > 0 ? L"tavo" : L"tavo:" + std::to_wstring(parts);
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = name.data();
  credential.Comment = const_cast<wchar_t*>(comment);
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  credential.UserName = user.data();
  BOOL written = CredWriteW(&credential, 0);
  SecureZeroMemory(blob.data(), blob.size());
  return written;
}

// Removes the parts from `first` on; a missing part is fine.
DWORD deleteParts(const wchar_t* base, std::size_t first) {
  for (std::size_t index = first; index < kMaxParts; ++index) {
    if (!CredDeleteW(partName(base, index).c_str(), CRED_TYPE_GENERIC, 0) &&
        GetLastError() != ERROR_NOT_FOUND)
      return GetLastError();
  }
  return 0;
}

}  // namespace

std::string TokenStore::read(std::optional<std::string>& token) const {
  token.reset();
  std::size_t parts = 1;
  DWORD code = 0;
  auto first = readPart(name_, 0, &parts, code);
  if (!first) {
    if (code == ERROR_NOT_FOUND) return {};
    return "无法读取登录凭据：" + systemMessage(code);
  }
  if (parts < 1 || parts > kMaxParts) return "登录凭据已损坏";
  std::string whole = std::move(*first);
  for (std::size_t index = 1; index < parts; ++index) {
    auto part = readPart(name_, index, nullptr, code);
    if (!part) return "登录凭据不完整：" + systemMessage(code);
    whole += *part;
  }
  token = std::move(whole);
  return {};
}

std::string TokenStore::store(const std::string& token) {
  std::size_t parts = token.empty() ? 1 : (token.size() + kPartBytes - 1) / kPartBytes;
  if (parts > kMaxParts) return "登录凭据过长，无法保存";
  std::string_view bytes(token);
  // The later parts first: the first names how many there are.
  for (std::size_t index = parts; index-- > 0;) {
    if (!writePart(name_, comment_, index, bytes.substr(index * kPartBytes, kPartBytes), parts))
      return "无法保存登录凭据：" + systemMessage(GetLastError());
  }
  if (DWORD code = deleteParts(name_, parts)) return "无法保存登录凭据：" + systemMessage(code);
  return {};
}

std::string TokenStore::clear() {
  if (DWORD code = deleteParts(name_, 0)) return "无法删除登录凭据：" + systemMessage(code);
  return {};
}

}  // namespace tavo::win
