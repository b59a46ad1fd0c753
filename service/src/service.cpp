#include "service.hpp"

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>

#include "crypto.hpp"
#include "error.hpp"
#include "repo.hpp"
#include "text.hpp"

namespace tavo {
namespace json = boost::json;

namespace {

constexpr std::size_t max_json_depth = 64;
constexpr std::size_t max_id_bytes = 256;
constexpr std::int64_t max_safe_integer = (std::int64_t{1} << 53) - 1;

std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Response json_reply(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Response json_reply(const json::object& o) { return json_reply(200, json::serialize(o)); }

json::value parse_body(const std::string& body) {
  if (body.empty()) throw errors::bad_request("the request needs a JSON body");
  json::parse_options opt;
  opt.max_depth = max_json_depth;
  boost::system::error_code ec;
  json::value v = json::parse(body, ec, {}, opt);
  if (ec) throw errors::bad_request("invalid JSON: " + ec.message());
  return v;
}

const json::object& as_object(const json::value& v, const std::string& where) {
  if (!v.is_object()) throw errors::bad_request(where + " must be an object");
  return v.get_object();
}

const json::value* member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

const std::string text_member(const json::object& o, std::string_view key,
                              const std::string& where) {
  const json::value* v = member(o, key);
  if (!v || !v->is_string())
    throw errors::bad_request(where + "." + std::string(key) + " must be a string");
  return std::string(v->get_string());
}

// An identifier the service keys rows by: non-empty, bounded, no control characters.
std::string id_member(const json::object& o, std::string_view key, const std::string& where) {
  std::string s = text_member(o, key, where);
  if (s.empty() || s.size() > max_id_bytes)
    throw errors::bad_request(where + "." + std::string(key) + " must be 1 to 256 bytes");
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F)
      throw errors::bad_request(where + "." + std::string(key) + " contains a control character");
  return s;
}

// `version` and `updatedAt`: integers when present; absent or null gives nullopt.
std::optional<std::int64_t> int_member(const json::object& o, std::string_view key,
                                       const std::string& where) {
  const json::value* v = member(o, key);
  if (!v || v->is_null()) return std::nullopt;
  auto bad = [&] {
    return errors::bad_request(where + "." + std::string(key) + " must be an integer");
  };
  std::int64_t n = 0;
  if (v->is_int64())
    n = v->get_int64();
  else if (v->is_uint64()) {
    if (v->get_uint64() > static_cast<std::uint64_t>(max_safe_integer)) throw bad();
    n = static_cast<std::int64_t>(v->get_uint64());
  } else if (v->is_double()) {
    double d = v->get_double();
    if (!(d >= -static_cast<double>(max_safe_integer) &&
          d <= static_cast<double>(max_safe_integer)) ||
        d != static_cast<double>(static_cast<std::int64_t>(d)))
      throw bad();
    n = static_cast<std::int64_t>(d);
  } else {
    throw bad();
  }
  if (n > max_safe_integer || n < -max_safe_integer) throw bad();
  return n;
}

// A record as a device sends it: an object with a string id and integer version and
// updatedAt when present. Everything else is kept as sent, unchecked.
struct Record {
  std::string id;
  std::int64_t version = 1;
  std::int64_t updated_at = 0;
  const json::object* body = nullptr;
};

Record check_record(const json::value& v, const std::string& where) {
  const json::object& o = as_object(v, where);
  Record r;
  r.id = id_member(o, "id", where);
  r.version = int_member(o, "version", where).value_or(1);
  r.updated_at = int_member(o, "updatedAt", where).value_or(0);
  r.body = &o;
  return r;
}

std::string serialize_record(const json::object& o, const std::string& where) {
  std::string s = json::serialize(o);
  if (s.size() > Service::max_record_bytes)
    throw errors::record_too_large(where + " is larger than 1 MiB");
  return s;
}

// The stored form when the service must change what the device sent: the same members in
// the same order, with new values for the two numbers.
std::string restamp(const json::object& o, std::optional<std::int64_t> version,
                    std::int64_t updated_at) {
  json::object copy = o;
  if (version) copy["version"] = *version;
  copy["updatedAt"] = updated_at;
  return json::serialize(copy);
}

std::string bearer_token(const std::string& header) {
  constexpr std::string_view scheme = "bearer ";
  if (header.size() <= scheme.size()) return {};
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) return {};
  std::size_t b = scheme.size();
  while (b < header.size() && header[b] == ' ') ++b;
  std::size_t e = header.size();
  while (e > b && header[e - 1] == ' ') --e;
  return header.substr(b, e - b);
}

repo::Account authenticate(Connection& c, const Request& req) {
  std::string token = bearer_token(req.authorization);
  if (token.empty()) throw errors::unauthorized();
  auto account = repo::session_account(c, sha256_hex(token));
  if (!account) throw errors::unauthorized();
  return *account;
}

json::object user_json(const repo::Account& a) {
  return {{"id", a.id}, {"email", a.email}, {"createdAt", a.created_at}};
}

bool six_digits(const std::string& s) {
  if (s.size() != 6) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string quote(std::string_view s) { return json::serialize(json::string(s)); }

}  // namespace

Service::Service(Config config, Store& store, Mailer* mailer, Clock clock)
    : config_(std::move(config)), store_(store), mailer_(mailer), clock_(std::move(clock)) {
  if (!clock_) clock_ = system_now_ms;
}

bool Service::origin_allowed(const std::string& origin) const {
  if (origin == "tavo://localhost") return true;
  for (const auto& o : config_.allow_origins)
    if (o == origin) return true;
  return false;
}

void Service::add_cors(Response& res, const std::string& origin) const {
  res.headers.emplace_back("Vary", "Origin");
  if (!origin.empty() && origin_allowed(origin))
    res.headers.emplace_back("Access-Control-Allow-Origin", origin);
}

Response Service::error_response(int status, const std::string& origin) {
  ApiError e =
      status == 413 ? errors::body_too_large() : errors::bad_request("malformed HTTP request");
  json::object body{{"error", e.message}, {"code", e.code}};
  Response res = json_reply(e.status, json::serialize(body));
  add_cors(res, origin);
  return res;
}

void Service::check_rate(const std::string& client) {
  if (config_.rate_limit <= 0) return;
  std::int64_t now = clock_();
  double capacity = config_.rate_limit * 10;
  std::lock_guard lock(rate_mu_);
  if (buckets_.size() > 50000) {
    // Forget clients whose bucket has refilled; they look the same as new ones.
    std::erase_if(buckets_, [&](const auto& kv) {
      return kv.second.tokens + (now - kv.second.at) * config_.rate_limit / 1000.0 >= capacity;
    });
  }
  auto [it, fresh] = buckets_.try_emplace(client, Bucket{capacity, now});
  Bucket& b = it->second;
  if (!fresh) {
    b.tokens = std::min(capacity,
                        b.tokens + static_cast<double>(now - b.at) * config_.rate_limit / 1000.0);
    b.at = now;
  }
  if (b.tokens < 1) throw errors::rate_limited();
  b.tokens -= 1;
}

Response Service::handle_request(const Request& req) {
  Response res;
  try {
    res = route(req);
  } catch (const ApiError& e) {
    json::object body{{"error", e.message}, {"code", e.code}};
    if (!e.detail.empty()) body["detail"] = e.detail;
    res = json_reply(e.status, json::serialize(body));
    if (e.status == 405) res.headers.emplace_back("Allow", e.detail);
  } catch (const DbError& e) {
    std::fprintf(stderr, "tavo-sync: storage: %s\n", e.what());
    const ApiError u = errors::unavailable();
    res =
        json_reply(u.status, json::serialize(json::object{{"error", u.message}, {"code", u.code}}));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavo-sync: internal error: %s\n", e.what());
    const ApiError u = errors::internal();
    res =
        json_reply(u.status, json::serialize(json::object{{"error", u.message}, {"code", u.code}}));
  }
  add_cors(res, req.origin);
  return res;
}

Response Service::route(const Request& req) {
  std::string_view target = req.target;
  auto qmark = target.find('?');
  std::string_view path = target.substr(0, qmark);
  std::string_view query =
      qmark == std::string_view::npos ? std::string_view{} : target.substr(qmark + 1);

  struct Route {
    std::string_view path;
    std::string_view method;
    Response (Service::*post)(const Request&);
  };
  static constexpr Route routes[] = {
      {"/api/health", "GET", nullptr},
      {"/api/auth/send-code", "POST", &Service::send_code},
      {"/api/auth/verify", "POST", &Service::verify},
      {"/api/auth/me", "GET", &Service::me},
      {"/api/auth/logout", "POST", &Service::logout},
      {"/api/sync/migrate", "POST", &Service::migrate},
      {"/api/todos", "GET", &Service::snapshot},
      {"/api/sync/push", "POST", &Service::push},
      {"/api/sync/pull", "GET", nullptr},
  };
  const Route* found = nullptr;
  for (const auto& r : routes)
    if (r.path == path) found = &r;
  if (!found) throw errors::not_found();

  if (req.method == "OPTIONS") {
    // A CORS preflight: only allowed origins may go on.
    if (!req.origin.empty() && !origin_allowed(req.origin)) throw errors::forbidden_origin();
    Response res;
    res.status = 204;
    res.headers = {{"Access-Control-Allow-Methods", std::string(found->method) + ", OPTIONS"},
                   {"Access-Control-Allow-Headers", "authorization, content-type"},
                   {"Access-Control-Max-Age", "600"}};
    return res;
  }
  if (req.method != found->method) {
    ApiError e = errors::method_not_allowed();
    e.detail = std::string(found->method) + ", OPTIONS";
    throw e;
  }
  check_rate(req.client);
  if (path == "/api/health") {
    // Healthy means the storage answers too, so a load balancer drops an instance that
    // lost its database.
    store_.read_one([](Connection& c) { c.query("SELECT 1"); });
    return json_reply(json::object{{"ok", true}, {"version", TAVO_VERSION}});
  }
  if (path == "/api/sync/pull") return pull(req, query);
  return (this->*(found->post))(req);
}

Response Service::send_code(const Request& req) {
  json::value v = parse_body(req.body);
  const json::object& o = as_object(v, "body");
  auto email = normalize_email(text_member(o, "email", "body"));
  if (!email) throw errors::invalid_email();
  std::int64_t now = clock_();
  std::string code = random_code();
  std::string salt = to_hex(random_bytes(16));
  std::string code_hash = sha256_hex(salt + code);
  std::string by_address = "a:" + *email, by_client = "c:" + req.client;
  bool limited = false;
  store_.write("e:" + *email, [&](Connection& c) {
    std::int64_t since = now - send_window_ms;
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

Response Service::verify(const Request& req) {
  json::value v = parse_body(req.body);
  const json::object& o = as_object(v, "body");
  auto email = normalize_email(text_member(o, "email", "body"));
  std::string code = text_member(o, "code", "body");
  if (!email) throw errors::invalid_email();
  if (!six_digits(code)) throw errors::invalid_code();
  std::int64_t now = clock_();
  std::string token = random_token();
  enum class Outcome { signed_in, wrong, none, exhausted } outcome = Outcome::none;
  repo::Account account;
  store_.write("e:" + *email, [&](Connection& c) {
    auto stored = repo::take_try(c, *email, max_code_tries);
    if (!stored) {
      outcome = repo::code_exists(c, *email) ? Outcome::exhausted : Outcome::none;
      return;
    }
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

Response Service::me(const Request& req) {
  repo::Account account;
  store_.read_one([&](Connection& c) { account = authenticate(c, req); });
  return json_reply(json::object{{"user", user_json(account)}});
}

Response Service::logout(const Request& req) {
  std::string token = bearer_token(req.authorization);
  if (token.empty()) throw errors::unauthorized();
  std::string token_hash = sha256_hex(token);
  bool found = false;
  store_.write("s:" + token_hash, [&](Connection& c) {
    found = repo::session_account(c, token_hash).has_value();
    if (found) repo::delete_session(c, token_hash);
  });
  if (!found) throw errors::unauthorized();
  return json_reply(json::object{{"ok", true}});
}

Response Service::migrate(const Request& req) {
  json::value v = parse_body(req.body);
  const json::object& o = as_object(v, "body");
  struct Upload {
    std::string entity;
    std::vector<Record> records;
  };
  std::vector<Upload> uploads;
  for (auto [key, entity] : {std::pair{"todos", "todo"}, std::pair{"categories", "category"}}) {
    const json::value* list = member(o, key);
    if (!list || !list->is_array())
      throw errors::bad_request(std::string("body.") + key + " must be an array");
    Upload up{entity, {}};
    std::size_t i = 0;
    for (const auto& item : list->get_array()) {
      std::string where = std::string(key) + "[" + std::to_string(i++) + "]";
      up.records.push_back(check_record(item, where));
      serialize_record(*up.records.back().body, where);
    }
    uploads.push_back(std::move(up));
  }
  const json::value* settings = member(o, "settings");
  if (!settings || !settings->is_object())
    throw errors::bad_request("body.settings must be an object");
  std::vector<std::pair<std::string, std::string>> setting_rows;
  for (const auto& kv : settings->get_object()) {
    std::string name(kv.key());
    if (name.empty() || name.size() > max_id_bytes)
      throw errors::bad_request("a setting name must be 1 to 256 bytes");
    for (unsigned char ch : name)
      if (ch < 0x20 || ch == 0x7F)
        throw errors::bad_request("a setting name contains a control character");
    std::string value = json::serialize(kv.value());
    if (value.size() > max_record_bytes)
      throw errors::record_too_large("setting " + name + " is larger than 1 MiB");
    setting_rows.emplace_back(std::move(name), std::move(value));
  }

  repo::Account account;
  store_.read_one([&](Connection& c) { account = authenticate(c, req); });
  std::int64_t cursor = 0;
  store_.write("a:" + account.id, [&](Connection& c) {
    std::int64_t seq = repo::lock_sequence(c, account.id);
    for (const auto& up : uploads) {
      for (const auto& r : up.records) {
        auto stored = repo::find_record(c, account.id, up.entity, r.id);
        if (!stored) {
          repo::put_record(c, account.id, up.entity, r.id,
                           {json::serialize(*r.body), r.version, r.updated_at}, ++seq);
        } else if (r.updated_at > stored->updated_at) {
          // Strictly newer wins; when the stored version is not below the upload's, the
          // winner gets a higher version so version-based conflict checks keep working.
          if (stored->version >= r.version) {
            repo::put_record(c, account.id, up.entity, r.id,
                             {restamp(*r.body, stored->version + 1, r.updated_at + 1),
                              stored->version + 1, r.updated_at + 1},
                             ++seq);
          } else {
            repo::put_record(c, account.id, up.entity, r.id,
                             {json::serialize(*r.body), r.version, r.updated_at}, ++seq);
          }
        }
      }
    }
    for (const auto& [name, value] : setting_rows) repo::put_setting(c, account.id, name, value);
    repo::set_sequence(c, account.id, seq);
    cursor = seq;
  });
  return json_reply(json::object{{"ok", true}, {"cursor", cursor}});
}

Response Service::snapshot(const Request& req) {
  std::string todos = "[", categories = "[", settings = "{";
  std::int64_t cursor = 0;
  store_.read([&](Connection& c) {
    repo::Account account = authenticate(c, req);
    cursor = account.seq;
    for (const auto& row : repo::all_records(c, account.id)) {
      std::string& list = row.text(0) == "todo" ? todos : categories;
      if (list.size() > 1) list += ',';
      list += row.text(1);
    }
    for (const auto& row : repo::all_settings(c, account.id)) {
      if (settings.size() > 1) settings += ',';
      settings += quote(row.text(0));
      settings += ':';
      settings += row.text(1);
    }
  });
  return json_reply(200, "{\"todos\":" + todos + "],\"categories\":" + categories +
                             "],\"settings\":" + settings +
                             "},\"cursor\":" + std::to_string(cursor) + "}");
}

Response Service::push(const Request& req) {
  json::value v = parse_body(req.body);
  const json::object& o = as_object(v, "body");
  const json::value* list = member(o, "operations");
  if (!list || !list->is_array()) throw errors::bad_request("body.operations must be an array");
  struct Op {
    std::string id;
    std::string entity;
    Record record;
  };
  // The whole request is checked before anything is applied.
  std::vector<Op> ops;
  ops.reserve(list->get_array().size());
  std::size_t i = 0;
  for (const auto& item : list->get_array()) {
    std::string where = "operations[" + std::to_string(i++) + "]";
    const json::object& op = as_object(item, where);
    Op parsed;
    parsed.id = id_member(op, "id", where);
    parsed.entity = text_member(op, "entity", where);
    if (parsed.entity != "todo" && parsed.entity != "category")
      throw errors::bad_request(where + ".entity must be \"todo\" or \"category\"");
    std::string entity_id = id_member(op, "entityId", where);
    std::string action = text_member(op, "action", where);
    if (action != "create" && action != "update" && action != "delete")
      throw errors::bad_request(where + ".action must be create, update or delete");
    const json::value* payload = member(op, "payload");
    if (!payload) throw errors::bad_request(where + ".payload is missing");
    parsed.record = check_record(*payload, where + ".payload");
    if (parsed.record.id != entity_id)
      throw errors::bad_request(where + ".payload.id differs from entityId");
    serialize_record(*parsed.record.body, where + ".payload");
    ops.push_back(std::move(parsed));
  }

  repo::Account account;
  store_.read_one([&](Connection& c) { account = authenticate(c, req); });
  std::string results;
  if (!ops.empty()) {
    store_.write("a:" + account.id, [&](Connection& c) {
      results.clear();
      std::int64_t start = repo::lock_sequence(c, account.id), seq = start;
      for (const auto& op : ops) {
        if (!results.empty()) results += ',';
        results += "{\"opId\":" + quote(op.id) + ",\"status\":";
        const Record& r = op.record;
        auto [applied, stored] = repo::find_op_target(c, account.id, op.id, op.entity, r.id);
        if (applied) {
          results += "\"duplicate\"}";
          continue;
        }
        if (stored && r.version <= stored->version) {
          // Refused operations are not remembered: pushed again, they are refused again.
          results += "\"conflict\",\"server\":" + stored->body +
                     ",\"version\":" + std::to_string(stored->version) + "}";
          continue;
        }
        repo::StoredRecord next{json::serialize(*r.body), r.version, r.updated_at};
        if (stored && r.updated_at <= stored->updated_at) {
          // Clock skew: the stored form must look newer than what every device holds.
          next.updated_at = stored->updated_at + 1;
          next.body = restamp(*r.body, std::nullopt, next.updated_at);
        }
        repo::put_record(c, account.id, op.entity, r.id, next, ++seq);
        repo::remember_op(c, account.id, op.id);
        results += "\"applied\"}";
      }
      if (seq != start) repo::set_sequence(c, account.id, seq);
    });
  }
  return json_reply(200, "{\"results\":[" + results + "]}");
}

Response Service::pull(const Request& req, std::string_view query) {
  bool broken = false;
  std::int64_t cursor = 0, limit = default_page;
  if (auto raw = query_param(query, "cursor", broken)) {
    auto parsed = parse_cursor(*raw);
    if (!parsed) throw errors::bad_request("cursor must be a non-negative integer");
    cursor = *parsed;
  }
  if (broken) throw errors::bad_request("cursor must be a non-negative integer");
  if (auto raw = query_param(query, "limit", broken)) {
    auto parsed = parse_cursor(*raw);
    if (!parsed || *parsed < 1 || *parsed > 1000)
      throw errors::bad_request("limit must be 1 to 1000");
    limit = *parsed;
  }
  if (broken) throw errors::bad_request("limit must be 1 to 1000");

  std::string token = bearer_token(req.authorization);
  if (token.empty()) throw errors::unauthorized();
  std::optional<repo::Changes> found;
  store_.read_one(
      [&](Connection& c) { found = repo::changes_after(c, sha256_hex(token), cursor, limit + 1); });
  if (!found) throw errors::unauthorized();
  bool more = static_cast<std::int64_t>(found->records.size()) > limit;
  if (more) found->records.pop_back();
  std::string changes;
  for (const auto& ch : found->records) {
    if (!changes.empty()) changes += ',';
    changes += "{\"entity\":" + quote(ch.entity) + ",\"payload\":" + ch.body + "}";
  }
  // A cursor beyond the account's number (data restored from an older backup) comes back as
  // that number, so the device starts over from there.
  std::int64_t next =
      found->records.empty() ? std::min(cursor, found->account.seq) : found->records.back().seq;
  return json_reply(200, "{\"changes\":[" + changes + "],\"cursor\":" + std::to_string(next) +
                             ",\"hasMore\":" + (more ? "true" : "false") + "}");
}

}  // namespace tavo
