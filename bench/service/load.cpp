// Load generator for tavo-sync. Each client is one thread with one keep-alive connection
// and its own account; latency is measured per sync (push plus pull), not per request.
//
//   tavo_sync_load sync    PORT CLIENTS SECONDS [EVERY_MS]   push 3 operations, then pull
//   tavo_sync_load push1   PORT CLIENTS SECONDS [EVERY_MS]   durable single-operation pushes
// Without EVERY_MS each client starts its next sync as soon as one ends (saturation); with
// it each client syncs on a fixed schedule and latency counts from the scheduled start, so
// a late answer is not hidden by the schedule slipping.
//   tavo_sync_load ceiling DB_URL SECONDS         one commit after another, straight to storage
#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto.hpp"
#include "store.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// One blocking connection and the account signed in on it, used by one thread at a time. The token
// that sign_in stores goes out with every later call. The read buffer lives as long as the
// connection because a read may take in bytes past the end of the current response. stream_ is
// built on ioc_, so ioc_ has to stay declared before it.
class Client {
 public:
  explicit Client(unsigned short port) : stream_(ioc_) {
    stream_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    stream_.socket().set_option(asio::ip::tcp::no_delay(true));
  }

  // Sends one request and blocks until the whole response is in. Any status but 200 throws with
  // the response body in the message, and so does a body that is not JSON. Version 11 is HTTP/1.1,
  // where the connection stays open between requests unless one side asks to close it. A failed
  // read or write throws too, and nothing here reconnects.
  json::value call(http::verb verb, const std::string& target, const std::string& body = {}) {
    http::request<http::string_body> req(verb, "/api" + target, 11);
    req.set(http::field::host, "127.0.0.1");
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    if (!body.empty()) {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
    }
    // Sets Content-Length from the body, so it must come after the body is assigned; without it
    // the server could not tell where a POST ends.
    req.prepare_payload();
    http::write(stream_, req);
    http::response<http::string_body> res;
    http::read(stream_, buffer_, res);
    if (res.result_int() != 200)
      throw std::runtime_error(target + ": " + std::to_string(res.result_int()) + " " + res.body());
    return json::parse(res.body());
  }

  // Gets a token without a mailbox: the reply to send-code must carry the code as devCode, and
  // at() throws when it is missing. The load run therefore needs a service that hands the code
  // back.
  void sign_in(const std::string& email) {
    auto sent =
        call(http::verb::post, "/auth/send-code", json::serialize(json::object{{"email", email}}));
    auto reply =
        call(http::verb::post, "/auth/verify",
             json::serialize(json::object{{"email", email}, {"code", sent.at("devCode")}}));
    token = std::string(reply.at("token").as_string());
  }

  std::string token;

