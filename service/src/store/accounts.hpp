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
  std::optional<std::int64_t> encrypted_since;  // end-to-end encryption switched on then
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
  bool found = false;                       // false: the account was gone already, nothing was done
  std::vector<std::string> session_hashes;  // of the sessions that ended with it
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
// Ends every session of the account; their tokens stop working at once, and every instance
// ends their change streams (sessions_ended). Returns the sessions' token hashes.
std::vector<std::string> end_sessions(Connection& c, const std::string& account_id);
// Removes the account with its records, applied operation ids, sessions, sign-in codes and
// the counters kept for its address. The caller holds a write transaction. The account's row
// is locked first, so a write of the account racing it (another instance's push) either
// commits before and is removed with it, or waits and then finds no account.
Removed erase(Connection& c, const std::string& account_id, const std::string& email);

// Tells every instance that sessions ended, at commit: on PostgreSQL each ended session is
// announced on the change channel; the stamp in service_meta changes too, which instances
// on SQLite (where an operator's command runs in a process of its own) watch.
void sessions_ended(Connection& c, const std::vector<std::string>& token_hashes);
// Leaves no readable copy of what deletions removed, as far as the engine allows: SQLite
// (which zeroes deleted content itself, secure_delete) checkpoints its WAL into the file and
// truncates it; PostgreSQL vacuums the tables, so the space of removed rows is freed for
// reuse. Runs outside a transaction. False when SQLite could not finish (readers held it).
bool scrub(Connection& c);

// The stamp sessions_ended moves; empty until sessions first ended that way.
std::string sessions_ended_stamp(Connection& c);

}  // namespace tavo::accounts
