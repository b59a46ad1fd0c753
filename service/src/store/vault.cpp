/*
 * Stores each account's key slot, its logs of key downloads and pairing misses, and its pairing
 * mailboxes, and tells which stored rows are still unsealed. The functions run their SQL on the
 * caller's connection and neither begin nor commit, so those with several statements are atomic
 * only inside the caller's transaction. A pairing row starts with its commitment; join_pairing,
 * reveal_pairing and deliver_pairing each fill one more column, and find_pairing reads back what
 * has arrived. The slot's plaintext counter is set outright by set_plaintext and lowered by
 * sealed_rows.
 */
#include "vault.hpp"

#include "envelope.hpp"
#include "repo.hpp"

namespace tavo::vault {

std::optional<Slot> find(Connection& c, const std::string& account_id) {
  auto rows = c.query(
      "SELECT key_id, revision, since, sealed_at, plaintext, passphrase, recovery FROM vaults "
      "WHERE account_id = ?",
      {account_id});
  if (rows.empty()) return std::nullopt;
  const auto& r = rows[0];
  // Slot is filled by position, so the SELECT list, these indexes and the order of Slot's fields
  // must change together.
  return Slot{r.text(0),    r.integer(1), r.integer(2), r.integer(3),
              r.integer(4), r.text(5),    r.text(6)};
}

// Revision 1 means the account has no row yet and inserts one; a second revision 1 for the same
// account hits the primary key. Any other revision updates, which changes nothing when the row is
// absent.
void put(Connection& c, const std::string& account_id, const Slot& s) {
  if (s.revision == 1)
    c.query(
        "INSERT INTO vaults (account_id, key_id, revision, since, sealed_at, plaintext, "
        "passphrase, recovery) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {account_id, s.key_id, s.revision, s.since, s.sealed_at, s.plaintext, s.passphrase,
         s.recovery});
  else
    c.query(
        "UPDATE vaults SET key_id = ?, revision = ?, since = ?, sealed_at = ?, plaintext = ?, "
        "passphrase = ?, recovery = ? WHERE account_id = ?",
        {s.key_id, s.revision, s.since, s.sealed_at, s.plaintext, s.passphrase, s.recovery,
         account_id});
}

// A sealed_at of 0 means not sealed yet, so the first call sets the time and later ones match no
// row and leave it alone.
void mark_sealed(Connection& c, const std::string& account_id, std::int64_t at) {
  c.query("UPDATE vaults SET sealed_at = ? WHERE account_id = ? AND sealed_at = 0",
          {at, account_id});
}

// The guard keeps the counter from going negative: with plaintext at 5, an n of 2 leaves 3, while
// an n of 7 matches no row and leaves 5.
void sealed_rows(Connection& c, const std::string& account_id, std::int64_t n) {
  c.query("UPDATE vaults SET plaintext = plaintext - ? WHERE account_id = ? AND plaintext >= ?",
          {n, account_id, n});
}

void set_plaintext(Connection& c, const std::string& account_id, std::int64_t exact) {
  c.query("UPDATE vaults SET plaintext = ? WHERE account_id = ?", {exact, account_id});
}

// False covers two cases, a sealed body and no such record, so a record about to be created does
// not count as plaintext.
bool stored_plaintext(Connection& c, const std::string& account_id, const std::string& entity,
                      const std::string& entity_id) {
  auto rows =
      c.query("SELECT body FROM records WHERE account_id = ? AND entity = ? AND entity_id = ?",
              {account_id, entity, entity_id});
  return !rows.empty() && !rules::stored_sealed(rows[0].text(0));
}

bool setting_plaintext(Connection& c, const std::string& account_id, const std::string& name) {
  auto rows =
      c.query("SELECT value FROM settings WHERE account_id = ? AND name = ?", {account_id, name});
  return !rows.empty() && !rules::stored_sealed(rows[0].text(0));
}

// Reads every body and setting of the account, since the seal test runs here and not in SQL.
// Tombstones are included, as there is no filter on live.
std::int64_t plaintext_rows(Connection& c, const std::string& account_id) {
  std::int64_t n = 0;
  for (const auto& r : c.query("SELECT body FROM records WHERE account_id = ?", {account_id}))
    if (!rules::stored_sealed(r.text(0))) ++n;
  for (const auto& r : c.query("SELECT value FROM settings WHERE account_id = ?", {account_id}))
    if (!rules::stored_sealed(r.text(0))) ++n;
  return n;
}

// Applied operation ids stay, and their cost is returned as the bytes the account still holds: two
// ids of 36 bytes give 2 * (36 + 64) = 200, and none gives 0. The usage columns in accounts are
// not touched here.
std::int64_t clear_data(Connection& c, const std::string& account_id) {
  c.query("DELETE FROM records WHERE account_id = ?", {account_id});
  c.query("DELETE FROM settings WHERE account_id = ?", {account_id});
  return c
      .query(
          "SELECT COALESCE(SUM(octet_length(op_id) + ?), 0) FROM applied_ops WHERE "
          "account_id = ?",
          {repo::op_row_bytes, account_id})
      .at(0)
      .integer(0);
}