 private:
  asio::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

std::string push_body(const std::string& client, long& counter, int ops) {
  json::array list;
  for (int i = 0; i < ops; ++i) {
    std::string id = client + "-" + std::to_string(counter++);
    list.push_back(json::object{{"id", "op-" + id},
                                {"entity", "todo"},
                                {"entityId", id},
                                {"action", "create"},
                                {"payload",
                                 {{"id", id},
                                  {"title", "bench task " + id},
                                  {"notes", ""},
                                  {"completed", false},
                                  {"categoryId", nullptr},
                                  {"priority", "none"},
                                  {"dueDate", nullptr},
                                  {"createdAt", 1700000000000},
                                  {"updatedAt", 1700000000000},
                                  {"completedAt", nullptr},
                                  {"order", counter},
                                  {"deletedAt", nullptr},
                                  {"version", 1}}}});
  }
  return json::serialize(json::object{{"operations", std::move(list)}});
}

// Takes the sample at the rank rounded down, without interpolation: for 200 samples and p 0.99,
// 0.99 * 199 = 197.01 gives index 197. nth_element reorders the caller's vector, which does no
// harm to a second call on the same samples. No samples give 0.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::size_t k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// Signs in every client one after another before any timing starts, then runs one thread per
// client until a shared deadline. Returns 1 if any sync failed, so a script can tell a clean
// measurement from a disturbed one.
int run_clients(bool sync, unsigned short port, int clients, int seconds, int every_ms) {
  // TAVO_LOAD_RUN names the accounts, so another process can follow the same ones.
  const char* named = std::getenv("TAVO_LOAD_RUN");
  // An empty variable counts as unset. The random name gives each unnamed run new accounts, so
  // earlier data does not weigh on its pulls.
  std::string run = named && *named ? named : tavo::to_hex(tavo::random_bytes(4));
  std::vector<std::unique_ptr<Client>> conns;
  for (int i = 0; i < clients; ++i) {
    conns.push_back(std::make_unique<Client>(port));
    conns.back()->sign_in("bench-" + run + "-" + std::to_string(i) + "@example.com");
  }
  std::mutex mu;
  std::vector<double> latencies;
  std::atomic<long> errors{0};
  std::atomic<bool> go{false};
  // The deadline only stops new syncs from starting. One already under way is finished and
  // counted, so the measured time can run past the requested seconds.
  auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    // Everything but i is captured by reference: i changes as the loop goes on, while the other
    // locals outlive the threads, which are joined before this function returns. conns is no
    // longer resized once the threads run, so the reference to its element stays valid.
    threads.emplace_back([&, i] {
      Client& c = *conns[static_cast<std::size_t>(i)];
      std::string name = run + "-" + std::to_string(i);
      std::vector<double> mine;
      long counter = 0;
      std::int64_t cursor = 0;
      while (!go) std::this_thread::yield();
      // Spread the scheduled clients over one interval.
      auto next = Clock::now() + std::chrono::microseconds(every_ms * 1000L * i / clients);
      while (Clock::now() < end) {
        auto start = Clock::now();
        // Timing starts at the scheduled moment, not at the wake-up. With a slot due at 200 ms and
        // the previous answer arriving at 250, sleep_until returns at once and an answer at 270 is
        // recorded as 70 ms, not 20.
        if (every_ms > 0) {
          std::this_thread::sleep_until(next);
          start = next;
          next += std::chrono::milliseconds(every_ms);
          // The slot may lie beyond the deadline that the loop condition checked before the sleep.
          if (start >= end) break;
        }
        try {
          c.call(http::verb::post, "/sync/push", push_body(name, counter, sync ? 3 : 1));
          if (sync) {
            // Pulls page by page until the service reports no more. The cursor outlives the sync,
            // so the next pull goes on from where this one ended instead of reading the account
            // from the start.
            bool more = true;
            while (more) {
              auto page = c.call(http::verb::get, "/sync/pull?cursor=" + std::to_string(cursor));
              cursor = page.at("cursor").as_int64();
              more = page.at("hasMore").as_bool();
            }
          }
        } catch (const std::exception& e) {
          // The increment yields the old value, so only the first failure among all threads is
          // printed; the rest are just counted.
          if (errors++ == 0) std::fprintf(stderr, "load: %s\n", e.what());
          // A failed sync adds no latency sample and so does not count in the rate either.
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      // Samples are merged once, at the end of each thread, so that no client waits for this lock
      // while it is measuring.
      std::lock_guard lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  auto began = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
  double rate = static_cast<double>(latencies.size()) / elapsed;
  double p50 = percentile(latencies, 0.50), p99 = percentile(latencies, 0.99);
  std::string label = sync ? "syncs (push 3 + pull)" : "durable 1-op pushes";
  label += every_ms > 0 ? ", each every " + std::to_string(every_ms) + " ms" : ", flat out";
  std::printf("%-38s %7.0f /s   p50 %6.2f ms   p99 %6.2f ms   (%zu in %.1f s, %ld errors)\n",
              label.c_str(), rate, p50, p99, latencies.size(), elapsed, errors.load());
  return errors == 0 ? 0 : 1;
}

// Measures how many separate writes the storage takes in sequence, without HTTP or concurrency in
// the way. Creating and dropping the table stay outside the measured time, and IF NOT EXISTS lets
// a run start after one that stopped before its DROP.
int run_ceiling(const std::string& url, int seconds) {
  auto store = tavo::Store::open(url, 1);
  store->write("x", [](tavo::Connection& c) {
    c.exec_script("CREATE TABLE IF NOT EXISTS bench_commits (n BIGINT NOT NULL)");
  });
  long n = 0;
  auto start = Clock::now(), end = start + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    store->write("x", [&](tavo::Connection& c) {
      c.query("INSERT INTO bench_commits (n) VALUES (?)", {std::int64_t{n}});
    });
    ++n;
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  store->write("x", [](tavo::Connection& c) { c.exec_script("DROP TABLE bench_commits"); });
  std::printf("%-38s %7.0f /s   (%ld in %.1f s, one commit after another)\n",
              "storage ceiling (durable commits)", static_cast<double>(n) / elapsed, n, elapsed);
  return 0;
}

}  // namespace

// Exit status 2 means the arguments did not fit a mode, 1 a failure, including a number that stoi
// cannot read or a sync that failed during the run. A missing EVERY_MS becomes 0, which selects
// saturation.
int main(int argc, char** argv) {
  try {
    std::string mode = argc > 1 ? argv[1] : "";
    if ((mode == "sync" || mode == "push1") && (argc == 5 || argc == 6))
      return run_clients(mode == "sync", static_cast<unsigned short>(std::stoi(argv[2])),
                         std::stoi(argv[3]), std::stoi(argv[4]),
                         argc == 6 ? std::stoi(argv[5]) : 0);
    if (mode == "ceiling" && argc == 4) return run_ceiling(argv[2], std::stoi(argv[3]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "load: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: tavo_sync_load sync|push1 PORT CLIENTS SECONDS [EVERY_MS] | ceiling DB_URL "
               "SECONDS\n");
  return 2;
}
