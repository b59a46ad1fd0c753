// Load generator for tavo-sync. Each client is one thread with one keep-alive connection
// and its own account; latency is measured per sync (push plus pull), not per request.
//
//   tavo_sync_load sync    PORT CLIENTS SECONDS [EVERY_MS]   push 3 operations, then pull
//   tavo_sync_load push1   PORT CLIENTS SECONDS [EVERY_MS]   durable single-operation pushes
// Without EVERY_MS each client starts its next sync as soon as one ends (saturation); with
// it each client syncs on a fixed schedule and latency counts from the scheduled start, so
// a late answer is not hidden by the schedule slipping.
//   tavo_sync_load ceiling DB_URL SECONDS         one commit after another, straight to storage
//   tavo_sync_load table   PORT PID RECORDS       one account of RECORDS tasks: full pulls,
//                                                 snapshots, push 3 + pull, resident memory
//   tavo_sync_load fill    DB_URL ACCOUNTS RECORDS  other accounts' tasks, by direct SQL
// With TAVO_LOAD_PID set, sync and push1 also print the service's CPU time (user + system) and
// context switches (all its threads) per sync and per request.
#include <unistd.h>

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
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto.hpp"
#include "db.hpp"
#include "store.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

class Client {
 public:
  explicit Client(unsigned short port) : stream_(ioc_) {
    stream_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    stream_.socket().set_option(asio::ip::tcp::no_delay(true));
  }

  json::value call(http::verb verb, const std::string& target, const std::string& body = {}) {
    return json::parse(raw(verb, target, body));
  }