// The bound is exclusive: a download at exactly `since` is not counted.
std::int64_t downloads_since(Connection& c, const std::string& account_id, std::int64_t since) {
  auto rows = c.query("SELECT COUNT(*) FROM key_downloads WHERE account_id = ? AND at > ?",
                      {account_id, since});
  return rows.at(0).integer(0);
}

void count_download(Connection& c, const std::string& account_id, std::int64_t now) {
  c.query("INSERT INTO key_downloads (account_id, at) VALUES (?, ?)", {account_id, now});
}

std::int64_t open_pairings(Connection& c, const std::string& account_id, std::int64_t now) {
  auto rows = c.query("SELECT COUNT(*) FROM pairings WHERE account_id = ? AND expires_at > ?",
                      {account_id, now});
  return rows.at(0).integer(0);
}

// False when the account already has a row with this code, even an expired one that prune has not
// removed yet.
bool create_pairing(Connection& c, const std::string& account_id, const Pairing& p) {
  if (!c.query("SELECT 1 FROM pairings WHERE account_id = ? AND code = ?", {account_id, p.code})
           .empty())
    return false;
  // The three later columns are NOT NULL, so they hold empty text until their step fills them.
  c.query(
      "INSERT INTO pairings (account_id, code, expires_at, commitment, new_key, holder_key, "
      "sealed) VALUES (?, ?, ?, ?, '', '', '')",
      {account_id, p.code, p.expires_at, p.commitment});
  return true;
}

std::optional<Pairing> find_pairing(Connection& c, const std::string& account_id,
                                    const std::string& code, std::int64_t now) {
  auto rows = c.query(
      "SELECT code, expires_at, commitment, new_key, holder_key, sealed FROM pairings WHERE "
      "account_id = ? AND code = ? AND expires_at > ?",
      {account_id, code, now});
  if (rows.empty()) return std::nullopt;
  const auto& r = rows[0];
  return Pairing{r.text(0), r.integer(1), r.text(2), r.text(3), r.text(4), r.text(5)};
}

// Like the next two steps, this neither checks expires_at nor reports a missing row; find_pairing
// is what tells whether the pairing is still open.
void join_pairing(Connection& c, const std::string& account_id, const std::string& code,
                  const std::string& holder_key) {
  c.query("UPDATE pairings SET holder_key = ? WHERE account_id = ? AND code = ?",
          {holder_key, account_id, code});
}

void reveal_pairing(Connection& c, const std::string& account_id, const std::string& code,
                    const std::string& new_key) {
  c.query("UPDATE pairings SET new_key = ? WHERE account_id = ? AND code = ?",
          {new_key, account_id, code});
}

void deliver_pairing(Connection& c, const std::string& account_id, const std::string& code,
                     const std::string& sealed) {
  c.query("UPDATE pairings SET sealed = ? WHERE account_id = ? AND code = ?",
          {sealed, account_id, code});
}

void delete_pairing(Connection& c, const std::string& account_id, const std::string& code) {
  c.query("DELETE FROM pairings WHERE account_id = ? AND code = ?", {account_id, code});
}

std::int64_t misses_since(Connection& c, const std::string& account_id, std::int64_t since) {
  auto rows = c.query("SELECT COUNT(*) FROM pairing_misses WHERE account_id = ? AND at > ?",
                      {account_id, since});
  return rows.at(0).integer(0);
}

void count_miss(Connection& c, const std::string& account_id, std::int64_t now) {
  c.query("INSERT INTO pairing_misses (account_id, at) VALUES (?, ?)", {account_id, now});
}

// The vaults row references accounts, so it has to go before the account's own row can be deleted.
// The other three tables have no such reference and would simply be left behind.
void erase(Connection& c, const std::string& account_id) {
  for (const char* sql :
       {"DELETE FROM vaults WHERE account_id = ?", "DELETE FROM key_downloads WHERE account_id = ?",
        "DELETE FROM pairings WHERE account_id = ?",
        "DELETE FROM pairing_misses WHERE account_id = ?"})
    c.query(sql, {account_id});
}

// A pairing that expires exactly at `now` goes, matching find_pairing and open_pairings, which
// want a later expiry. `before` must not be later than the `since` given to downloads_since and
// misses_since, or their counts come out too low.
void prune(Connection& c, std::int64_t now, std::int64_t before) {
  c.query("DELETE FROM pairings WHERE expires_at <= ?", {now});
  c.query("DELETE FROM key_downloads WHERE at <= ?", {before});
  c.query("DELETE FROM pairing_misses WHERE at <= ?", {before});
}

std::optional<Encrypted> status(Connection& c, const std::string& account_id) {
  auto rows =
      c.query("SELECT since, sealed_at, revision FROM vaults WHERE account_id = ?", {account_id});
  if (rows.empty()) return std::nullopt;
  return Encrypted{rows[0].integer(0), rows[0].integer(1), rows[0].integer(2)};
}

// account_id is the primary key of vaults, so counting rows counts accounts.
std::int64_t encrypted_accounts(Connection& c) {
  return c.query("SELECT COUNT(*) FROM vaults").at(0).integer(0);
}

}  // namespace tavo::vault
