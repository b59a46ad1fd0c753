#pragma once
// Figures an operator watches, in the Prometheus text format, on a listen address of their own
// (--metrics-listen; off unless given). Counters and histograms are kept here as requests pass;
// gauges are read from their owners when a scrape asks.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tavo::metrics {

// One answered request: `route` is a known route's path or "other" (never the client's text).
void request(std::string_view route, int status, double seconds);
// An error reply, by its code (RATE_LIMITED, BUSY, ...): the refused and failed requests.
void error(std::string_view code);
// Push results by status ("applied", "duplicate", "conflict", "rejected").
void push_result(std::string_view status, std::int64_t count = 1);
// An encrypted account's key slot: "switched_on", "rewrapped", "sealed", "reset",
// "key_download", "pairing". Never anything of the keys themselves.
void vault_event(std::string_view event);
// One group commit of the storage and how many writes it carried.
void commit(double seconds, std::size_t jobs);

struct Gauges {
  std::int64_t connections = 0;
  std::int64_t streams = 0;
  std::int64_t in_flight = 0;
  std::int64_t memory_in_use = 0;
  std::int64_t memory_budget = 0;
  std::int64_t sessions = -1;  // -1: the storage did not answer
  std::int64_t accounts = -1;
  std::int64_t encrypted_accounts = -1;
};
// The current gauges; set by the server while it serves.
void set_gauges(std::function<Gauges()> read);

// The whole exposition, as GET /metrics answers it.
std::string text();

// Serves GET /metrics on `host:port` (port 0: any) on a thread of its own, a few connections at
// a time, each within a deadline of a few seconds, until stop_serving. Returns the bound port. Throws when it cannot listen.
std::uint16_t start_serving(const std::string& host, std::uint16_t port);
void stop_serving();

}  // namespace tavo::metrics
