// A secret of the page in the Windows Credential Manager: a generic credential of the current
// user (in parts of 512 bytes), kept on this machine (not roamed): the sign-in token
// ("tavo_session_token") and the key of an end-to-end encrypted account ("tavo_account_key").
// Never logged.
#pragma once

#include <optional>
#include <string>

namespace tavo::win {

inline constexpr const wchar_t* kTokenName = L"tavo_session_token";
inline constexpr const wchar_t* kAccountKeyName = L"tavo_account_key";

class TokenStore {
 public:
  // `name` is the credential's target name, `comment` what the Credential Manager shows.
  TokenStore(const wchar_t* name = kTokenName, const wchar_t* comment = L"Tavo sign-in token")
      : name_(name), comment_(comment) {}

  // Each returns an error message, empty on success; `token` is nothing when none is stored.
  std::string read(std::optional<std::string>& token) const;
  std::string store(const std::string& token);
  std::string clear();

 private:
  const wchar_t* name_;
  const wchar_t* comment_;
};

}  // namespace tavo::win
