// Accounts: sending and verifying sign-in codes, the signed-in user, signing out, deleting
// one's own account.
#include <chrono>
#include <cstdio>
#include <thread>

#include "accounts.hpp"
#include "crypto.hpp"
#include "error.hpp"
#include "reply.hpp"
#include "repo.hpp"
#include "request.hpp"
#include "routes.hpp"
#include "rules.hpp"
#include "service.hpp"
#include "text.hpp"

namespace tavo {
namespace json = boost::json;

repo::Account authenticate(Connection& c, const Request& req, std::int64_t used_after) {
  std::string token = bearer_token(req.authorization);
  if (token.empty()) throw ApiError(errors::unauthorized);
  auto account = repo::session_account(c, sha256_hex(token), used_after);
  if (!account) throw ApiError(errors::unauthorized);
  return *account;
}

namespace {

// A body whose text is all well-formed: sign-in has no record to refuse on its own.
json::value plain_body(const std::string& body) {
  rules::Parsed parsed = parse_body(body);
  if (!parsed.marker.empty())
    throw ApiError(errors::bad_request, "the body holds a lone surrogate");
  return std::move(parsed.value);
}

json::object user_json(const repo::Account& a) {
  return {{"id", a.id}, {"email", a.email}, {"createdAt", a.created_at}};
}

}  // namespace

namespace {

Response send_code(Service& service, const Request& req) {
  json::value v = plain_body(req.body);
  const json::object& o = as_object(v, "body");
  auto email = rules::normalize_email(text_member(o, "email", "body"));
  if (!email) throw ApiError(errors::invalid_email);
  std::int64_t now = service.now();
  std::string code = random_code();
  std::string salt = to_hex(random_bytes(16));
  std::string code_hash = sha256_hex(salt + code);
  std::string by_address = "a:" + *email, by_client = "c:" + req.client;
  bool limited = false;
  service.store().write("e:" + *email, [&](Connection& c) {
    std::int64_t since = now - Service::send_window_ms;
    limited = repo::count_sends(c, by_address, since) >= Service::codes_per_address ||
              repo::count_sends(c, by_client, since) >= service.config().codes_per_client;
    if (limited) return;
    repo::record_send(c, by_address, now, since);
    repo::record_send(c, by_client, now, since);
    repo::put_code(c, *email, salt, code_hash, now + Service::code_validity_ms);
  });
  if (limited) throw ApiError(errors::send_limited);
  json::object reply{{"ok", true}};
  if (service.config().dev_codes) {
    reply["devCode"] = code;
  } else {
    if (!service.mailer()) throw ApiError(errors::mail_failed);
    try {
      service.mailer()->send_code(*email, code);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tavo-sync: mail delivery failed: %s\n", e.what());
      throw ApiError(errors::mail_failed);
    }
  }
  return json_reply(reply);
}

Response verify(Service& service, const Request& req) {
  json::value v = plain_body(req.body);
  const json::object& o = as_object(v, "body");
  auto email = rules::normalize_email(text_member(o, "email", "body"));
  std::string code = text_member(o, "code", "body");
  if (!email) throw ApiError(errors::invalid_email);
  if (!rules::is_code(code)) throw ApiError(errors::invalid_code);
  std::int64_t now = service.now();
  std::string token = random_token();
  enum class Outcome { signed_in, wrong, none, exhausted, guessing } outcome = Outcome::none;
  repo::Account account;
  // Failed verifications count per address across its codes (a new code does not start the
  // count again) and per client; over either budget every verify answers 429, a right code
  // included, so guessing gains nothing.
  std::string by_address = "f:" + *email, by_client = "fc:" + req.client;
  service.store().write("e:" + *email, [&](Connection& c) {
    std::int64_t hour = now - 3'600'000, day = now - 86'400'000;
    if (repo::count_sends(c, by_address, hour) >= Service::failures_per_address_hour ||
        repo::count_sends(c, by_address, day) >= Service::failures_per_address_day ||
        repo::count_sends(c, by_client, hour) >= Service::failures_per_client_hour) {
      outcome = Outcome::guessing;
      return;
    }
    outcome = [&] {
      auto stored = repo::take_try(c, *email, Service::max_code_tries);
      if (!stored) return repo::code_exists(c, *email) ? Outcome::exhausted : Outcome::none;
      if (stored->expires_at <= now) {
        repo::delete_code(c, *email);
        return Outcome::none;
      }
      if (!equal_constant_time(sha256_hex(stored->salt + code), stored->code_hash))
        return Outcome::wrong;
      // Single use: of two requests carrying the right code only one gets to delete it.
      if (!repo::consume_code(c, *email, stored->code_hash)) return Outcome::none;
      account = repo::ensure_account(c, *email, now);
      repo::create_session(c, sha256_hex(token), account.id, now);
      return Outcome::signed_in;
    }();
    if (outcome != Outcome::signed_in) {
      repo::record_send(c, by_address, now, day);
      repo::record_send(c, by_client, now, day);
    }
  });
  switch (outcome) {
    case Outcome::signed_in:
      return json_reply(json::object{{"token", token}, {"user", user_json(account)}});
    case Outcome::exhausted:
    case Outcome::guessing:
      throw ApiError(errors::too_many_attempts);
    default:
      throw ApiError(errors::invalid_code);
  }
}

Response me(Service& service, const Request& req) {
  repo::Account account = service.signed_in(req);
  return json_reply(json::object{{"user", user_json(account)}});
}

Response logout(Service& service, const Request& req) {
  std::string token = bearer_token(req.authorization);
  if (token.empty()) throw ApiError(errors::unauthorized);
  std::string token_hash = sha256_hex(token);
  bool found = false;
  std::int64_t cutoff = service.session_cutoff();
  service.store().write("s:" + token_hash, [&](Connection& c) {
    found = repo::session_account(c, token_hash, cutoff).has_value();
    if (found) repo::delete_session(c, token_hash);
  });
  if (!found) throw ApiError(errors::unauthorized);
  // The session's streams end with it; those on other instances at their next check.
  if (service.events()) service.events()->end_sessions({token_hash});
  return json_reply(json::object{{"ok", true}});
}

// A person deletes their own cloud account. The body repeats the account's address, typed
// by the person, so that neither a slip nor a stray request can delete it.
Response delete_account(Service& service, const Request& req) {
  json::value v = plain_body(req.body);
  const json::object& o = as_object(v, "body");
  auto typed = rules::normalize_email(text_member(o, "email", "body"));
  repo::Account account = service.signed_in(req);
  if (!typed || *typed != account.email) throw ApiError(errors::confirmation_mismatch);
  accounts::Removed removed;
  // Deleting is the person's one way to end every session, a stolen one included: a conflict
  // with that session's writes must not make it fail, so a transient one is tried again.
  for (int attempt = 1;; ++attempt) {
    try {
      service.store().write("a:" + account.id, [&](Connection& c) {
        removed = accounts::erase(c, account.id, account.email);
      });
      break;
    } catch (const ApiError& e) {
      if (e.code != errors::unavailable.code || attempt == 4) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
    }
  }
  // Deleted meanwhile, by another request or the operator.
  if (!removed.found) throw ApiError(errors::unauthorized);
  // Its streams end now here; other instances hear it on the change channel or see the stamp.
  if (service.events()) service.events()->end_sessions(removed.session_hashes);
  service.scrub();
  return json_reply(json::object{{"ok", true}});
}

constexpr Route routes[] = {
    {"/api/auth/send-code", "POST", send_code, false},
    {"/api/auth/verify", "POST", verify, false},
    {"/api/auth/me", "GET", me, true},
    {"/api/auth/logout", "POST", logout, true},
    {"/api/auth/delete-account", "POST", delete_account, true},
};

}  // namespace

std::span<const Route> auth_routes() { return routes; }

}  // namespace tavo
