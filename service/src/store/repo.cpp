#include "repo.hpp"

#include <map>

#include "crypto.hpp"
#include "error.hpp"
#include "events.hpp"

namespace tavo::repo {

void notify_change(Connection& c, const std::string& account_id, std::int64_t seq);

std::optional<Account> session_account(Connection& c, const std::string& token_hash,
                                       std::int64_t used_after) {
  auto rows = c.query(
      "SELECT a.id, a.email, a.created_at, a.seq, s.last_used FROM sessions s JOIN accounts a "
      "ON a.id = s.account_id WHERE s.token_hash = ? AND s.last_used > ?",
      {token_hash, used_after});
  if (rows.empty()) return std::nullopt;
  return Account{rows[0].text(0), rows[0].text(1), rows[0].integer(2), rows[0].integer(3),
                 rows[0].integer(4)};
}

void touch_session(Connection& c, const std::string& token_hash, std::int64_t now) {
  c.query("UPDATE sessions SET last_used = ? WHERE token_hash = ? AND last_used < ?",
          {now, token_hash, now});
}

void create_session(Connection& c, const std::string& token_hash, const std::string& account_id,
                    std::int64_t now) {
  c.query(
      "INSERT INTO sessions (token_hash, account_id, created_at, last_used) VALUES (?, ?, ?, ?)",
      {token_hash, account_id, now, now});
}

void delete_session(Connection& c, const std::string& token_hash) {
  c.query("DELETE FROM sessions WHERE token_hash = ?", {token_hash});
  // Other instances end the session's streams when this commits.
  if (c.engine() == "postgresql")
    c.query("SELECT pg_notify(?, ?)",
            {std::string(change_channel), session_end_payload(token_hash)});
}

Account ensure_account(Connection& c, const std::string& email, std::int64_t now) {
  // Two instances may sign the same new address in at once; the unique e-mail decides.
  c.query(
      "INSERT INTO accounts (id, email, created_at, seq) VALUES (?, ?, ?, 0) "
      "ON CONFLICT (email) DO NOTHING",
      {uuid_v4(), email, now});
  auto rows = c.query("SELECT id, email, created_at FROM accounts WHERE email = ?", {email});
  return Account{rows.at(0).text(0), rows.at(0).text(1), rows.at(0).integer(2)};
}

std::int64_t count_sends(Connection& c, const std::string& subject, std::int64_t since) {
  auto rows = c.query("SELECT COUNT(*) FROM code_sends WHERE subject = ? AND sent_at > ?",
                      {subject, since});
  return rows.at(0).integer(0);
}

void record_send(Connection& c, const std::string& subject, std::int64_t now,
                 std::int64_t forget_before) {
  c.query("DELETE FROM code_sends WHERE subject = ? AND sent_at <= ?", {subject, forget_before});
  c.query("INSERT INTO code_sends (subject, sent_at) VALUES (?, ?)", {subject, now});
}

void put_code(Connection& c, const std::string& email, const std::string& salt,
              const std::string& code_hash, std::int64_t expires_at) {
  c.query(
      "INSERT INTO sign_in_codes (email, salt, code_hash, expires_at, tries) VALUES (?, ?, ?, ?, "
      "0) "
      "ON CONFLICT (email) DO UPDATE SET salt = excluded.salt, code_hash = excluded.code_hash, "
      "expires_at = excluded.expires_at, tries = 0",
      {email, salt, code_hash, expires_at});
}

std::optional<StoredCode> take_try(Connection& c, const std::string& email, int max_tries) {
  auto rows = c.query(
      "UPDATE sign_in_codes SET tries = tries + 1 WHERE email = ? AND tries < ? "
      "RETURNING salt, code_hash, expires_at",
      {email, std::int64_t{max_tries}});
  if (rows.empty()) return std::nullopt;
  return StoredCode{rows[0].text(0), rows[0].text(1), rows[0].integer(2)};
}

bool code_exists(Connection& c, const std::string& email) {
  return !c.query("SELECT 1 FROM sign_in_codes WHERE email = ?", {email}).empty();
}

bool consume_code(Connection& c, const std::string& email, const std::string& code_hash) {
  return !c.query("DELETE FROM sign_in_codes WHERE email = ? AND code_hash = ? RETURNING email",
                  {email, code_hash})
              .empty();
}

void delete_code(Connection& c, const std::string& email) {
  c.query("DELETE FROM sign_in_codes WHERE email = ?", {email});
}

std::int64_t lock_sequence(Connection& c, const std::string& account_id, Usage* usage) {
  // A no-op update takes the row lock in PostgreSQL: writers of one account queue here, so
  // change numbers become visible in order and a puller never skips one.
  auto rows = c.query(
      "UPDATE accounts SET seq = seq WHERE id = ? RETURNING seq, record_count, stored_bytes",
      {account_id});
  // Deleted since the request was signed in: its token ended with it.
  if (rows.empty()) throw ApiError(errors::unauthorized);
  if (usage) *usage = Usage{rows[0].integer(1), rows[0].integer(2)};
  return rows[0].integer(0);
}

void set_usage(Connection& c, const std::string& account_id, const Usage& usage) {
  c.query("UPDATE accounts SET record_count = ?, stored_bytes = ? WHERE id = ?",
          {usage.records, usage.bytes, account_id});
}

void set_sequence(Connection& c, const std::string& account_id, std::int64_t seq,
                  const Usage& usage) {
  c.query("UPDATE accounts SET seq = ?, record_count = ?, stored_bytes = ? WHERE id = ?",
          {seq, usage.records, usage.bytes, account_id});
  notify_change(c, account_id, seq);
}

Usage usage(Connection& c, const std::string& account_id) {
  auto rows = c.query("SELECT record_count, stored_bytes FROM accounts WHERE id = ?", {account_id});
  if (rows.empty()) return {};
  return Usage{rows[0].integer(0), rows[0].integer(1)};
}

std::optional<std::int64_t> setting_size(Connection& c, const std::string& account_id,
                                         const std::string& name) {
  auto rows = c.query("SELECT octet_length(value) FROM settings WHERE account_id = ? AND name = ?",
                      {account_id, name});
  if (rows.empty()) return std::nullopt;
  return rows[0].integer(0);
}

void notify_change(Connection& c, const std::string& account_id, std::int64_t seq) {
  // Delivered at commit, and dropped with the transaction or savepoint, to every instance
  // listening on the database. In one SQLite process the service publishes directly.
  if (c.engine() == "postgresql")
    c.query("SELECT pg_notify(?, ?)",
            {std::string(change_channel), change_payload(account_id, seq)});
}

void set_sequence(Connection& c, const std::string& account_id, std::int64_t seq) {
  c.query("UPDATE accounts SET seq = ? WHERE id = ?", {seq, account_id});
  notify_change(c, account_id, seq);
}

std::optional<std::int64_t> account_seq(Connection& c, const std::string& account_id) {
  auto rows = c.query("SELECT seq FROM accounts WHERE id = ?", {account_id});
  if (rows.empty()) return std::nullopt;
  return rows[0].integer(0);
}

std::optional<RecordMeta> find_record(Connection& c, const std::string& account_id,
                                      const std::string& entity, const std::string& entity_id) {
  auto rows = c.query(
      "SELECT version, updated_at, octet_length(body), live FROM records WHERE account_id = ? "
      "AND entity = ? AND entity_id = ?",
      {account_id, entity, entity_id});
  if (rows.empty()) return std::nullopt;
  return RecordMeta{rows[0].integer(0), rows[0].integer(1), rows[0].integer(2),
                    rows[0].integer(3) != 0};
}

void put_record(Connection& c, const std::string& account_id, const std::string& entity,
                const std::string& entity_id, const StoredRecord& r, std::int64_t seq) {
  c.query(
      "INSERT INTO records (account_id, entity, entity_id, body, version, updated_at, seq, live) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (account_id, entity, entity_id) DO UPDATE SET "
      "body = excluded.body, version = excluded.version, updated_at = excluded.updated_at, "
      "seq = excluded.seq, live = excluded.live",
      {account_id, entity, entity_id, r.body, r.version, r.updated_at, seq,
       std::int64_t{r.live ? 1 : 0}});
}

OpTarget find_op_target(Connection& c, const std::string& account_id, const std::string& op_id,
                        const std::string& entity, const std::string& entity_id) {
  // One round trip instead of two: this runs once per pushed operation.
  auto rows = c.query(
      "SELECT (SELECT 1 FROM applied_ops WHERE account_id = ? AND op_id = ?), "
      "octet_length(r.body), r.version, r.updated_at, r.live FROM (SELECT 1 AS one) AS x "
      "LEFT JOIN records r ON r.account_id = ? AND r.entity = ? AND r.entity_id = ?",
      {account_id, op_id, account_id, entity, entity_id});
  OpTarget t;
  const Row& row = rows.at(0);
  t.applied = !std::holds_alternative<std::monostate>(row.cols.at(0));
  if (!std::holds_alternative<std::monostate>(row.cols.at(1)))
    t.record = RecordMeta{row.integer(2), row.integer(3), row.integer(1), row.integer(4) != 0};
  return t;
}

std::string record_body(Connection& c, const std::string& account_id, const std::string& entity,
                        const std::string& entity_id) {
  auto rows =
      c.query("SELECT body FROM records WHERE account_id = ? AND entity = ? AND entity_id = ?",
              {account_id, entity, entity_id});
  return rows.at(0).text(0);
}

bool remember_op(Connection& c, const std::string& account_id, const std::string& op_id,
                 std::int64_t now) {
  return !c.query(
               "INSERT INTO applied_ops (account_id, op_id, applied_at) VALUES (?, ?, ?) "
               "ON CONFLICT DO NOTHING RETURNING 1",
               {account_id, op_id, now})
              .empty();
}

void put_setting(Connection& c, const std::string& account_id, const std::string& name,
                 const std::string& value) {
  c.query(
      "INSERT INTO settings (account_id, name, value) VALUES (?, ?, ?) "
      "ON CONFLICT (account_id, name) DO UPDATE SET value = excluded.value",
      {account_id, name, value});
}

// The page's records are found by their account, read from the session by a scalar
// subquery, and taken in change order straight from records_change: the engine reads no
// record beyond the page, so a page costs the same wherever its cursor stands.
const char* const pull_sql =
    "WITH me AS (SELECT a.id, a.email, a.created_at, a.seq, s.last_used "
    "  FROM sessions s JOIN accounts a ON a.id = s.account_id "
    "  WHERE s.token_hash = ? AND s.last_used > ?) "
    "SELECT me.id, me.email, me.created_at, me.seq, r.entity, r.body, r.seq, me.last_used "
    "FROM me LEFT JOIN (SELECT entity, body, seq FROM records "
    "  WHERE account_id = (SELECT id FROM me) AND seq > ? ORDER BY seq LIMIT ?) r ON true "
    "ORDER BY r.seq";

std::optional<Changes> changes_after(Connection& c, const std::string& token_hash,
                                     std::int64_t used_after, std::int64_t cursor,
                                     std::int64_t limit, std::int64_t max_bytes) {
  // One statement, so one snapshot: the account's number and its changes agree even while
  // other transactions commit, and a pull costs a single round trip. Its rows are taken one
  // at a time and the page stops before the record that would start past max_bytes, so a
  // page never holds more than that plus one record.
  auto rows = c.cursor(pull_sql, {token_hash, used_after, cursor, limit});
  Row row;
  if (!rows->next(row)) return std::nullopt;
  Changes out;
  out.account = Account{row.text(0), row.text(1), row.integer(2), row.integer(3), row.integer(7)};
  std::int64_t bytes = 0;
  do {
    if (std::holds_alternative<std::monostate>(row.cols.at(4))) break;
    if (bytes >= max_bytes) {
      out.cut = true;
      break;
    }
    bytes += static_cast<std::int64_t>(row.text(5).size());
    out.records.push_back(
        {row.text(4), std::move(std::get<std::string>(row.cols.at(5))), row.integer(6)});
  } while (rows->next(row));
  return out;
}

void prune(Connection& c, std::int64_t now, std::int64_t sends_before,
           std::int64_t sessions_before) {
  c.query("DELETE FROM sign_in_codes WHERE expires_at <= ?", {now});
  c.query("DELETE FROM code_sends WHERE sent_at <= ?", {sends_before});
  c.query("DELETE FROM sessions WHERE last_used <= ?", {sessions_before});
}

std::int64_t prune_ops(Connection& c, std::int64_t ops_before, std::int64_t limit) {
  // The deleted rows say what to take off each account. Summing in a separate statement
  // could count rows another instance deletes at the same time twice; a row deleted here is
  // returned by this statement only.
  auto rows = c.query(
      "DELETE FROM applied_ops WHERE (account_id, op_id) IN (SELECT account_id, op_id FROM "
      "applied_ops WHERE applied_at <= ? LIMIT ?) RETURNING account_id, octet_length(op_id)",
      {ops_before, limit});
  std::map<std::string, std::int64_t> freed;  // ordered: row locks in one order everywhere
  for (const auto& row : rows) freed[row.text(0)] += row.integer(1) + op_row_bytes;
  for (const auto& [account, bytes] : freed)
    c.query(
        "UPDATE accounts SET stored_bytes = CASE WHEN stored_bytes > ? THEN stored_bytes - ? "
        "ELSE 0 END WHERE id = ?",
        {bytes, bytes, account});
  return static_cast<std::int64_t>(rows.size());
}

std::vector<std::pair<std::string, std::int64_t>> live_sessions(
    Connection& c, const std::vector<std::string>& token_hashes, std::int64_t used_after) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  constexpr std::size_t chunk = 200;
  for (std::size_t at = 0; at < token_hashes.size(); at += chunk) {
    // Always `chunk` placeholders (an empty hash names no session), so one prepared
    // statement serves every call.
    static const std::string sql = [] {
      std::string s =
          "SELECT token_hash, last_used FROM sessions WHERE last_used > ? AND "
          "token_hash IN (?";
      for (std::size_t i = 1; i < chunk; ++i) s += ", ?";
      return s + ")";
    }();
    Params params{used_after};
    for (std::size_t i = 0; i < chunk; ++i)
      params.emplace_back(at + i < token_hashes.size() ? token_hashes[at + i] : std::string());
    for (const auto& row : c.query(sql, params)) out.emplace_back(row.text(0), row.integer(1));
  }
  return out;
}

// Through records_change, in change order, the other entity's rows passed over: an index
// with the entity too would cost every write (on PostgreSQL it halved the pushes per second),
// while passing over costs a snapshot one more read of the account's rows, bodies untouched.
// `entity || ''` keeps the planner from taking the primary key and sorting the whole list.
const char* const records_sql =
    "SELECT body FROM records WHERE account_id = ? AND entity || '' = ? ORDER BY account_id, seq";

std::unique_ptr<Cursor> records_of(Connection& c, const std::string& account_id,
                                   const std::string& entity) {
  return c.cursor(records_sql, {account_id, entity});
}

std::unique_ptr<Cursor> settings_of(Connection& c, const std::string& account_id) {
  return c.cursor("SELECT name, value FROM settings WHERE account_id = ? ORDER BY account_id, name",
                  {account_id});
}

}  // namespace tavo::repo
