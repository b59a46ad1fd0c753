/*
 * Keeps counters and latency histograms in one registry for the process, renders them as
 * Prometheus text and serves that text over a small HTTP listener. The recording functions take
 * the registry's mutex for a short update, while gauges are fetched through a callback when the
 * text is asked for. One background thread runs the listener and its connections in a poll loop
 * without blocking on a single client. Starting binds the socket and launches the thread; stopping
 * clears the shared descriptor, which the loop checks after each poll, and then joins. Nothing is
 * stored, so the counts begin at zero with each process.
 */
#include "metrics.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace tavo::metrics {

namespace {

// Latency buckets in seconds, from a cached pull to a slow migration.
constexpr std::array<double, 12> buckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                            0.1,   0.25,   0.5,   1,    2.5,   10};

// Buckets are cumulative, as the text format wants them: a value raises each bucket whose bound is
// at least as large. 0.03 raises the seven from 0.05 to 10; 20 raises none and shows only in count
// and sum. It has no lock of its own and relies on the registry's.
struct Histogram {
  std::array<std::uint64_t, buckets.size()> counts{};
  std::uint64_t count = 0;
  double sum = 0;
  void observe(double v) {
    for (std::size_t i = 0; i < buckets.size(); ++i)
      if (v <= buckets[i]) ++counts[i];
    ++count;
    sum += v;
  }
};

// The mutex guards all the fields, the callback included.
struct Registry {
  std::mutex mu;
  // Labels come from fixed sets (routes, statuses, codes), so these maps stay small.
  std::map<std::pair<std::string, int>, std::uint64_t> requests;
  std::map<std::string, Histogram> latency;
  std::map<std::string, std::uint64_t> errors;
  std::map<std::string, std::uint64_t> push_results;
  std::map<std::string, std::uint64_t> vault_events;
  Histogram commits;
  std::uint64_t committed_jobs = 0;
  std::function<Gauges()> gauges;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive together.
Registry& registry() {
  static Registry r;
  return r;
}

// Nine significant digits without trailing zeros, so a bound reads "0.0025" or "10" where
// std::to_string would give "0.002500" and "10.000000".
std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// Takes labels without braces, since the bucket lines add "le" to them: route="x" gives
// {route="x",le="0.001"}, and no labels give {le="0.001"}. The counts are already cumulative and
// are written as they stand; the +Inf bucket equals the total count.
void histogram(std::string& out, const std::string& name, const std::string& labels,
               const Histogram& h) {
  std::string sep = labels.empty() ? "" : ",";
  for (std::size_t i = 0; i < buckets.size(); ++i)
    out += name + "_bucket{" + labels + sep + "le=\"" + number(buckets[i]) + "\"} " +
           std::to_string(h.counts[i]) + "\n";
  out += name + "_bucket{" + labels + sep + "le=\"+Inf\"} " + std::to_string(h.count) + "\n";
  std::string braces = labels.empty() ? "" : "{" + labels + "}";
  out += name + "_sum" + braces + " " + number(h.sum) + "\n";
  out += name + "_count" + braces + " " + std::to_string(h.count) + "\n";
}

// Goes out once per metric, ahead of its samples.
void header(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void gauge(std::string& out, const char* name, const char* help, std::int64_t v) {
  if (v < 0) return;  // not known now: left out rather than reported as zero
  header(out, name, "gauge", help);
  out += std::string(name) + " " + std::to_string(v) + "\n";
}

// The listening socket, or -1 when not serving. Setting it to -1 is also the signal that ends the
// loop.
std::atomic<int> listen_fd{-1};
// Must be joined before the process runs its static destructors: destroying a joinable std::thread
// calls std::terminate.
std::thread server_thread;

// The reply to a request head.
std::string reply_to(const std::string& head) {
  std::string status = "200 OK", type = "text/plain; version=0.0.4; charset=utf-8", body;
  // The space or '?' after the path keeps out longer paths such as "/metricsfoo".
  if (head.rfind("GET /metrics ", 0) == 0 || head.rfind("GET /metrics?", 0) == 0) {
    body = text();
  } else {
    status = "404 Not Found";
    type = "text/plain; charset=utf-8";
    body = "only GET /metrics is served here\n";
  }
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Connections served at once, and how long each may take from its accept to its last byte:
// a client that sends or reads slowly holds one of them for that long at most, and a new one
// takes the place of the oldest when all are held, so a scrape always gets through.
constexpr std::size_t max_clients = 8;
constexpr auto client_deadline = std::chrono::seconds(5);
// Tested after each read of at most 1024 bytes, so the buffer can end slightly above this, at 9215
// bytes at most.
constexpr std::size_t max_head = 8192;

// An empty out means the request is still being read; once filled, the client is only written to.
// The descriptor has no owning destructor, so whoever drops a Client closes it first.
struct Client {
  int fd = -1;
  std::chrono::steady_clock::time_point deadline;
  std::string in, out;
  std::size_t sent = 0;
};

// Reads what has arrived and writes what the peer takes; true when the connection is done.
bool serve_some(Client& c, short events) {
  if (c.out.empty() && (events & (POLLIN | POLLHUP | POLLERR))) {
    char buf[1024];
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) {
        // Nothing more has arrived for now. The client stays, and the next poll brings it back
        // here.
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        return true;
      }
      c.in.append(buf, static_cast<std::size_t>(n));
      // The end of the head is enough to answer; a body is not waited for.
      if (c.in.find("\r\n\r\n") != std::string::npos) {
        c.out = reply_to(c.in);
        break;
      }
      if (c.in.size() >= max_head) return true;
    }
  }
  // Runs in the same call that built the reply, without waiting for POLLOUT. A full socket buffer
  // returns false, and sent remembers where to go on.
  while (!c.out.empty() && c.sent < c.out.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process.
    ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) return true;
    c.sent += static_cast<std::size_t>(n);
  }
  // True once the whole reply is out, false while the request is incomplete.
  return !c.out.empty();
}

