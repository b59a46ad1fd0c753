// A secret of the page in the Secret Service (libsecret) under its name: the sign-in token
// ("tavo_session_token"), and the key of an end-to-end encrypted account ("tavo_account_key").
// Where no Secret Service answers, it lives in memory for this run only; it is never logged or
// written to a plain file.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tavo {

class TokenStore {
 public:
  // `name` is the item's attribute, `label` what a keyring manager shows, `what` the stderr word.
  TokenStore(const char* name = "tavo_session_token",
                      const char* label = "Tavo sign-in token",
                      const char* what = "the sign-in token")
      : name_(name), label_(label), what_(what) {}

  using ReadDone = std::function<void(std::optional<std::string> token, std::string error)>;
  using Done = std::function<void(std::string error)>;  // empty error: success

  void read(ReadDone done);
  void store(const std::string& token, Done done);
  void clear(Done done);

  bool inMemory() const { return inMemory_; }

 private:
  // Switches to the in-memory form after the Secret Service failed; says so once on stderr.
  void fallBack(const char* why);

  const char* name_;
  const char* label_;
  const char* what_;
  bool inMemory_ = false;
  std::optional<std::string> memory_;
};

}  // namespace tavo
