#pragma once
// The service's statements, one function each, over any engine's connection.
#include <cstdint>
#include <optional>
#include <string>

#include "db.hpp"

namespace tavo::repo {

struct Account {
  std::string id;
  std::string email;
  std::int64_t created_at = 0;
  std::int64_t seq = 0;           // the account's change number when read
  std::int64_t session_used = 0;  // when the session that found it was last renewed
};

// What an account holds, for its quota. Live records and settings count as records;
// tombstones (records with `deletedAt` set) only by their bytes, since every device still
// needs them. Bytes are the stored text of records and settings, and each remembered
// operation id with its row (op_id_cost).
struct Usage {
  std::int64_t records = 0;
  std::int64_t bytes = 0;
};

struct StoredCode {
  std::string salt;
  std::string code_hash;
  std::int64_t expires_at = 0;
};

struct StoredRecord {
  std::string body;
  std::int64_t version = 0;
  std::int64_t updated_at = 0;
  bool live = true;  // not a tombstone
};

// What one remembered operation id counts toward its account's stored bytes: its text and
// the row around it (account id, age, index entries).
constexpr std::int64_t op_row_bytes = 64;
inline std::int64_t op_id_cost(const std::string& op_id) {
  return static_cast<std::int64_t>(op_id.size()) + op_row_bytes;
}

// The session's account, unless the session was last used at or before `used_after`.
std::optional<Account> session_account(Connection& c, const std::string& token_hash,
                                       std::int64_t used_after);
void touch_session(Connection& c, const std::string& token_hash, std::int64_t now);
void create_session(Connection& c, const std::string& token_hash, const std::string& account_id,
                    std::int64_t now);
void delete_session(Connection& c, const std::string& token_hash);
Account ensure_account(Connection& c, const std::string& email, std::int64_t now);

std::int64_t count_sends(Connection& c, const std::string& subject, std::int64_t since);
void record_send(Connection& c, const std::string& subject, std::int64_t now,
                 std::int64_t forget_before);
void put_code(Connection& c, const std::string& email, const std::string& salt,
              const std::string& code_hash, std::int64_t expires_at);
// Counts one try against the address's code; nullopt when there is none with tries left.
std::optional<StoredCode> take_try(Connection& c, const std::string& email, int max_tries);
bool code_exists(Connection& c, const std::string& email);
// Removes the code; false when another request used it first.
bool consume_code(Connection& c, const std::string& email, const std::string& code_hash);
void delete_code(Connection& c, const std::string& email);

// Locks the account's change sequence for this transaction and returns its number and usage.
std::int64_t lock_sequence(Connection& c, const std::string& account_id, Usage* usage = nullptr);
// Also announces the new number to other instances (PostgreSQL NOTIFY, sent at commit).
void set_sequence(Connection& c, const std::string& account_id, std::int64_t seq);
// The same, with the account's usage in the same statement.
void set_sequence(Connection& c, const std::string& account_id, std::int64_t seq,
                  const Usage& usage);
std::optional<std::int64_t> account_seq(Connection& c, const std::string& account_id);
void set_usage(Connection& c, const std::string& account_id, const Usage& usage);
Usage usage(Connection& c, const std::string& account_id);
// The stored size of a setting, or nullopt when the account has none of that name.
std::optional<std::int64_t> setting_size(Connection& c, const std::string& account_id,
                                         const std::string& name);

// A stored record without its body, which only a conflict reply needs.
struct RecordMeta {
  std::int64_t version = 0;
  std::int64_t updated_at = 0;
  std::int64_t size = 0;  // of the body
  bool live = true;
};
std::optional<RecordMeta> find_record(Connection& c, const std::string& account_id,
                                      const std::string& entity, const std::string& entity_id);
void put_record(Connection& c, const std::string& account_id, const std::string& entity,
                const std::string& entity_id, const StoredRecord& r, std::int64_t seq);
// What a pushed operation meets: whether its id was applied before, and the stored record.
struct OpTarget {
  bool applied = false;
  std::optional<RecordMeta> record;
};
OpTarget find_op_target(Connection& c, const std::string& account_id, const std::string& op_id,
                        const std::string& entity, const std::string& entity_id);
std::string record_body(Connection& c, const std::string& account_id, const std::string& entity,
                        const std::string& entity_id);
// False when the id was remembered already.
bool remember_op(Connection& c, const std::string& account_id, const std::string& op_id,
                 std::int64_t now);
void put_setting(Connection& c, const std::string& account_id, const std::string& name,
                 const std::string& value);

// The session's account and, in the same snapshot, up to `limit` records changed after
// `cursor` in change order, stopping before the record that would start past `max_bytes`
// (one record at least). nullopt when the token is unknown or its session expired.
struct Changes {
  Account account;
  struct Change {
    std::string entity, body;
    std::int64_t seq = 0;
  };
  std::vector<Change> records;
  bool cut = false;  // fewer records than asked for because of max_bytes
};
std::optional<Changes> changes_after(Connection& c, const std::string& token_hash,
                                     std::int64_t used_after, std::int64_t cursor,
                                     std::int64_t limit, std::int64_t max_bytes);
// Its statement (token hash, used after, cursor, limit), for the test that reads its plan.
extern const char* const pull_sql;

// Forgets what has outlived its use: codes past their expiry, send and failure records
// older than `sends_before`, sessions unused since `sessions_before`.
void prune(Connection& c, std::int64_t now, std::int64_t sends_before,
           std::int64_t sessions_before);
// Forgets up to `limit` applied operation ids older than `ops_before` and takes their cost off
// their accounts' usage; returns how many it forgot.
std::int64_t prune_ops(Connection& c, std::int64_t ops_before, std::int64_t limit);
// Which of these sessions (token hashes) are still in use after `used_after`, with their
// last use.
std::vector<std::pair<std::string, std::int64_t>> live_sessions(
    Connection& c, const std::vector<std::string>& token_hashes, std::int64_t used_after);
// The body of each of the account's records of `entity`, in change order (from records_change,
// nothing sorted), one row at a time.
std::unique_ptr<Cursor> records_of(Connection& c, const std::string& account_id,
                                   const std::string& entity);
extern const char* const records_sql;  // its statement (account, entity), for the plan test
// name, value of each setting, in the order of their names, one row at a time.
std::unique_ptr<Cursor> settings_of(Connection& c, const std::string& account_id);

}  // namespace tavo::repo
