// End-to-end encryption: the account's key slot (compare-and-set, wrapped keys only, counted
// downloads), the end of switching on, a new key when every way in was lost, and the pairing
// mailbox through which a device that holds the key hands it to a new one.
#include "crypto.hpp"
#include "envelope.hpp"
#include "error.hpp"
#include "metrics.hpp"
#include "reply.hpp"
#include "repo.hpp"
#include "request.hpp"
#include "routes.hpp"
#include "rules.hpp"
#include "sealing.hpp"
#include "service.hpp"
#include "text.hpp"
#include "vault.hpp"

namespace tavo {
namespace json = boost::json;

namespace {

constexpr std::int64_t hour_ms = 60 * 60 * 1000;
constexpr std::int64_t pairing_life_ms = 10 * 60 * 1000;
constexpr std::int64_t pairings_per_account = 3;
constexpr std::int64_t pairing_misses_per_hour = 10;
constexpr std::size_t pairing_code_length = 8;
// No 0/O, 1/I/L: a code is read off one screen and typed on another.
constexpr std::string_view pairing_alphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";

json::value body_of(const Request& req) { return parse_body(req.body).value; }

// The slot a device sends: its key id and both wraps, checked by shape.
vault::Slot slot_of(const json::object& o) {
  const json::value* key = member(o, "keyId");
  const json::value* pass = member(o, "passphrase");
  const json::value* rec = member(o, "recovery");
  if (!key || !key->is_string() || !rules::is_key_id(key->get_string()) || !pass ||
      !rules::is_passphrase_wrap(*pass) || !rec || !rules::is_recovery_wrap(*rec))
    throw ApiError(errors::invalid_vault);
  vault::Slot s;
  s.key_id = std::string(key->get_string());
  s.passphrase = json::serialize(*pass);
  s.recovery = json::serialize(*rec);
  return s;
}

std::int64_t revision_of(const json::object& o) {
  const json::value* v = member(o, "revision");
  auto n = v ? rules::safe_integer(*v) : std::nullopt;
  if (!n || *n < 0) throw ApiError(errors::bad_request, "revision must be a whole number");
  return *n;
}

// 409 with the slot as it now is, so the device can take it up.
Response vault_changed_reply(const std::string& current) {
  return json_reply(409, "{\"error\":" + quote(errors::vault_changed.message) + ",\"code\":" +
                             quote(errors::vault_changed.code) + ",\"vault\":" + current + "}");
}

Response status(Service& service, const Request& req) {
  repo::Account account = service.signed_in(req);
  std::optional<vault::Slot> slot;
  std::int64_t plaintext = 0;
  service.store().read([&](Connection& c) { slot = vault::find(c, account.id); });
  if (slot) plaintext = slot->sealed_at ? 0 : slot->plaintext;
  std::string v = vault_json(slot);
  if (slot) v.insert(v.size() - 1, ",\"plaintext\":" + std::to_string(plaintext));
  return json_reply(200, "{\"vault\":" + v + "}");
}

// The wrapped key is what an attacker would guess the passphrase against offline: only a
// signed-in session gets it, and only so many times an hour.
Response key(Service& service, const Request& req) {
  repo::Account account = service.signed_in(req);
  std::int64_t now = service.now();
  std::optional<vault::Slot> slot;
  bool over = false;
  service.store().write("a:" + account.id, [&](Connection& c) {
    over = false;
    slot = vault::find(c, account.id);
    if (!slot) return;
    if (vault::downloads_since(c, account.id, now - hour_ms) >= service.config().key_downloads) {
      over = true;
      return;
    }
    vault::count_download(c, account.id, now);
  });
  if (!slot) throw ApiError(errors::no_vault);
  if (over) throw ApiError(errors::too_many_key_downloads);
  metrics::vault_event("key_download");
  return json_reply(
      200, "{\"keyId\":" + quote(slot->key_id) + ",\"revision\":" + std::to_string(slot->revision) +
               ",\"passphrase\":" + slot->passphrase + ",\"recovery\":" + slot->recovery + "}");
}

// Compare-and-set on the revision: 0 makes the slot (the account is encrypted from now on),
// n replaces the wraps of revision n with the same key (a new passphrase).
Response put(Service& service, const Request& req) {
  json::value v = body_of(req);
  const json::object& o = as_object(v, "body");
  std::int64_t expected = revision_of(o);
  vault::Slot next = slot_of(o);
  repo::Account account = service.signed_in(req);
  std::int64_t now = service.now();
  std::optional<vault::Slot> current;
  bool conflict = false;
  service.store().write("a:" + account.id, [&](Connection& c) {
    conflict = false;
    repo::lock_sequence(c, account.id);
    current = vault::find(c, account.id);
    if ((current ? current->revision : 0) != expected) {
      conflict = true;
      return;
    }
    if (current && current->key_id != next.key_id) throw ApiError(errors::invalid_vault);
    next.revision = expected + 1;
    next.since = current ? current->since : now;
    next.sealed_at = current ? current->sealed_at : 0;
    // Read through once, as the slot is made: later requests keep the count.
    next.plaintext = current ? current->plaintext : vault::plaintext_rows(c, account.id);
    vault::put(c, account.id, next);
    current = next;
  });
  if (conflict) return vault_changed_reply(vault_json(current));
  metrics::vault_event(expected == 0 ? "switched_on" : "rewrapped");
  return json_reply(200, "{\"ok\":true,\"vault\":" + vault_json(current) + "}");
}

// The end of switching on: when no plaintext row is left, the account is sealed, and what the
// plaintext took up is overwritten where the engine allows (secure_delete zeroes freed cells;
// the WAL is checkpointed and cut; PostgreSQL's dead rows are vacuumed).
Response sealed(Service& service, const Request& req) {
  repo::Account account = service.signed_in(req);
  std::optional<vault::Slot> slot;
  std::int64_t plaintext = 0, now = service.now();
  bool newly = false;
  service.store().write("a:" + account.id, [&](Connection& c) {
    newly = false;
    slot = vault::find(c, account.id);
    if (!slot || slot->sealed_at != 0) return;
    plaintext = slot->plaintext;
    // The count says none are left: read through once to be sure, then the account is sealed
    // (or the count is set right), so this is done once per account, not once per request.
    if (plaintext == 0) {
      plaintext = vault::plaintext_rows(c, account.id);
      if (plaintext > 0) vault::set_plaintext(c, account.id, plaintext);
    }
    if (plaintext == 0) {
      vault::mark_sealed(c, account.id, now);
      slot->sealed_at = now;
      newly = true;
    }
  });
  if (!slot) throw ApiError(errors::no_vault);
  if (newly) {
    // The plaintext the envelopes replaced leaves the WAL (PostgreSQL: the tables' dead rows)
    // on the service's watch thread, as after an account deletion, retried while readers hold
    // the log.
    service.scrub();
    metrics::vault_event("sealed");
  }
  std::string v = vault_json(slot);
  v.insert(v.size() - 1, ",\"plaintext\":" + std::to_string(plaintext));
  return json_reply(200, "{\"ok\":true,\"vault\":" + v + "}");
}

// With no device, passphrase or recovery key left, nobody can read the account's envelopes:
// a device starts again with a new key and its own tasks. The address, typed by the person,
// confirms that every record and setting in the cloud goes.
Response reset(Service& service, const Request& req) {
  json::value v = body_of(req);
  const json::object& o = as_object(v, "body");
  auto typed = rules::normalize_email(text_member(o, "email", "body"));
  std::int64_t expected = revision_of(o);
  vault::Slot next = slot_of(o);
  repo::Account account = service.signed_in(req);
  if (!typed || *typed != account.email) throw ApiError(errors::confirmation_mismatch);
  std::int64_t now = service.now(), cursor = 0;
  std::optional<vault::Slot> current;
  bool conflict = false;
  service.store().write("a:" + account.id, [&](Connection& c) {
    conflict = false;
    repo::Usage usage;
    std::int64_t seq = repo::lock_sequence(c, account.id, &usage);
    current = vault::find(c, account.id);
    if ((current ? current->revision : 0) != expected) {
      conflict = true;
      return;
    }
    usage.bytes = vault::clear_data(c, account.id);
    usage.records = 0;
    next.revision = expected + 1;
    next.since = current ? current->since : now;
    next.sealed_at = 0;
    next.plaintext = 0;  // nothing left of the account's records and settings
    vault::put(c, account.id, next);
    repo::set_sequence(c, account.id, ++seq, usage);
    cursor = seq;
    current = next;
  });
  if (conflict) return vault_changed_reply(vault_json(current));
  service.announce(account.id, cursor);
  metrics::vault_event("reset");
  return json_reply(200, "{\"ok\":true,\"vault\":" + vault_json(current) +
                             ",\"cursor\":" + std::to_string(cursor) + "}");
}

// 32 bytes, base64url: a public key or a commitment to one.
std::string key_member(const json::object& o, std::string_view name) {
  const json::value* k = member(o, name);
  if (!k || !k->is_string() || rules::base64url_length(k->get_string()) != 32)
    throw ApiError(errors::bad_request, std::string(name) + " must be 32 bytes, base64url");
  return std::string(k->get_string());
}

std::string code_member(std::string_view raw) {
  std::string code;
  for (char ch : raw) {
    if (ch == '-' || ch == ' ') continue;
    char up = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
    if (pairing_alphabet.find(up) == std::string_view::npos) return {};
    code += up;
  }
  return code.size() == pairing_code_length ? code : std::string();
}

std::string new_code() {
  std::string code;
  while (code.size() < pairing_code_length) {
    for (unsigned char b : random_bytes(16)) {
      // 248 = 8 * 31: below it every letter is equally likely.
      if (b < 248 && code.size() < pairing_code_length) code += pairing_alphabet[b % 31];
    }
  }
  return code;
}

// The new device opens a mailbox with a commitment to its public key (its SHA-256), so that
// whoever sits in the middle must fix its keys before it sees the new device's.
Response pairing_open(Service& service, const Request& req) {
  json::value v = body_of(req);
  std::string commitment = key_member(as_object(v, "body"), "commitment");
  repo::Account account = service.signed_in(req);
  std::int64_t now = service.now();
  vault::Pairing p;
  bool full = false;
  service.store().write("a:" + account.id, [&](Connection& c) {
    full = vault::open_pairings(c, account.id, now) >= pairings_per_account;
    if (full) return;
    p = {new_code(), now + pairing_life_ms, commitment, "", "", ""};
    while (!vault::create_pairing(c, account.id, p)) p.code = new_code();
  });
  if (full) throw ApiError(errors::too_many_pairings);
  metrics::vault_event("pairing");
  return json_reply(
      200, "{\"code\":" + quote(p.code) + ",\"expiresAt\":" + std::to_string(p.expires_at) + "}");
}

// A code that names no open mailbox counts as a miss; too many in an hour end the guessing.
// `fn` answers whether the mailbox was in the state the step needs.
template <typename Fn>
void with_pairing(Service& service, const repo::Account& account, const std::string& code,
                  Fn&& fn) {
  std::int64_t now = service.now();
  enum { ok, miss, blocked, out_of_turn } outcome = ok;
  service.store().write("a:" + account.id, [&](Connection& c) {
    outcome = ok;
    if (vault::misses_since(c, account.id, now - hour_ms) >= pairing_misses_per_hour) {
      outcome = blocked;
      return;
    }
    auto p = code.empty() ? std::nullopt : vault::find_pairing(c, account.id, code, now);
    if (!p) {
      vault::count_miss(c, account.id, now);
      outcome = miss;
      return;
    }
    if (!fn(c, *p)) outcome = out_of_turn;
  });
  if (outcome == blocked) throw ApiError(errors::too_many_pairing_tries);
  if (outcome != ok) throw ApiError(errors::invalid_pairing_code);
}

Response pairing_join(Service& service, const Request& req) {
  json::value v = body_of(req);
  const json::object& o = as_object(v, "body");
  std::string holder_key = key_member(o, "publicKey");
  std::string code = code_member(text_member(o, "code", "body"));
  repo::Account account = service.signed_in(req);
  std::string commitment;
  with_pairing(service, account, code, [&](Connection& c, const vault::Pairing& p) {
    // One holder per mailbox: a second one is told the code is spent.
    if (!p.holder_key.empty() && p.holder_key != holder_key) return false;
    vault::join_pairing(c, account.id, p.code, holder_key);
    commitment = p.commitment;
    return true;
  });
  return json_reply(200, "{\"commitment\":" + quote(commitment) + "}");
}

Response pairing_reveal(Service& service, const Request& req) {
  json::value v = body_of(req);
  const json::object& o = as_object(v, "body");
  std::string new_key = key_member(o, "publicKey");
  std::string code = code_member(text_member(o, "code", "body"));
  repo::Account account = service.signed_in(req);
  with_pairing(service, account, code, [&](Connection& c, const vault::Pairing& p) {
    if (p.holder_key.empty() || (!p.new_key.empty() && p.new_key != new_key)) return false;
    vault::reveal_pairing(c, account.id, p.code, new_key);
    return true;
  });
  return json_reply(json::object{{"ok", true}});
}

Response pairing_deliver(Service& service, const Request& req) {
  json::value v = body_of(req);
  const json::object& o = as_object(v, "body");
  std::string code = code_member(text_member(o, "code", "body"));
  const json::value* s = member(o, "sealed");
  if (!s || !s->is_string() || rules::base64url_length(s->get_string()) != 24 + 32 + 16)
    throw ApiError(errors::bad_request, "sealed must be 72 bytes, base64url");
  std::string sealed_key(s->get_string());
  repo::Account account = service.signed_in(req);
  with_pairing(service, account, code, [&](Connection& c, const vault::Pairing& p) {
    if (p.new_key.empty()) return false;
    vault::deliver_pairing(c, account.id, p.code, sealed_key);
    return true;
  });
  return json_reply(json::object{{"ok", true}});
}

Response pairing_poll(Service& service, const Request& req) {
  bool broken = false;
  auto raw = query_param(query_of(req), "code", broken);
  if (broken || !raw) throw ApiError(errors::bad_request, "code is missing");
  std::string code = code_member(*raw);
  repo::Account account = service.signed_in(req);
  vault::Pairing found;
  with_pairing(service, account, code, [&](Connection& c, const vault::Pairing& p) {
    found = p;
    // Read once: the sealed key leaves the mailbox with this reply.
    if (!p.sealed.empty()) vault::delete_pairing(c, account.id, p.code);
    return true;
  });
  std::string state = !found.sealed.empty()       ? "delivered"
                      : !found.new_key.empty()    ? "revealed"
                      : !found.holder_key.empty() ? "joined"
                                                  : "waiting";
  std::string out = "{\"state\":" + quote(state) + ",\"commitment\":" + quote(found.commitment);
  if (!found.holder_key.empty()) out += ",\"holderKey\":" + quote(found.holder_key);
  if (!found.new_key.empty()) out += ",\"newKey\":" + quote(found.new_key);
  if (!found.sealed.empty()) out += ",\"sealed\":" + quote(found.sealed);
  return json_reply(200, out + "}");
}

constexpr Route routes[] = {
    {"/api/vault", "GET", status, true},
    {"/api/vault/key", "GET", key, true},
    {"/api/vault/set", "POST", put, true},
    {"/api/vault/sealed", "POST", sealed, true},
    {"/api/vault/reset", "POST", reset, true},
    {"/api/pairing", "POST", pairing_open, true},
    {"/api/pairing/join", "POST", pairing_join, true},
    {"/api/pairing/reveal", "POST", pairing_reveal, true},
    {"/api/pairing/deliver", "POST", pairing_deliver, true},
    {"/api/pairing/poll", "GET", pairing_poll, true},
};

}  // namespace

std::span<const Route> vault_routes() { return routes; }

}  // namespace tavo
