#include "service.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>

#include "accounts.hpp"
#include "crypto.hpp"
#include "error.hpp"
#include "page.hpp"
#include "reply.hpp"
#include "repo.hpp"
#include "request.hpp"
#include "routes.hpp"
#include "vault.hpp"

namespace tavo {
namespace json = boost::json;

namespace {

std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Service::Service(Config config, Store& store, Mailer* mailer, Clock clock, EventHub* events)
    : config_(std::move(config)),
      budget_(config_.memory_budget, config_.memory_budget_per_client),
      store_(store),
      mailer_(mailer),
      clock_(std::move(clock)),
      events_(events) {
  if (!clock_) clock_ = system_now_ms;
  std::string host;
  std::uint16_t port = 0;
  if (split_host_port(config_.listen, host, port)) own_names_.listen_on(host, port);
  for (const auto& name : config_.public_names)
    if (auto parsed = parse_host(name)) own_names_.add(*parsed);
  // A stream outlives no session: a thread ends the streams of sessions that ended.
  if (events_) watcher_ = std::thread([this] { watch_streams(); });
  if (config_.meta_recheck.count() > 0) meta_watcher_ = std::thread([this] { watch_meta(); });
}

Service::~Service() {
  {
    std::lock_guard lock(meta_mu_);
    meta_stop_ = true;
  }
  meta_cv_.notify_all();
  if (meta_watcher_.joinable()) meta_watcher_.join();
  {
    std::lock_guard lock(watch_mu_);
    watch_stop_ = true;
  }
  watch_cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

bool Service::take_snapshot_slot() {
  if (++streamed_snapshots_ <= max_streamed_snapshots) return true;
  --streamed_snapshots_;
  return false;
}

void Service::give_snapshot_slot() { --streamed_snapshots_; }

void Service::scrub() {
  {
    std::lock_guard lock(meta_mu_);
    scrub_wanted_ = true;
  }
  meta_cv_.notify_all();
}

void Service::check_meta(std::string& ended_stamp, bool& first) {
  std::string generation, stamp;
  store_.read_one([&](Connection& c) {
    for (const auto& row : c.query("SELECT name, value FROM service_meta WHERE name IN "
                                   "('generation', 'sessions_ended')"))
      (row.text(0) == "generation" ? generation : stamp) = row.text(1);
  });
  if (!generation.empty()) store_.set_generation(generation);
  // Sessions ended elsewhere (another instance, an operator's command): their streams end here.
  if (!first && stamp != ended_stamp) watch_session(INT64_MIN);
  ended_stamp = stamp;
  first = false;
}

void Service::watch_meta() {
  std::string ended_stamp;
  bool first = true, again = false;
  std::unique_lock lock(meta_mu_);
  while (!meta_stop_) {
    bool scrub_now = std::exchange(scrub_wanted_, false) || std::exchange(again, false);
    lock.unlock();
    // A failure only waits for the next round: the storage may be away for a moment.
    try {
      check_meta(ended_stamp, first);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tavo-sync: reading the data's generation: %s\n", e.what());
    }
    if (scrub_now) {
      try {
        bool done = true;
        store_.read_one([&](Connection& c) { done = accounts::scrub(c); });
        if (!done) {
          // Readers held the log; the next round tries again.
          again = true;
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "tavo-sync: removing deleted data from storage: %s\n", e.what());
      }
    }
    lock.lock();
    meta_cv_.wait_for(lock, config_.meta_recheck, [this] { return meta_stop_ || scrub_wanted_; });
  }
}

Response Service::error_response(int status, const std::string& origin) {
  Response res =
      error_reply(status == 413 ? ApiError(errors::body_too_large)
                                : ApiError(errors::bad_request, "malformed HTTP request"));
  add_cors(res, origin);
  return res;
}

Response Service::overloaded(const std::string& origin) {
  Response res = error_reply(ApiError(errors::overloaded));
  add_cors(res, origin);
  return res;
}

Response Service::failure_reply(std::exception_ptr e) const {
  try {
    std::rethrow_exception(e);
  } catch (const ApiError& e) {
    return error_reply(e);
  } catch (const DbError& e) {
    std::fprintf(stderr, "tavo-sync: storage: %s\n", e.what());
    return error_reply(ApiError(errors::unavailable));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavo-sync: internal error: %s\n", e.what());
    return error_reply(ApiError(errors::internal));
  }
}

Response Service::handle_request(const Request& req) {
  Response res;
  try {
    res = route(req);
  } catch (...) {
    res = failure_reply(std::current_exception());
  }
  add_cors(res, req.origin);
  return res;
}

namespace {

Response health(Service& service, const Request&) {
  // Healthy means the storage answers too, so a load balancer drops an instance that lost its
  // database.
  service.store().read_one([](Connection& c) { c.query("SELECT 1"); });
  return json_reply(json::object{{"ok", true}, {"version", TAVO_VERSION}});
}

constexpr Route service_routes[] = {
    {"/api/health", "GET", health, false},
};

}  // namespace

std::span<const Route> Service::routes() {
  static const std::vector<Route> all = [] {
    std::vector<Route> joined(std::begin(service_routes), std::end(service_routes));
    for (auto rows : {auth_routes(), sync_routes(), event_routes(), vault_routes()})
      joined.insert(joined.end(), rows.begin(), rows.end());
    return joined;
  }();
  return all;
}

const Route& Service::find_route(const Request& req) {
  std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
  for (const auto& r : routes())
    if (r.path == path) return r;
  throw ApiError(errors::not_found);
}

Service::StoredTotals Service::stored_totals() {
  StoredTotals t;
  store_.read_one([&](Connection& c) {
    auto rows = c.query(
        "SELECT (SELECT COUNT(*) FROM sessions), (SELECT COUNT(*) FROM accounts), "
        "(SELECT COUNT(*) FROM vaults)");
    t.sessions = rows.at(0).integer(0);
    t.accounts = rows.at(0).integer(1);
    t.encrypted_accounts = rows.at(0).integer(2);
  });
  return t;
}

std::string_view Service::route_label(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  for (const auto& r : routes())
    if (r.path == path) return r.path;
  return is_api_path(path) ? "other" : "page";
}

namespace {

// "application/json", any case, parameters such as charset allowed.
bool is_json(std::string_view type) {
  auto semi = type.find(';');
  type = type.substr(0, semi);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  constexpr std::string_view json_type = "application/json";
  if (type.size() != json_type.size()) return false;
  for (std::size_t i = 0; i < type.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(type[i])) != json_type[i]) return false;
  return true;
}

}  // namespace

std::int64_t Service::session_cutoff() const { return clock_() - config_.session_idle.count(); }

void Service::renew(const Request& req, const repo::Account& account) {
  // Renewing on every request would make each a write; a tenth of the idle time (at most an
  // hour) between renewals keeps a session in use alive all the same.
  std::int64_t every = std::min<std::int64_t>(config_.session_idle.count() / 10, 3'600'000);
  std::int64_t now = clock_();
  if (now - account.session_used < every) return;
  std::string token_hash = sha256_hex(bearer_token(req.authorization));
  store_.write("s:" + token_hash, [&](Connection& c) { repo::touch_session(c, token_hash, now); });
}

repo::Account Service::signed_in(const Request& req) {
  repo::Account account;
  if (req.account) {
    account = *req.account;
  } else {
    std::int64_t cutoff = session_cutoff();
    store_.read_one([&](Connection& c) { account = authenticate(c, req, cutoff); });
  }
  renew(req, account);
  return account;
}

void Service::gate(const Request& req, const Route& r) {
  if (req.method != r.method) {
    throw ApiError(errors::method_not_allowed, std::string(r.method) + ", OPTIONS");
  }
  // A browser sends Origin with every cross-site request, simple ones included (a form, a
  // text/plain POST): those from origins not allowed are refused before they have any effect.
  // The page served here sends its own origin on a POST; no CORS is involved then.
  if (!req.origin.empty() && !origin_allowed(req.origin) && !own_page(req))
    throw ApiError(errors::forbidden_origin);
  // A JSON body needs a CORS preflight, which only allowed origins pass; other media types
  // would not, so they are refused.
  if ((req.has_body || !req.body.empty()) && !is_json(req.content_type))
    throw ApiError(errors::unsupported_media_type);
  if (!req.admitted) check_rate(req.client);
}

std::optional<Response> Service::admit(Request& head) {
  try {
    check_host(head);
    std::string_view path = std::string_view(head.target).substr(0, head.target.find('?'));
    if (config_.page && !is_api_path(path)) {
      // The page takes no request bodies: refused before one is read.
      if (head.method == "GET" || head.method == "HEAD")
        throw ApiError(errors::bad_request, "a request for a page file carries no body");
      throw ApiError(errors::method_not_allowed, "GET, HEAD");
    }
    const Route& r = find_route(head);
    if (head.method == "OPTIONS") return std::nullopt;
    gate(head, r);
    head.admitted = true;
    if (r.signed_in) head.account = signed_in(head);
    return std::nullopt;
  } catch (...) {
    Response res = failure_reply(std::current_exception());
    add_cors(res, head.origin);
    return res;
  }
}

Response Service::route(const Request& req) {
  check_host(req);
  std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
  if (config_.page && !is_api_path(path)) return page(req, path);
  const Route& r = find_route(req);
  if (req.method == "OPTIONS") {
    // A CORS preflight: only allowed origins may go on.
    if (!req.origin.empty() && !origin_allowed(req.origin))
      throw ApiError(errors::forbidden_origin);
    Response res;
    res.status = 204;
    res.headers = {{"Access-Control-Allow-Methods", std::string(r.method) + ", OPTIONS"},
                   {"Access-Control-Allow-Headers", "authorization, content-type"},
                   {"Access-Control-Max-Age", "600"}};
    return res;
  }
  gate(req, r);
  return r.handler(*this, req);
}

void Service::prune() {
  std::int64_t now = clock_();
  store_.write("~prune", [&](Connection& c) {
    repo::prune(c, now, now - 86'400'000, now - config_.session_idle.count());
    // Pairing mailboxes past their ten minutes; key downloads and wrong pairing codes once
    // their hour's budget no longer counts them.
    vault::prune(c, now, now - 3'600'000);
  });
  // Operation ids in slices, each its own job: a large backlog never holds the writer long.
  constexpr std::int64_t slice = 5000;
  for (std::int64_t forgotten = slice; forgotten == slice;)
    store_.write("~prune", [&](Connection& c) {
      forgotten = repo::prune_ops(c, now - config_.ops_window.count(), slice);
    });
  // Streams whose sessions were just pruned end now rather than at their next check.
  if (events_) check_streams();
  // Old versions of changed and deleted records leave SQLite's log within a round.
  if (store_.engine() == "sqlite")
    store_.read_one([](Connection& c) { accounts::scrub(c); });
}

}  // namespace tavo
