#pragma once
// The key slot of an encrypted account and the pairing mailboxes: every statement about them.
// The slot holds the account key only wrapped (by a passphrase-derived key and by a recovery
// key); the service can neither unwrap it nor read what it seals.
#include <cstdint>
#include <optional>
#include <string>

#include "db.hpp"

namespace tavo::vault {

struct Slot {
  std::string key_id;
  std::int64_t revision = 0;
  std::int64_t since = 0;      // when the account became encrypted
  std::int64_t sealed_at = 0;  // when its last plaintext row was sealed; 0 while some remain
  // Plaintext records and settings left, counted when the slot was made and taken down as
  // envelopes replace them, so that no request need read the whole account to know.
  std::int64_t plaintext = 0;
  std::string passphrase;  // the wraps as the device sent them (JSON)
  std::string recovery;
};

std::optional<Slot> find(Connection& c, const std::string& account_id);
// Inserts (revision 1) or replaces the slot's wraps and key id.
void put(Connection& c, const std::string& account_id, const Slot& slot);
void mark_sealed(Connection& c, const std::string& account_id, std::int64_t at);
// `n` plaintext rows were replaced by envelopes; `exact`: the count is now this.
void sealed_rows(Connection& c, const std::string& account_id, std::int64_t n);
void set_plaintext(Connection& c, const std::string& account_id, std::int64_t exact);
// Whether the stored record or setting is plaintext (false when there is none).
bool stored_plaintext(Connection& c, const std::string& account_id, const std::string& entity,
                      const std::string& entity_id);
bool setting_plaintext(Connection& c, const std::string& account_id, const std::string& name);
// Records and settings of the account that are still plaintext.
std::int64_t plaintext_rows(Connection& c, const std::string& account_id);
// Every record and setting of the account, gone (a new key from a device's own tasks); returns
// the bytes its usage keeps (the remembered operation ids).
std::int64_t clear_data(Connection& c, const std::string& account_id);

std::int64_t downloads_since(Connection& c, const std::string& account_id, std::int64_t since);
void count_download(Connection& c, const std::string& account_id, std::int64_t now);

// A mailbox: the new device commits to its public key (a SHA-256 of it), the holder joins
// with its own, then the new device reveals its key and the holder delivers the sealed one.
struct Pairing {
  std::string code;
  std::int64_t expires_at = 0;
  std::string commitment;
  std::string new_key;     // empty until revealed
  std::string holder_key;  // empty until a key holder joined
  std::string sealed;      // empty until the key was delivered
};
std::int64_t open_pairings(Connection& c, const std::string& account_id, std::int64_t now);
bool create_pairing(Connection& c, const std::string& account_id, const Pairing& p);
std::optional<Pairing> find_pairing(Connection& c, const std::string& account_id,
                                    const std::string& code, std::int64_t now);
void join_pairing(Connection& c, const std::string& account_id, const std::string& code,
                  const std::string& holder_key);
void reveal_pairing(Connection& c, const std::string& account_id, const std::string& code,
                    const std::string& new_key);
void deliver_pairing(Connection& c, const std::string& account_id, const std::string& code,
                     const std::string& sealed);
void delete_pairing(Connection& c, const std::string& account_id, const std::string& code);
std::int64_t misses_since(Connection& c, const std::string& account_id, std::int64_t since);
void count_miss(Connection& c, const std::string& account_id, std::int64_t now);

// Everything of the account here, for its deletion.
void erase(Connection& c, const std::string& account_id);
// Expired mailboxes, and download and miss counts older than `before`.
void prune(Connection& c, std::int64_t now, std::int64_t before);

// For the operator: which accounts are encrypted, since when (never any key material).
struct Encrypted {
  std::int64_t since = 0;
  std::int64_t sealed_at = 0;
  std::int64_t revision = 0;
};
std::optional<Encrypted> status(Connection& c, const std::string& account_id);
std::int64_t encrypted_accounts(Connection& c);

}  // namespace tavo::vault
