/*
 * Keeps an in-memory registry of open streams by account and passes change numbers and end signals
 * to them, and feeds that registry from PostgreSQL notifications. EventHub holds raw pointers to
 * the subscriptions it hands out, and a subscription removes its own pointer when destroyed.
 * Publishing takes the hub's lock first and then the subscription's, so callbacks run with both
 * held and must not call back into either. ChangeListener runs a thread that parses notification
 * payloads into hub or store calls. The small payload functions define the text exchanged on the
 * channel.
 */
#include "events.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <unordered_set>

#include "repo.hpp"
#include "store.hpp"

namespace tavo {

// The destructor body runs before the members are destroyed, so leave() can still read account_ to
// find the list.
EventHub::Subscription::~Subscription() { hub_.leave(this); }

void EventHub::Subscription::attach(std::function<void(std::int64_t)> on_change,
                                    std::function<void()> on_stop) {
  std::lock_guard lock(mu_);
  on_change_ = std::move(on_change);
  on_stop_ = std::move(on_stop);
  // Replaying under the same lock that stored the callbacks leaves no gap: a number or a stop that
  // came before attach is kept in pending_ or stopped_ and handed over here.
  if (pending_ >= 0) on_change_(pending_);
  if (stopped_) on_stop_();
}

void EventHub::Subscription::detach() {
  // Taking the lock waits for a callback already running on another thread.
  std::lock_guard lock(mu_);
  on_change_ = nullptr;
  on_stop_ = nullptr;
}

void EventHub::Subscription::deliver(std::int64_t seq) {
  std::lock_guard lock(mu_);
  // Numbers only move forward: after 7, a repeated 7 or a late 5 is dropped and 8 passes. Since
  // pending_ starts at -1, a first 0 is still delivered.
  if (seq <= pending_) return;
  pending_ = seq;
  if (on_change_) on_change_(seq);
}

void EventHub::Subscription::stop() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  if (on_stop_) on_stop_();
}

std::shared_ptr<EventHub::Subscription> EventHub::subscribe(const std::string& account,
                                                            const std::string& session,
                                                            Refusal& why) {
  std::lock_guard lock(mu_);
  why = Refusal::none;
  // The first matching reason wins, so a stopping hub says so even when full. With a per_account
  // of 20, the 21st stream is refused.
  if (stopping_)
    why = Refusal::stopping;
  else if (total_ >= limits_.total)
    why = Refusal::total_full;
  else if (auto it = by_account_.find(account);
           it != by_account_.end() && it->second.size() >= limits_.per_account)
    why = Refusal::account_full;
  if (why != Refusal::none) return nullptr;
  std::shared_ptr<Subscription> s(new Subscription(*this, account, session));
  by_account_[account].push_back(s.get());
  ++total_;
  return s;
}

void EventHub::leave(Subscription* s) {
  std::lock_guard lock(mu_);
  auto it = by_account_.find(s->account_);
  if (it == by_account_.end()) return;
  auto& list = it->second;
  auto pos = std::find(list.begin(), list.end(), s);
  if (pos == list.end()) return;
  list.erase(pos);
  --total_;
  // Dropping empty lists keeps accounts() to those that have a stream.
  if (list.empty()) by_account_.erase(it);
}

void EventHub::publish(const std::string& account, std::int64_t seq) {
  // Delivery under the hub's lock: a subscription cannot leave while it is being told.
  std::lock_guard lock(mu_);
  auto it = by_account_.find(account);
  if (it == by_account_.end()) return;
  for (Subscription* s : it->second) s->deliver(seq);
}

void EventHub::stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  // Stopped subscriptions stay registered and counted until their owners destroy them.
  for (auto& [account, list] : by_account_)
    for (Subscription* s : list) s->stop();
}

void EventHub::end_sessions(const std::vector<std::string>& sessions) {
  if (sessions.empty()) return;
  // The set holds views into the caller's strings, which outlive this call.
  std::unordered_set<std::string_view> ended(sessions.begin(), sessions.end());
  std::lock_guard lock(mu_);
  for (auto& [account, list] : by_account_)
    for (Subscription* s : list)
      if (ended.contains(s->session_)) s->stop();
}

std::vector<std::string> EventHub::sessions() const {
  std::lock_guard lock(mu_);
  std::unordered_set<std::string> seen;
  for (const auto& [account, list] : by_account_)
    for (const Subscription* s : list) seen.insert(s->session_);
  return {seen.begin(), seen.end()};
}

std::size_t EventHub::size() const {
  std::lock_guard lock(mu_);
  return total_;
}

std::vector<std::string> EventHub::accounts() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(by_account_.size());
  for (const auto& kv : by_account_) out.push_back(kv.first);
  return out;
}

std::string change_payload(const std::string& account, std::int64_t seq) {
  return account + " " + std::to_string(seq);
}

bool parse_change_payload(std::string_view text, std::string& account, std::int64_t& seq) {
  auto space = text.find(' ');
  if (space == 0 || space == std::string_view::npos) return false;
  std::string_view number = text.substr(space + 1);
  // The number must fill the rest of the text: "a1 42" gives a1 and 42, while "a1 42x" and "a1 "
  // are refused. seq may be overwritten even on refusal; account is not.
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), seq);
  if (ec != std::errc() || end != number.data() + number.size() || seq < 0) return false;
  account.assign(text.substr(0, space));
  return true;
}

std::string session_end_payload(const std::string& token_hash) { return "end " + token_hash; }

