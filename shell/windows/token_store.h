// The sign-in token in the Windows Credential Manager: a generic credential of the current user
// named "tavo_session_token" (in parts of 512 bytes), kept on this machine (not roamed).
// Never logged.
#pragma once

#include <optional>
#include <string>

namespace tavo::win {

inline constexpr const wchar_t* kTokenName = L"tavo_session_token";

class TokenStore {
 public:
  // Each returns an error message, empty on success; `token` is nothing when none is stored.
  std::string read(std::optional<std::string>& token) const;
  std::string store(const std::string& token);
  std::string clear();
};

}  // namespace tavo::win
