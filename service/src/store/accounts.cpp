/*
 * Account queries and deletions, run on a connection the caller supplies. The functions issue no
 * BEGIN or COMMIT themselves, so whether several statements take effect together is up to the
 * caller's transaction. list and show share one column list and one reader, summary_of, which are
 * tied together by position. erase ends sessions through end_sessions, which in turn calls
 * sessions_ended to announce them and move the stamp that sessions_ended_stamp reads.
 */
#include "accounts.hpp"

#include "crypto.hpp"
#include "events.hpp"
#include "vault.hpp"

namespace tavo::accounts {

namespace {

// The order matters: summary_of reads these eight columns as 0 to 7, and show appends a.seq as
// column 8, so a column added here shifts that index. Subqueries instead of joins keep one row per
// account, whether it has no session or five.
const char* const summary_columns =
    "a.id, a.email, a.created_at, "
    "(SELECT MAX(s.last_used) FROM sessions s WHERE s.account_id = a.id), "
    "a.record_count, a.stored_bytes, "
    "(SELECT COUNT(*) FROM sessions s WHERE s.account_id = a.id), "
    "(SELECT v.since FROM vaults v WHERE v.account_id = a.id)";

Summary summary_of(const Row& r) {
  Summary s;
  s.id = r.text(0);
  s.email = r.text(1);
  s.created_at = r.integer(2);
  // MAX over no sessions is NULL, which integer() would turn into 0. The check leaves last_seen
  // unset instead, so it does not read as a time of 0.
  if (!std::holds_alternative<std::monostate>(r.cols[3])) s.last_seen = r.integer(3);
  s.records = r.integer(4);
  s.stored_bytes = r.integer(5);
  s.sessions = r.integer(6);
  if (!std::holds_alternative<std::monostate>(r.cols[7])) s.encrypted_since = r.integer(7);
  return s;
}

std::int64_t count(Connection& c, const std::string& sql, const std::string& account_id) {
  auto rows = c.query(sql, {account_id});
  return rows.empty() ? 0 : rows[0].integer(0);
}

}  // namespace

std::vector<Summary> list(Connection& c) {
  std::vector<Summary> out;
  for (const auto& r :
       c.query(std::string("SELECT ") + summary_columns + " FROM accounts a ORDER BY a.email"))
    out.push_back(summary_of(r));
  return out;
}

std::optional<std::string> find(Connection& c, const std::string& email) {
  auto rows = c.query("SELECT id FROM accounts WHERE email = ?", {email});
  if (rows.empty()) return std::nullopt;
  return rows[0].text(0);
}

// Runs several statements, so the counts are sure to agree with each other only inside one
// begin_read transaction.
std::optional<Details> show(Connection& c, const std::string& email) {
  auto rows = c.query(
      std::string("SELECT ") + summary_columns + ", a.seq FROM accounts a WHERE a.email = ?",
      {email});
  if (rows.empty()) return std::nullopt;
  Details d;
  d.summary = summary_of(rows[0]);
  d.change_number = rows[0].integer(8);
  const auto& id = d.summary.id;
  for (const auto& r : c.query("SELECT entity, COUNT(*) FROM records WHERE account_id = ? "
                               "GROUP BY entity",
                               {id})) {
    // GROUP BY gives no row for an entity the account has none of, so that count keeps its default
    // of 0. Other entities are passed over.
    if (r.text(0) == "todo") d.todos = r.integer(1);
    if (r.text(0) == "category") d.categories = r.integer(1);
  }
  d.settings = count(c, "SELECT COUNT(*) FROM settings WHERE account_id = ?", id);
  d.applied_ops = count(c, "SELECT COUNT(*) FROM applied_ops WHERE account_id = ?", id);
  d.encrypted = vault::status(c, id);
  return d;
}

std::vector<std::string> session_hashes(Connection& c, const std::string& account_id) {
  std::vector<std::string> out;
  for (const auto& r :
       c.query("SELECT token_hash FROM sessions WHERE account_id = ?", {account_id}))
    out.push_back(r.text(0));
  return out;
}

void sessions_ended(Connection& c, const std::vector<std::string>& token_hashes) {
  // The function form pg_notify takes parameters, which the NOTIFY statement does not. PostgreSQL
  // delivers at commit, so a rollback announces nothing.
  if (c.engine() == "postgresql")
    for (const auto& hash : token_hashes)
      c.query("SELECT pg_notify(?, ?)", {std::string(change_channel), session_end_payload(hash)});
  // The upsert creates the row on first use. The value is a fresh identifier with no order to it,
  // so a watcher can only compare it for having changed.
  c.query(
      "INSERT INTO service_meta (name, value) VALUES ('sessions_ended', ?) "
      "ON CONFLICT (name) DO UPDATE SET value = excluded.value",
      {uuid_v4()});
}

bool scrub(Connection& c) {
  if (c.engine() == "postgresql") {
    // This must stay a single statement: PQexec runs several in one implicit transaction, and
    // PostgreSQL refuses VACUUM inside a transaction.
    c.exec_script(
        "VACUUM records, settings, applied_ops, sessions, sign_in_codes, code_sends, accounts");
    return true;
  }
  auto rows = c.query("PRAGMA wal_checkpoint(TRUNCATE)");
  return !rows.empty() && rows[0].integer(0) == 0;
}

std::string sessions_ended_stamp(Connection& c) {
  auto rows = c.query("SELECT value FROM service_meta WHERE name = 'sessions_ended'");
  return rows.empty() ? std::string() : rows[0].text(0);
}

// RETURNING takes the hashes from the deletion itself, so they are exactly the sessions removed; a
// separate SELECT beforehand could miss one opened in between. With no sessions nothing is
// announced and the stamp stays as it was.
std::vector<std::string> end_sessions(Connection& c, const std::string& account_id) {
  std::vector<std::string> hashes;
  for (const auto& r :
       c.query("DELETE FROM sessions WHERE account_id = ? RETURNING token_hash", {account_id}))
    hashes.push_back(r.text(0));
  if (!hashes.empty()) sessions_ended(c, hashes);
  return hashes;
}

Removed erase(Connection& c, const std::string& account_id, const std::string& email) {
  Removed r;
  // The account's row first: on PostgreSQL the strongest row lock, which waits for a push or
  // migrate of the account (they hold the row from their first statement) and makes later ones
  // wait and then find the account gone. SQLite has one writer at a time anyway.
  r.found = !c.query(c.engine() == "postgresql" ? "SELECT id FROM accounts WHERE id = ? FOR UPDATE"
                                                : "SELECT id FROM accounts WHERE id = ?",
                     {account_id})
                 .empty();
  if (!r.found) return r;
  // query reports no affected-row count, so the returned rows are counted instead. Each statement
  // passed here therefore needs a RETURNING clause, or its count would be 0.
  auto removed = [&](const char* sql) {
    return static_cast<std::int64_t>(c.query(sql, {account_id}).size());
  };
  r.records = removed("DELETE FROM records WHERE account_id = ? RETURNING seq");
  r.settings = removed("DELETE FROM settings WHERE account_id = ? RETURNING name");
  r.applied_ops = removed("DELETE FROM applied_ops WHERE account_id = ? RETURNING op_id");
  r.session_hashes = end_sessions(c, account_id);
  r.sessions = static_cast<std::int64_t>(r.session_hashes.size());
  // Codes and counters are keyed by address, not by account id, so `email` has to be the address
  // of this same account.
  c.query("DELETE FROM sign_in_codes WHERE email = ?", {email});
  // The address's own counters (codes sent, failed tries); those of client addresses stay,
  // as they belong to whoever is behind that address, not to this account.
  c.query("DELETE FROM code_sends WHERE subject = ? OR subject = ?", {"a:" + email, "f:" + email});
  vault::erase(c, account_id);
  // The account's row goes last, once the rows carrying its id are gone, so that no reference from
  // them can stand in the way.
  c.query("DELETE FROM accounts WHERE id = ?", {account_id});
  return r;
}

}  // namespace tavo::accounts
