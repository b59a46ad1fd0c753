// Change events: a device's stream of the account's change numbers.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <unordered_map>

#include "crypto.hpp"
#include "error.hpp"
#include "repo.hpp"
#include "request.hpp"
#include "routes.hpp"
#include "service.hpp"

namespace tavo {

// Called after the commit. Other instances hear of it through the database (set_sequence).
void Service::announce(const std::string& account_id, std::int64_t seq) {
  if (events_) events_->publish(account_id, seq);
}

std::chrono::milliseconds Service::check_streams() {
  using std::chrono::milliseconds;
  if (!events_) return stream_recheck;
  auto sessions = events_->sessions();
  if (sessions.empty()) return stream_recheck;
  std::int64_t cutoff = session_cutoff();
  std::vector<std::pair<std::string, std::int64_t>> live;
  try {
    store_.read_one([&](Connection& c) { live = repo::live_sessions(c, sessions, cutoff); });
  } catch (const std::exception& e) {
    // The streams stay as they are until the storage answers again.
    std::fprintf(stderr, "tavo-sync: checking the streams' sessions: %s\n", e.what());
    return stream_recheck;
  }
  std::unordered_map<std::string, std::int64_t> used(live.begin(), live.end());
  std::vector<std::string> ended;
  std::int64_t first_expiry = INT64_MAX;
  for (auto& s : sessions) {
    auto it = used.find(s);
    if (it == used.end())
      ended.push_back(std::move(s));
    else
      first_expiry = std::min(first_expiry, it->second + config_.session_idle.count());
  }
  events_->end_sessions(ended);
  if (first_expiry == INT64_MAX) return stream_recheck;
  // Just past the moment the session counts as ended (last use + idle time, inclusive).
  std::int64_t wait = first_expiry - clock_() + 1;
  return std::clamp(milliseconds(wait), milliseconds(10), stream_recheck);
}

void Service::watch_streams() {
  std::unique_lock lock(watch_mu_);
  while (!watch_stop_) {
    // While a check runs, every new stream asks for another: the check may have missed it.
    next_check_ = INT64_MAX;
    watch_wake_ = false;
    lock.unlock();
    auto wait = check_streams();
    lock.lock();
    if (watch_wake_) continue;
    next_check_ = clock_() + wait.count();
    watch_cv_.wait_for(lock, wait, [this] { return watch_stop_ || watch_wake_; });
  }
}

void Service::watch_session(std::int64_t ends_at) {
  // A session that may end before the watch's next check makes it check sooner.
  std::lock_guard lock(watch_mu_);
  if (ends_at < next_check_) {
    watch_wake_ = true;
    watch_cv_.notify_all();
  }
}

namespace {

Response events(Service& service, const Request& req) {
  std::int64_t known = cursor_param(query_of(req));
  if (!service.events()) throw ApiError(errors::unavailable);
  repo::Account account = service.signed_in(req);
  EventHub::Refusal why = EventHub::Refusal::none;
  auto subscription =
      service.events()->subscribe(account.id, sha256_hex(bearer_token(req.authorization)), why);
  if (why == EventHub::Refusal::account_full) throw ApiError(errors::too_many_streams);
  if (!subscription) throw ApiError(errors::streams_full);
  // Read after subscribing: a change committed in between is published to the subscription.
  std::optional<std::int64_t> current;
  service.store().read_one([&](Connection& c) { current = repo::account_seq(c, account.id); });
  if (!current) throw ApiError(errors::unauthorized);
  service.watch_session(account.session_used + service.config().session_idle.count());
  Response res;
  res.stream = std::make_shared<StreamStart>(
      StreamStart{std::move(subscription), known, *current, service.config().heartbeat_ms});
  return res;
}

constexpr Route routes[] = {
    {"/api/sync/events", "GET", events, true},
};

}  // namespace

std::span<const Route> event_routes() { return routes; }

}  // namespace tavo
