// The sign-in token in the Secret Service (libsecret) under "tavo_session_token". Where no
// Secret Service answers, the token lives in memory for this run only; it is never logged or
// written to a plain file.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tavo {

class TokenStore {
 public:
  using ReadDone = std::function<void(std::optional<std::string> token, std::string error)>;
  using Done = std::function<void(std::string error)>;  // empty error: success

  void read(ReadDone done);
  void store(const std::string& token, Done done);
  void clear(Done done);

  bool inMemory() const { return inMemory_; }

 private:
  // Switches to the in-memory form after the Secret Service failed; says so once on stderr.
  void fallBack(const char* why);

  bool inMemory_ = false;
  std::optional<std::string> memory_;
};

}  // namespace tavo
