#pragma once
// Accounts as an operator sees them: listing, usage, ending sessions, deleting one whole.
// Shared by the operator commands and by the endpoint with which a person deletes their own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db.hpp"
#include "vault.hpp"

namespace tavo::accounts {

struct Summary {
  std::string id;
  std::string email;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_seen;  // the latest use of a session still open
  std::int64_t records = 0;               // as the quota counts them, settings included
  std::int64_t stored_bytes = 0;
  std::int64_t sessions = 0;
};

struct Details {
  Summary summary;
  std::int64_t todos = 0;
  std::int64_t categories = 0;
  std::int64_t settings = 0;
  std::int64_t applied_ops = 0;
  std::int64_t change_number = 0;
  std::optional<vault::Encrypted> encrypted;  // end-to-end encryption: on, and since when
};

struct Removed {
  std::int64_t records = 0;
  std::int64_t settings = 0;
  std::int64_t applied_ops = 0;
  std::int64_t sessions = 0;
};

std::vector<Summary> list(Connection& c);
std::optional<Details> show(Connection& c, const std::string& email);
// The account's id, if the address has one.
std::optional<std::string> find(Connection& c, const std::string& email);
// The hashes of the account's sessions' tokens.
std::vector<std::string> session_hashes(Connection& c, const std::string& account_id);
// Ends every session of the account; their tokens stop working at once. Returns how many.
std::int64_t end_sessions(Connection& c, const std::string& account_id);
// Removes the account with its records, applied operation ids, sessions, sign-in codes and
// the counters kept for its address. The caller holds a write transaction.
Removed erase(Connection& c, const std::string& account_id, const std::string& email);

}  // namespace tavo::accounts
