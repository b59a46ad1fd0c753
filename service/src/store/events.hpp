#pragma once
// Change events: which open streams belong to which account, and how a committed change
// reaches them. In one process a commit publishes directly; across instances sharing one
// PostgreSQL database the commit's NOTIFY reaches every instance's LISTEN connection.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tavo {

class Store;

class EventHub {
 public:
  struct Limits {
    std::size_t per_account = 20;
    std::size_t total = 10000;
  };
  enum class Refusal { none, account_full, total_full, stopping };

  // A stream's slot. Destroying it frees the slot; the hub must outlive it.
  class Subscription {
   public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    const std::string& account() const { return account_; }
    const std::string& session() const { return session_; }
    // From now on `on_change` gets every number published for the account (first the highest
    // one published since subscribing, if any), and `on_stop` once when the hub stops. Both
    // are called on the publishing thread and must only hand the work on.
    void attach(std::function<void(std::int64_t)> on_change, std::function<void()> on_stop);
    // No more calls after this returns.
    void detach();

   private:
    friend class EventHub;
    Subscription(EventHub& hub, std::string account, std::string session)
        : hub_(hub), account_(std::move(account)), session_(std::move(session)) {}
    void deliver(std::int64_t seq);
    void stop();

    EventHub& hub_;
    std::string account_;
    std::string session_;  // the hash of the token that opened the stream
    std::mutex mu_;
    std::function<void(std::int64_t)> on_change_;
    std::function<void()> on_stop_;
    std::int64_t pending_ = -1;
    bool stopped_ = false;
  };

  explicit EventHub(Limits limits) : limits_(limits) {}
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // A slot for one more stream of the account, opened by the session whose token hash is
  // `session`, or nullptr with the reason.
  std::shared_ptr<Subscription> subscribe(const std::string& account, const std::string& session,
                                          Refusal& why);
  // The account's change number moved to `seq` (after the commit). Any thread.
  void publish(const std::string& account, std::int64_t seq);
  // Refuses new streams and tells every open one to end (SIGTERM).
  void stop();
  // Tells the streams of these sessions to end: the sessions ended (logout, idle, pruning).
  void end_sessions(const std::vector<std::string>& sessions);
  // The sessions with open streams, each once.
  std::vector<std::string> sessions() const;

  std::size_t size() const;
  std::vector<std::string> accounts() const;
  const Limits& limits() const { return limits_; }

 private:
  void leave(Subscription* s);

  Limits limits_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::vector<Subscription*>> by_account_;
  std::size_t total_ = 0;
  bool stopping_ = false;
};

// PostgreSQL's LISTEN on a connection and thread of its own, feeding the hub with the
// changes that other instances (and this one) commit. It reconnects after losing the
// database and then republishes the current numbers of the accounts with open streams,
// since notifications sent meanwhile are gone.
class ChangeListener {
 public:
  ChangeListener(std::string url, EventHub& hub, Store& store);
  ~ChangeListener();  // stops and joins the thread
  ChangeListener(const ChangeListener&) = delete;
  ChangeListener& operator=(const ChangeListener&) = delete;

 private:
  void run();
  void republish();
  bool wait_or_stop(int ms);

  std::string url_;
  EventHub& hub_;
  Store& store_;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What the events handler hands the server for one accepted stream.
struct StreamStart {
  std::shared_ptr<EventHub::Subscription> subscription;
  std::int64_t known = 0;    // the highest number the device said it has
  std::int64_t current = 0;  // the account's number after subscribing
  int heartbeat_ms = 25000;
};

// The PostgreSQL channel of change and sign-out notifications between instances.
inline constexpr std::string_view change_channel = "tavo_changes";
// The NOTIFY payload: "<account id> <number>". Parsing refuses anything else.
std::string change_payload(const std::string& account, std::int64_t seq);
bool parse_change_payload(std::string_view text, std::string& account, std::int64_t& seq);
// The NOTIFY payload when a session was signed out: "end <token hash>" (no account id is
// "end"), so every instance ends that session's streams at once.
std::string session_end_payload(const std::string& token_hash);
bool parse_session_end_payload(std::string_view text, std::string& token_hash);

// The NOTIFY payload when the data was given a new generation (mark-restored):
// "generation <uuid>".
std::string generation_payload(const std::string& generation);
bool parse_generation_payload(std::string_view text, std::string& generation);

// One server-sent event as written on the wire.
std::string sse_event(std::string_view name, std::string_view data);

}  // namespace tavo