void serve_loop(int fd) {
  std::vector<Client> clients;
  for (;;) {
    // Rebuilt each round: entry 0 is the listener and client i sits at i + 1. New clients are
    // added only after the results have been used, so the two lists stay in step.
    std::vector<pollfd> fds{{fd, POLLIN, 0}};
    for (const auto& c : clients)
      fds.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
    // The 200 ms limit lets the loop notice a stop and expired deadlines even when no socket
    // stirs.
    if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) break;
    if (listen_fd.load() < 0) break;
    auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      if (serve_some(c, fds[i + 1].revents) || now >= c.deadline) {
        ::close(c.fd);
        // Only marked here; erasing inside the loop would shift the later clients away from their
        // poll entries.
        c.fd = -1;
      }
    }
    std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
    if (!(fds[0].revents & POLLIN)) continue;
    // Takes all waiting connections; the listener is non-blocking, so accept fails once none is
    // left.
    for (;;) {
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) break;
      if (clients.size() >= max_clients) {
        // All clients get the same time allowance, so the smallest deadline belongs to the one
        // accepted first.
        auto oldest = std::min_element(clients.begin(), clients.end(), [](const auto& a, const auto& b) {
          return a.deadline < b.deadline;
        });
        ::close(oldest->fd);
        clients.erase(oldest);
      }
      clients.push_back(Client{client, now + client_deadline, {}, {}, 0});
    }
  }
  for (const auto& c : clients) ::close(c.fd);
}

}  // namespace

void request(std::string_view route, int status, double seconds) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  ++r.requests[{std::string(route), status}];
  r.latency[std::string(route)].observe(seconds);
}

void error(std::string_view code) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  ++r.errors[std::string(code)];
}

void push_result(std::string_view status, std::int64_t count) {
  // A zero would create an empty series, and a negative count would wrap to a huge unsigned
  // number.
  if (count <= 0) return;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.push_results[std::string(status)] += static_cast<std::uint64_t>(count);
}

void vault_event(std::string_view event) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  ++r.vault_events[std::string(event)];
}

// Jobs are the writes one commit carried: commits of 3 and 5 give a histogram count of 2 and a
// total of 8, so dividing the two shows the average group size.
void commit(double seconds, std::size_t jobs) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.commits.observe(seconds);
  r.committed_jobs += jobs;
}

// The callback runs on whichever thread asks for the text, the metrics thread included. Replacing
// it does not wait for a call already under way on a copy, so what it refers to must outlive that
// call.
void set_gauges(std::function<Gauges()> read) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.gauges = std::move(read);
}