  // The reply's body as it came: the big replies are not parsed, so the figures are the
  // service's.
  std::string raw(http::verb verb, const std::string& target, const std::string& body = {}) {
    ++requests;
    http::request<http::string_body> req(verb, "/api" + target, 11);
    req.set(http::field::host, "127.0.0.1");
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    if (!body.empty()) {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
    }
    req.prepare_payload();
    http::write(stream_, req);
    // A snapshot of a large account is far above the parser's default limit of 8 MB.
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    http::read(stream_, buffer_, parser);
    auto& res = parser.get();
    if (res.result_int() != 200)
      throw std::runtime_error(target + ": " + std::to_string(res.result_int()) + " " +
                               res.body().substr(0, 200));
    return std::move(res.body());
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
  long requests = 0;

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

// What the service has used so far: CPU time of the whole process (its ended threads included)
// and the context switches of its threads (one that ended takes its count along).
struct Usage {
  double cpu_ms = 0;
  long switches = 0;
  long threads = 0;
};

Usage service_usage(long pid) {
  Usage u;
  if (pid <= 0) return u;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() > 12)  // utime and stime are fields 14 and 15; the state is field 3
    u.cpu_ms = (std::stod(fields[11]) + std::stod(fields[12])) * 1000.0 /
               static_cast<double>(sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    ++u.threads;
    for (std::string l; std::getline(status, l);)
      if (l.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          l.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        u.switches += std::stol(l.substr(l.find(':') + 1));
  }
  return u;
}

long service_pid() {
  const char* pid = std::getenv("TAVO_LOAD_PID");
  return pid && *pid ? std::stol(pid) : 0;
}

// VmRSS or VmHWM of the service, in MiB.
double resident_mib(long pid, const std::string& field = "VmRSS") {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(status, l);)
    if (l.rfind(field + ":", 0) == 0) return std::stod(l.substr(field.size() + 1)) / 1024.0;
  return 0;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int run_clients(bool sync, unsigned short port, int clients, int seconds, int every_ms) {
  // TAVO_LOAD_RUN names the accounts, so another process can follow the same ones.
  const char* named = std::getenv("TAVO_LOAD_RUN");
  std::string run = named && *named ? named : tavo::to_hex(tavo::random_bytes(4));
  // TAVO_LOAD_RUNS: measure that many times on the same connections and print the medians,
  // since the figures of a shared machine swing from one run to the next.
  const char* runs_env = std::getenv("TAVO_LOAD_RUNS");
  int runs = runs_env && *runs_env ? std::max(1, std::atoi(runs_env)) : 1;
  long pid = service_pid();
  std::vector<std::unique_ptr<Client>> conns;
  for (int i = 0; i < clients; ++i) {
    conns.push_back(std::make_unique<Client>(port));
    conns.back()->sign_in("bench-" + run + "-" + std::to_string(i) + "@example.com");
  }
  std::vector<long> counters(static_cast<std::size_t>(clients));
  std::vector<std::int64_t> cursors(static_cast<std::size_t>(clients));
  std::vector<double> rates, p50s, p99s, cpus, switches_per_request;
  std::size_t last_count = 0;
  double last_elapsed = 0;
  long threads = 0;
  std::atomic<long> errors{0};
  for (int round = 0; round < runs; ++round) {
    std::mutex mu;
    std::vector<double> latencies;
    std::atomic<bool> go{false};
    long requests_before = 0;
    for (auto& c : conns) requests_before += c->requests;
    auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> threads_of_clients;
    for (int i = 0; i < clients; ++i) {
      threads_of_clients.emplace_back([&, i] {
        Client& c = *conns[static_cast<std::size_t>(i)];
        std::string name = run + "-" + std::to_string(i);
        std::vector<double> mine;
        long& counter = counters[static_cast<std::size_t>(i)];
        std::int64_t& cursor = cursors[static_cast<std::size_t>(i)];
        while (!go) std::this_thread::yield();
        // Spread the scheduled clients over one interval.
        auto next = Clock::now() + std::chrono::microseconds(every_ms * 1000L * i / clients);
        while (Clock::now() < end) {
          auto start = Clock::now();
          if (every_ms > 0) {
            std::this_thread::sleep_until(next);
            start = next;
            next += std::chrono::milliseconds(every_ms);
            if (start >= end) break;
          }
          try {
            c.call(http::verb::post, "/sync/push", push_body(name, counter, sync ? 3 : 1));
            if (sync) {
              bool more = true;
              while (more) {
                auto page = c.call(http::verb::get, "/sync/pull?cursor=" + std::to_string(cursor));
                cursor = page.at("cursor").as_int64();
                more = page.at("hasMore").as_bool();
              }
            }
          } catch (const std::exception& e) {
            if (errors++ == 0) std::fprintf(stderr, "load: %s\n", e.what());
            continue;
          }
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        std::lock_guard lock(mu);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
      });
    }
    Usage before = service_usage(pid);
    auto began = Clock::now();
    go = true;
    for (auto& t : threads_of_clients) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
    Usage after = service_usage(pid);
    long requests = -requests_before;
    for (auto& c : conns) requests += c->requests;
    double n = static_cast<double>(latencies.size());
    rates.push_back(n / elapsed);
    p50s.push_back(percentile(latencies, 0.50));
    p99s.push_back(percentile(latencies, 0.99));
    if (n > 0) cpus.push_back((after.cpu_ms - before.cpu_ms) / n);
    if (requests > 0)
      switches_per_request.push_back(static_cast<double>(after.switches - before.switches) /
                                     static_cast<double>(requests));
    threads = after.threads;
    last_count = latencies.size();
    last_elapsed = elapsed;
  }
  std::string label = sync ? "syncs (push 3 + pull)" : "durable 1-op pushes";
  label += every_ms > 0 ? ", each every " + std::to_string(every_ms) + " ms" : ", flat out";
  label += ", " + std::to_string(clients) + (clients == 1 ? " client" : " clients");
  std::printf("%-42s %7.0f /s   p50 %6.2f ms   p99 %6.2f ms   (%zu in %.1f s%s, %ld errors)\n",
              label.c_str(), median(rates), median(p50s), median(p99s), last_count, last_elapsed,
              runs > 1 ? (", medians of " + std::to_string(runs)).c_str() : "", errors.load());
  if (pid > 0)
    std::printf("%-42s %7.3f ms CPU per %s, %5.1f context switches per request (%ld threads)\n",
                "  service", median(cpus), sync ? "sync" : "push", median(switches_per_request),
                threads);
  return errors == 0 ? 0 : 1;
}

// The cursor and hasMore of a pull reply, read from its end (they follow the changes).
std::pair<std::int64_t, bool> page_end(const std::string& body) {
  auto at = body.rfind("\"cursor\":");
  auto more = body.rfind("\"hasMore\":");
  if (at == std::string::npos || more == std::string::npos)
    throw std::runtime_error("a pull reply without cursor or hasMore");
  return {std::stoll(body.substr(at + 9)), body.compare(more + 10, 4, "true") == 0};
}

// One account of `records` tasks, pushed 1,000 at a time; then each figure is the median of
// five: a full pull from cursor 0 (pages of 500, then of 1,000), a snapshot, a sync of three
// new operations. Resident memory after the first snapshot and after `snapshots` in all.
int run_table(unsigned short port, long pid, long records, int snapshots) {
  Client c(port);
  std::string name = tavo::to_hex(tavo::random_bytes(4));
  c.sign_in("table-" + name + "@example.com");
  long counter = 0;
  for (long done = 0; done < records; done += 1000)
    c.raw(http::verb::post, "/sync/push",
          push_body(name, counter, static_cast<int>(std::min(1000L, records - done))));
  auto ms_since = [](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  std::size_t snapshot_bytes = 0;
  auto snapshot = [&] {
    auto t = Clock::now();
    snapshot_bytes = c.raw(http::verb::get, "/todos").size();
    return ms_since(t);
  };
  int taken = 0;
  std::vector<double> snap_ms{snapshot()};
  ++taken;
  double after_one = resident_mib(pid);
  std::int64_t cursor = 0;
  long pages = 0;
  std::size_t pulled = 0;
  auto full_pull = [&](int limit) {
    auto t = Clock::now();
    cursor = 0;
    pages = 0;
    pulled = 0;
    for (bool more = true; more;) {
      std::string body = c.raw(http::verb::get, "/sync/pull?cursor=" + std::to_string(cursor) +
                                                    "&limit=" + std::to_string(limit));
      ++pages;
      pulled += body.size();
      std::tie(cursor, more) = page_end(body);
    }
    return ms_since(t);
  };
  std::vector<double> pull1000, pull500;
  for (int i = 0; i < 5; ++i) pull1000.push_back(full_pull(1000));
  for (int i = 0; i < 5; ++i) pull500.push_back(full_pull(500));
  for (int i = 0; i < 4; ++i, ++taken) snap_ms.push_back(snapshot());
  std::vector<double> syncs;
  for (int i = 0; i < 5; ++i) {
    auto t = Clock::now();
    c.raw(http::verb::post, "/sync/push", push_body(name, counter, 3));
    for (bool more = true; more;)
      std::tie(cursor, more) =
          page_end(c.raw(http::verb::get, "/sync/pull?cursor=" + std::to_string(cursor)));
    syncs.push_back(ms_since(t));
  }
  for (; taken < snapshots; ++taken) snapshot();
  std::printf(
      "%7ld records: pull from 0 %8.1f ms (500s: %ld pages, %.1f MB), %8.1f ms (1000s)   "
      "snapshot %7.1f ms (%.1f MB)   push 3 + pull %6.2f ms   resident %5.0f MiB after 1 "
      "snapshot, %5.0f after %d (peak %.0f)\n",
      records, median(pull500), pages, static_cast<double>(pulled) / 1e6, median(pull1000),
      median(snap_ms), static_cast<double>(snapshot_bytes) / 1e6, median(syncs), after_one,
      resident_mib(pid), snapshots, resident_mib(pid, "VmHWM"));
  return 0;
}

// Other accounts' tasks straight into the database, as the service would store them: a
// database of many accounts in seconds instead of hours of pushes. The records are written
// interleaved (every account's first, then every account's second...), as many devices
// syncing at once would write them.
// The schema is the service's, made by the build under test when it first opened the
// database: the fill leaves it as it is.
int run_fill(const std::string& url, long accounts, long records) {
  auto conn =
      url.rfind("sqlite:", 0) == 0 ? tavo::open_sqlite(url.substr(7)) : tavo::open_postgres(url);
  const std::string a = std::to_string(accounts), r = std::to_string(records);
  auto started = Clock::now();
  conn->begin_write();
  [&](tavo::Connection& c) {
    c.exec_script("WITH RECURSIVE a(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM a WHERE i < " + a +
                  ") INSERT INTO accounts (id, email, created_at, seq, record_count, stored_bytes) "
                  "SELECT 'fill-' || i, 'fill-' || i || '@example.com', 1700000000000, " +
                  r + ", " + r + ", 0 FROM a");
    c.exec_script(
        "WITH RECURSIVE a(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM a WHERE i < " + a +
        "), r(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM r WHERE j < " + r +
        ") INSERT INTO records (account_id, entity, entity_id, body, version, updated_at, seq, "
        "live) SELECT 'fill-' || i, 'todo', 'f' || i || '-' || j, '{\"id\":\"f' || i || '-' || j "
        "|| '\",\"title\":\"filler task ' || j || '\",\"notes\":\"\",\"completed\":false,"
        "\"categoryId\":null,\"priority\":\"none\",\"dueDate\":null,\"createdAt\":1700000000000,"
        "\"updatedAt\":1700000000000,\"completedAt\":null,\"order\":' || j || ',\"deletedAt\":"
        "null,\"version\":1}', 1, 1700000000000, j, 1 FROM r CROSS JOIN a");
    c.exec_script(
        "UPDATE accounts SET stored_bytes = (SELECT SUM(octet_length(body)) FROM records WHERE "
        "records.account_id = accounts.id) WHERE id LIKE 'fill-%'");
    // A database in service has its planner statistics (PostgreSQL's autovacuum keeps them).
    c.commit();
    if (c.engine() == "postgresql") c.exec_script("ANALYZE");
  }(*conn);
  std::printf("%-42s %ld accounts of %ld records in %.1f s\n", "  filled", accounts, records,
              std::chrono::duration<double>(Clock::now() - started).count());
  return 0;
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

int main(int argc, char** argv) {
  try {
    std::string mode = argc > 1 ? argv[1] : "";
    if ((mode == "sync" || mode == "push1") && (argc == 5 || argc == 6))
      return run_clients(mode == "sync", static_cast<unsigned short>(std::stoi(argv[2])),
                         std::stoi(argv[3]), std::stoi(argv[4]),
                         argc == 6 ? std::stoi(argv[5]) : 0);
    if (mode == "ceiling" && argc == 4) return run_ceiling(argv[2], std::stoi(argv[3]));
    if (mode == "table" && (argc == 5 || argc == 6))
      return run_table(static_cast<unsigned short>(std::stoi(argv[2])), std::stol(argv[3]),
                       std::stol(argv[4]), argc == 6 ? std::stoi(argv[5]) : 30);
    if (mode == "fill" && argc == 5)
      return run_fill(argv[2], std::stol(argv[3]), std::stol(argv[4]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "load: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: tavo_sync_load sync|push1 PORT CLIENTS SECONDS [EVERY_MS] | ceiling DB_URL "
               "SECONDS | table PORT PID RECORDS [SNAPSHOTS] | fill DB_URL ACCOUNTS RECORDS\n");
  return 2;
}
