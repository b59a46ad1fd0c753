#pragma once
// handle_request: one HTTP request in, one response out. No sockets here, so routing,
// validation and the sync rules are tested (and fuzzed) without a network.
// The code is split by job: service.cpp routes and turns failures into replies (reply.cpp),
// access.cpp holds CORS and rate limits, request.cpp the checks on what a request carries,
// auth_handlers.cpp, sync_handlers.cpp and event_handlers.cpp the handlers of each area and
// their routes (routes.hpp).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "address.hpp"
#include "config.hpp"
#include "events.hpp"
#include "limits.hpp"
#include "mailer.hpp"
#include "repo.hpp"
#include "store.hpp"

namespace tavo {

struct Route;

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  std::string authorization;
  std::string origin;
  std::string host;  // the Host header, for the page's own origin
  // What the Content-Type header says. Requests built in-process are JSON unless they say
  // otherwise; the server copies the header as it came (empty when absent).
  std::string content_type = "application/json";
  // For the page's files: which encodings the client takes, and the ETags it holds.
  std::string accept_encoding;
  std::string if_none_match;
  bool has_body = false;  // the server's word; otherwise a non-empty body
  std::string client;     // the peer's limit key (limits.hpp: client_key), for rate limits
  // Set by admit(): the request passed its checks from the header, before the body was read.
  bool admitted = false;
  // Set by the server when it authenticated the request from its header, before the body.
  std::optional<repo::Account> account;
  // The server's lease on the memory budget for this request's body, while the handler runs:
  // the parse of the body is counted in it too.
  MemoryBudget::Lease* lease = nullptr;
};

// A reply body made piece by piece while it is written, for a reply too large to hold at once.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // On a worker thread: replaces `piece` with the next piece; false when it was the last.
  virtual bool next(std::string& piece) = 0;
};

struct Response {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Set for an accepted change-event stream: the server writes the stream itself.
  std::shared_ptr<StreamStart> stream;
  // The memory budget the handler took for this reply's bytes; the server holds it until the
  // reply is written. Without one the server leases a large reply itself.
  std::shared_ptr<MemoryBudget::Lease> lease;
  // Set for a reply written in pieces (chunked): `body` is its first piece, the rest comes
  // from here, each piece made once the one before is on the wire.
  std::shared_ptr<BodySource> source;
  std::uint64_t size_hint = 0;  // about how large the whole will be, for its time limit
  // A reply to HEAD: the Content-Length of the body it leaves out.
  std::optional<std::uint64_t> head_length;
};

class Service {
 public:
  using Clock = std::function<std::int64_t()>;  // milliseconds since the epoch

  // `events` holds the open change streams; without one the events endpoint answers 503.
  Service(Config config, Store& store, Mailer* mailer, Clock clock = {},
          EventHub* events = nullptr);
  ~Service();  // stops watching the streams' sessions
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Response handle_request(const Request& req);
  // Every route, each handlers file's rows joined (routes.hpp).
  static std::span<const Route> routes();
  // The route's path for a request target, or "other": a label that never holds client text.
  static std::string_view route_label(std::string_view target);
  // Sessions and accounts stored, for the metrics. Throws when the storage does not answer.
  struct StoredTotals {
    std::int64_t sessions = 0;
    std::int64_t accounts = 0;
    std::int64_t encrypted_accounts = 0;
  };
  StoredTotals stored_totals();
  // For a request whose body is still to come: everything that can be decided from its header
  // (route, method, origin, media type, request rate, token). nullopt: go on and read the
  // body; otherwise the refusal. Marks `head` admitted and keeps its account.
  std::optional<Response> admit(Request& head);
  // 503 with Retry-After: the memory budget has no room for this request now.
  Response overloaded(const std::string& origin);
  MemoryBudget& budget() { return budget_; }
  // The reply for a request that never reached the handler (for example a body over the
  // limit), with the same CORS headers as any other.
  Response error_response(int status, const std::string& origin);