bool parse_session_end_payload(std::string_view text, std::string& token_hash) {
  constexpr std::string_view prefix = "end ";
  // substr clamps to the text's length, so a text shorter than the prefix is refused rather than
  // throwing.
  if (text.substr(0, prefix.size()) != prefix || text.size() == prefix.size()) return false;
  token_hash.assign(text.substr(prefix.size()));
  return true;
}

std::string generation_payload(const std::string& generation) { return "generation " + generation; }

bool parse_generation_payload(std::string_view text, std::string& generation) {
  constexpr std::string_view prefix = "generation ";
  if (text.substr(0, prefix.size()) != prefix || text.size() == prefix.size()) return false;
  generation.assign(text.substr(prefix.size()));
  return true;
}

std::string sse_event(std::string_view name, std::string_view data) {
  std::string out;
  // The 16 is the fixed text: 7 for "event: ", 7 for the newline and "data: ", 2 for the closing
  // newlines.
  out.reserve(name.size() + data.size() + 16);
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

namespace {
constexpr int reconnect_min_ms = 250, reconnect_max_ms = 10000;

struct PgFree {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using PgConn = std::unique_ptr<PGconn, PgFree>;

bool exec_ok(PGconn* c, const char* sql, ExecStatusType want = PGRES_COMMAND_OK) {
  PGresult* r = PQexec(c, sql);
  // A null result reads as a fatal error, so it counts as failure too.
  bool ok = PQresultStatus(r) == want;
  PQclear(r);
  return ok;
}
}  // namespace

ChangeListener::ChangeListener(std::string url, EventHub& hub, Store& store)
    : url_(std::move(url)), hub_(hub), store_(store) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::runtime_error("eventfd failed");
  // Started last, since run() polls wake_fd_ at once.
  thread_ = std::thread([this] { run(); });
}

ChangeListener::~ChangeListener() {
  // Set before the write, so a thread woken by it already sees the flag.
  stop_ = true;
  std::uint64_t one = 1;
  if (::write(wake_fd_, &one, sizeof one) < 0) {
    // The flag alone still ends the thread within one poll interval.
  }
  // The descriptor is closed after the join because the thread may still be polling it.
  thread_.join();
  ::close(wake_fd_);
}

// Sleeps up to `ms` unless asked to stop; true when stopping.
bool ChangeListener::wait_or_stop(int ms) {
  // Nothing reads the eventfd, so once written it stays readable and later polls return
  // immediately.
  pollfd p{wake_fd_, POLLIN, 0};
  ::poll(&p, 1, ms);
  return stop_;
}

void ChangeListener::republish() {
  // accounts() returns a copy, so the hub's lock is not held during the database reads.
  for (const auto& account : hub_.accounts()) {
    std::optional<std::int64_t> seq;
    store_.read_one([&](Connection& c) { seq = repo::account_seq(c, account); });
    // An account whose row is gone leaves seq empty and is skipped.
    if (seq) hub_.publish(account, *seq);
  }
}

void ChangeListener::run() {
  int backoff = reconnect_min_ms;
  bool first = true;
  while (!stop_) {
    PgConn conn(PQconnectdb(url_.c_str()));
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK ||
        !exec_ok(conn.get(), "SET application_name = 'tavo-sync-events'") ||
        !exec_ok(conn.get(), ("LISTEN " + std::string(change_channel)).c_str())) {
      std::fprintf(stderr, "tavo-sync: change events: cannot listen on PostgreSQL; retrying\n");
      if (wait_or_stop(backoff)) return;
      // Waits grow 250, 500, 1000 and so on to 8000, then stay at 10000 ms.
      backoff = std::min(backoff * 2, reconnect_max_ms);
      continue;
    }
    backoff = reconnect_min_ms;
    // LISTEN is already active here, so a change committed during the reads is also notified;
    // deliver() drops whichever number comes late.
    if (!first) {
      std::fprintf(stderr, "tavo-sync: change events: listening again\n");
      try {
        republish();
      } catch (const std::exception& e) {
        // The streams catch up with the next change; the devices' own triggers meanwhile.
        std::fprintf(stderr, "tavo-sync: change events: %s\n", e.what());
      }
    }
    first = false;
    for (;;) {
      pollfd fds[2] = {{PQsocket(conn.get()), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      ::poll(fds, 2, 30000);
      if (stop_) return;
      if (!PQconsumeInput(conn.get())) break;
      // One read can bring several notifications, so the queue is drained before polling again.
      while (PGnotify* n = PQnotifies(conn.get())) {
        std::string account, session;
        std::int64_t seq = 0;
        // Three payload kinds share the channel and are tried in turn; text that fits none is
        // ignored.
        if (std::string_view(n->relname) == change_channel) {
          if (parse_change_payload(n->extra, account, seq))
            hub_.publish(account, seq);
          else if (parse_session_end_payload(n->extra, session))
            hub_.end_sessions({session});
          else if (parse_generation_payload(n->extra, session))
            store_.set_generation(session);
        }
        // libpq hands over ownership of the notification; the parsers have copied what they need.
        PQfreemem(n);
      }
      if (PQstatus(conn.get()) != CONNECTION_OK) break;
      // A quiet connection may have died without a word; a round trip finds out.
      if (!(fds[0].revents & POLLIN) && !exec_ok(conn.get(), "SELECT 1", PGRES_TUPLES_OK)) break;
    }
    std::fprintf(stderr,
                 "tavo-sync: change events: lost the PostgreSQL connection; reconnecting\n");
  }
}

}  // namespace tavo
