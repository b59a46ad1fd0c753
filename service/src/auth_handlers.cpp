// Accounts: sending and verifying sign-in codes, the signed-in user, signing out.
#include <cstdio>

#include "crypto.hpp"
#include "error.hpp"
#include "reply.hpp"
#include "repo.hpp"
#include "request.hpp"
#include "rules.hpp"
#include "service.hpp"
#include "text.hpp"

namespace tavo {
namespace json = boost::json;

// The lookup goes by the token's SHA-256, because verify stores a session under that hash and
// hands the token itself only to the client. A missing token and one without a session end in the
// same error.
repo::Account authenticate(Connection& c, const Request& req) {
  std::string token = bearer_token(req.authorization);
  if (token.empty()) throw errors::unauthorized();
  auto account = repo::session_account(c, sha256_hex(token));
  if (!account) throw errors::unauthorized();
  return *account;
}

namespace {

// A body whose text is all well-formed: sign-in has no record to refuse on its own.
json::value plain_body(const std::string& body) {
  // A lone surrogate is reported through `marker`, not thrown, so it has to be checked before the
  // value is handed on.
  rules::Parsed parsed = parse_body(body);
  if (!parsed.marker.empty()) throw errors::bad_request("the body holds a lone surrogate");
  return std::move(parsed.value);
}

json::object user_json(const repo::Account& a) {
  return {{"id", a.id}, {"email", a.email}, {"createdAt", a.created_at}};
}

}  // namespace

// The code's salted hash is stored first and the code is handed out after the write. If delivery
// then fails, the caller gets mail_failed, but the send already counts and the new code is already
// stored.
Response Service::send_code(const Request& req) {
  json::value v = plain_body(req.body);
  const json::object& o = as_object(v, "body");
  auto email = rules::normalize_email(text_member(o, "email", "body"));
  if (!email) throw errors::invalid_email();
  std::int64_t now = clock_();
  std::string code = random_code();
  std::string salt = to_hex(random_bytes(16));
  // verify hashes in the same order, salt and then code; a change here must be made there too, or
  // no code matches.
  std::string code_hash = sha256_hex(salt + code);
  std::string by_address = "a:" + *email, by_client = "c:" + req.client;
  bool limited = false;
  store_.write("e:" + *email, [&](Connection& c) {
    std::int64_t since = now - send_window_ms;
    // Both counts are tested before either send is recorded, so a refused request adds nothing to
    // them. With codes_per_client at 30, the 30th send in the window passes and the 31st is
    // refused.
    limited = repo::count_sends(c, by_address, since) >= codes_per_address ||
              repo::count_sends(c, by_client, since) >= config_.codes_per_client;
    if (limited) return;
    repo::record_send(c, by_address, now, since);
    repo::record_send(c, by_client, now, since);
    repo::put_code(c, *email, salt, code_hash, now + code_validity_ms);
  });
  if (limited) throw errors::send_limited();
  json::object reply{{"ok", true}};
  if (config_.dev_codes) {
    reply["devCode"] = code;
  } else {
    if (!mailer_) throw errors::mail_failed();
    try {
      mailer_->send_code(*email, code);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tavo-sync: mail delivery failed: %s\n", e.what());
      throw errors::mail_failed();
    }
  }
  return json_reply(reply);
}

// The write only notes an outcome, and the error is thrown after it has returned. A missing,
// expired, wrong or already used code gets the same invalid_code answer; only used-up tries are
// told apart.
Response Service::verify(const Request& req) {
  json::value v = plain_body(req.body);
  const json::object& o = as_object(v, "body");
  auto email = rules::normalize_email(text_member(o, "email", "body"));
  std::string code = text_member(o, "code", "body");
  if (!email) throw errors::invalid_email();
  // Checked before the store is touched, so a malformed code costs no try.
  if (!rules::is_code(code)) throw errors::invalid_code();
  std::int64_t now = clock_();
  std::string token = random_token();
  enum class Outcome { signed_in, wrong, none, exhausted } outcome = Outcome::none;
  repo::Account account;
  store_.write("e:" + *email, [&](Connection& c) {
    // Runs before the comparison, so a wrong guess has already used its try. An empty result means
    // either no code or no tries left, and code_exists tells which.
    auto stored = repo::take_try(c, *email, max_code_tries);
    if (!stored) {
      outcome = repo::code_exists(c, *email) ? Outcome::exhausted : Outcome::none;
      return;
    }
    // The end is exclusive: a code that expires at exactly `now` is already refused.
    if (stored->expires_at <= now) {
      repo::delete_code(c, *email);
      outcome = Outcome::none;
      return;
    }
    if (!equal_constant_time(sha256_hex(stored->salt + code), stored->code_hash)) {
      outcome = Outcome::wrong;
      return;
    }
    // Single use: of two requests carrying the right code only one gets to delete it.
    if (!repo::consume_code(c, *email, stored->code_hash)) {
      outcome = Outcome::none;
      return;
    }
    // Reached only by the request that consumed the code, so one code opens one session.
    account = repo::ensure_account(c, *email, now);
    repo::create_session(c, sha256_hex(token), account.id, now);
    outcome = Outcome::signed_in;
  });
  switch (outcome) {
    case Outcome::signed_in:
      return json_reply(json::object{{"token", token}, {"user", user_json(account)}});
    case Outcome::exhausted:
      throw errors::too_many_attempts();
    default:
      throw errors::invalid_code();
  }
}

// An account already attached to the request is used as it is; otherwise the bearer token is
// looked up in the store.
repo::Account Service::signed_in(const Request& req) {
  if (req.account) return *req.account;
  repo::Account account;
  store_.read_one([&](Connection& c) { account = authenticate(c, req); });
  return account;
}

Response Service::me(const Request& req) {
  repo::Account account = signed_in(req);
  return json_reply(json::object{{"user", user_json(account)}});
}

Response Service::logout(const Request& req) {
  std::string token = bearer_token(req.authorization);
  if (token.empty()) throw errors::unauthorized();
  std::string token_hash = sha256_hex(token);
  bool found = false;
  // Lookup and deletion share one write, so signing out twice with the same token answers
  // unauthorized the second time.
  store_.write("s:" + token_hash, [&](Connection& c) {
    found = repo::session_account(c, token_hash).has_value();
    if (found) repo::delete_session(c, token_hash);
  });
  if (!found) throw errors::unauthorized();
  return json_reply(json::object{{"ok", true}});
}

}  // namespace tavo