  static constexpr std::int64_t code_validity_ms = 10 * 60 * 1000;
  static constexpr int max_code_tries = 5;
  static constexpr std::int64_t send_window_ms = 15 * 60 * 1000;
  static constexpr int codes_per_address = 5;
  static constexpr std::int64_t default_page = 500;
  // Snapshots too large for one piece are written while their read snapshot stays open, each
  // on a pooled connection: at most this many at once, so the pool stays free for the rest.
  static constexpr int max_streamed_snapshots = 4;
  // A slot among them; false when all are taken.
  bool take_snapshot_slot();
  void give_snapshot_slot();
  // A pull page stops before the record that would start past this many bytes.
  static constexpr std::int64_t page_bytes = 1024 * 1024;
  static constexpr int failures_per_address_hour = 10;
  static constexpr int failures_per_address_day = 20;
  static constexpr int failures_per_client_hour = 60;

  // Forgets expired codes, old send and failure records, idle sessions and applied operation
  // ids past their window. Housekeeping (housekeeping.hpp) runs it now and then.
  void prune();
  // Ends the change streams whose sessions ended (idle, pruned, signed out on another
  // instance); returns when the first remaining session would expire unused, at most a
  // minute from now. A thread of the service runs it at those times.
  std::chrono::milliseconds check_streams();
  static constexpr std::chrono::milliseconds stream_recheck{60'000};

  // What the handlers work with.
  const Config& config() const { return config_; }
  Store& store() { return store_; }
  Mailer* mailer() { return mailer_; }
  EventHub* events() { return events_; }
  std::int64_t now() const { return clock_(); }
  // The request's account; 401 unless its bearer token is valid. Renews the session.
  repo::Account signed_in(const Request& req);
  std::int64_t session_cutoff() const;  // sessions last used then or before have ended
  // Marks the session of the request's token used, now and then (signed_in does it).
  void renew(const Request& req, const repo::Account& account);
  // After the commit: the account's change number moved to `seq`.
  void announce(const std::string& account_id, std::int64_t seq);
  // A stream opened whose session ends at `ends_at` unless used: the watch checks by then.
  void watch_session(std::int64_t ends_at);
  // After a deletion: soon, on a thread of the service, remove what the storage still keeps
  // of the deleted data (accounts::scrub).
  void scrub();

 private:
  static const Route& find_route(const Request& req);
  Response route(const Request& req);
  // The checks every request of `r` passes before its handler: 405, 403, 415, 429.
  void gate(const Request& req, const Route& r);
  Response failure_reply(std::exception_ptr e) const;

  // access.cpp: who may ask.
  void add_cors(Response& res, const std::string& origin) const;
  bool origin_allowed(const std::string& origin) const;
  // The page this service serves, calling its own /api: its origin names the host asked,
  // which is one of the service's own names.
  bool own_page(const Request& req) const;
  // 421 unless the request's Host is one of the service's own names.
  void check_host(const Request& req) const;
  struct Bucket {
    double tokens = 0;
    std::int64_t at = 0;
  };
  void check_rate(const std::string& client);
  // One request from `client` against a budget of `rate` per second, bursts of ten seconds.
  void take_token(const std::string& client, double rate,
                  std::unordered_map<std::string, Bucket>& buckets);

  // A file of the page (page.cpp), on its own budget: a page load fetches several files.
  Response page(const Request& req, std::string_view path);

  void watch_streams();
  void watch_meta();
  void check_meta(std::string& ended_stamp, bool& first);

  Config config_;
  OwnNames own_names_;
  MemoryBudget budget_;
  std::atomic<int> streamed_snapshots_{0};
  Store& store_;
  Mailer* mailer_;
  Clock clock_;
  EventHub* events_;

  std::mutex rate_mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  std::unordered_map<std::string, Bucket> page_buckets_;

  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  bool watch_stop_ = false;
  bool watch_wake_ = false;              // a stream opened whose session may end sooner: check now
  std::int64_t next_check_ = INT64_MAX;  // when the watch checks next (clock_)
  std::mutex meta_mu_;
  std::condition_variable meta_cv_;
  bool meta_stop_ = false;
  bool scrub_wanted_ = false;
  std::thread meta_watcher_;
  std::thread watcher_;                  // last: it starts once everything above is in place
};

}  // namespace tavo