std::string text() {
  auto& r = registry();
  Gauges g;
  {
    std::function<Gauges()> read;
    {
      std::lock_guard lock(r.mu);
      // Copied so that the call can follow without the lock. The mutex is not recursive: a
      // callback that itself recorded a metric would otherwise deadlock.
      read = r.gauges;
    }
    // Read outside the lock: the gauges may ask the storage.
    if (read) g = read();
  }
  std::string out;
  // Held through the rendering, so the counters all show one moment; the gauges were read slightly
  // earlier.
  std::lock_guard lock(r.mu);
  header(out, "tavo_sync_requests_total", "counter", "Requests answered, by route and status.");
  for (const auto& [key, n] : r.requests)
    out += "tavo_sync_requests_total{route=\"" + key.first + "\",status=\"" +
           std::to_string(key.second) + "\"} " + std::to_string(n) + "\n";
  header(out, "tavo_sync_request_duration_seconds", "histogram",
         "Time from a request's header to its reply, by route.");
  for (const auto& [route, h] : r.latency)
    histogram(out, "tavo_sync_request_duration_seconds", "route=\"" + route + "\"", h);
  header(out, "tavo_sync_errors_total", "counter",
         "Error replies by code: refused (rate, budget, quota, size) and failed requests.");
  for (const auto& [code, n] : r.errors)
    out += "tavo_sync_errors_total{code=\"" + code + "\"} " + std::to_string(n) + "\n";
  header(out, "tavo_sync_push_operations_total", "counter",
         "Pushed operations by result: applied, duplicate, conflict, rejected.");
  for (const auto& [status, n] : r.push_results)
    out += "tavo_sync_push_operations_total{result=\"" + status + "\"} " + std::to_string(n) + "\n";
  header(out, "tavo_sync_vault_events_total", "counter",
         "Encrypted accounts' key slots: switched on, rewrapped, sealed, reset, wrapped-key "
         "downloads, pairing mailboxes opened.");
  for (const auto& [event, n] : r.vault_events)
    out += "tavo_sync_vault_events_total{event=\"" + event + "\"} " + std::to_string(n) + "\n";
  header(out, "tavo_sync_db_commit_seconds", "histogram",
         "Time of one group commit of the storage, durable on return.");
  histogram(out, "tavo_sync_db_commit_seconds", "", r.commits);
  header(out, "tavo_sync_db_committed_writes_total", "counter",
         "Writes carried by the group commits.");
  out += "tavo_sync_db_committed_writes_total " + std::to_string(r.committed_jobs) + "\n";
  gauge(out, "tavo_sync_connections_open", "Client connections open now.", g.connections);
  gauge(out, "tavo_sync_streams_open", "Change-event streams open now.", g.streams);
  gauge(out, "tavo_sync_requests_in_flight", "Requests being read or handled now.", g.in_flight);
  gauge(out, "tavo_sync_memory_budget_in_use_bytes",
        "Bytes of bodies and replies held under the memory budget now.", g.memory_in_use);
  gauge(out, "tavo_sync_memory_budget_bytes", "The memory budget (--memory-budget).",
        g.memory_budget);
  gauge(out, "tavo_sync_sessions", "Sign-in sessions stored (all instances).", g.sessions);
  gauge(out, "tavo_sync_accounts", "Accounts stored.", g.accounts);
  gauge(out, "tavo_sync_encrypted_accounts", "Accounts with end-to-end encryption on.",
        g.encrypted_accounts);
  return out;
}

// Returns the port really bound, which matters for port 0, where the system picks one. The host
// must be a numeric address, as no name lookup is made. Call stop_serving before starting again:
// assigning over a joinable thread ends the process.
std::uint16_t start_serving(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found)
    throw std::runtime_error("--metrics-listen: not an IP address: " + host);
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // SO_REUSEADDR lets a restarted service bind again while connections of the previous run are
  // still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok = fd >= 0 && ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, 16) == 0;
  ::freeaddrinfo(found);
  if (!ok) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("--metrics-listen: cannot listen on " + host + ":" + service);
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  std::uint16_t actual =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // Set before the thread starts; the loop would otherwise read -1 and end at once.
  listen_fd = fd;
  server_thread = std::thread([fd] { serve_loop(fd); });
  return actual;
}

// The exchange makes a repeated call do nothing. The join comes before the close, so the loop
// cannot poll or accept on a descriptor number that has been reused; it waits for the loop's next
// check, normally within 200 ms unless a reply is being rendered.
void stop_serving() {
  int fd = listen_fd.exchange(-1);
  if (server_thread.joinable()) server_thread.join();
  if (fd >= 0) ::close(fd);
}

}  // namespace tavo::metrics
