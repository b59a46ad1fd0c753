#pragma once
// Command-line flags and their environment twins, from one table in config.cpp.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {

struct Config {
  std::string listen = "127.0.0.1:8787";
  // Names besides the listen address that requests may carry in Host ("HOST" or
  // "HOST:PORT"): the proxy's public name. IP literals and localhost always pass.
  std::vector<std::string> public_names;
  std::string db;  // empty: a file in the user's data folder
  std::vector<std::string> allow_origins = {"http://127.0.0.1:8780", "http://localhost:8780"};
  std::string smtp_url;
  std::string mail_from;       // the sender's address
  std::string mail_from_name;  // the sender's display name, may be empty
  std::string smtp_user;       // from the environment or the credentials file only
  std::string smtp_password;   // likewise
  bool dev_codes = false;
  std::uint64_t max_body = 64ull * 1024 * 1024;
  // Requests per second per client address (0: no limit); bursts of ten seconds pass.
  double rate_limit = 100;
  // The page served at "/" beside the API; off for API-only deployments.
  bool page = true;
  // Page files per second per client address, a budget apart from the API's.
  double page_rate_limit = 1000;
  // An origin the page may connect to besides its own (another service); empty: none.
  std::string page_connect_src;
  // Sign-in codes sent per client address within the send window.
  int codes_per_client = 30;
  int key_downloads = 10;  // per encrypted account per hour
  int threads = 64;        // request workers; they wait on storage, so more than the cores
  // Bytes of request bodies with what their parse holds, and of replies, being read or
  // handled at once. A push's parse holds 1.5 to 3 times its text: one client's share holds a
  // push of the largest body, and the total stays well under 1 GiB.
  std::uint64_t memory_budget = 512ull * 1024 * 1024;
  std::uint64_t memory_budget_per_client = 256ull * 1024 * 1024;
  std::chrono::milliseconds header_timeout{10'000};
  std::uint64_t body_min_rate = 1024;  // bytes per second, averaged over 20 s
  // Bytes per second a reply must be read at, over its whole length: a slow reader cannot
  // hold a large reply's memory for long.
  std::uint64_t reply_min_rate = 32 * 1024;
  // Reverse proxies (CIDR) whose X-Forwarded-For is believed.
  std::vector<std::string> trusted_proxies;
  std::size_t max_connections = 4096;
  std::size_t max_connections_per_client = 256;
  // A session ends after this long unused; each use renews it.
  std::chrono::milliseconds session_idle{90ll * 86'400'000};
  // How long applied operation ids are kept to answer a repeated push with "duplicate".
  std::chrono::milliseconds ops_window{90ll * 86'400'000};
  std::int64_t max_records = 100'000;                  // per account, settings included
  std::int64_t max_stored_bytes = 64ll * 1024 * 1024;  // per account
  // Change-event streams: at most this many open at once, and per account.
  std::size_t max_streams = 10000;
  std::size_t max_account_streams = 20;
  int heartbeat_ms = 25000;
  // Where GET /metrics is served (Prometheus text format); empty: not served.
  std::string metrics_listen;
  // How often every instance rereads the data's generation and the stamp of ended sessions,
  // which other instances and the operator's commands change. Not a flag: zero (no rereading,
  // so no storage work off the requests' path) is for tests that count every storage call.
  std::chrono::milliseconds meta_recheck{1000};
};

struct ParsedArgs {
  std::optional<Config> config;  // nullopt: exit with `exit_code` after printing `message`
  int exit_code = 0;
  std::string message;
};

// Reads flags first, then the environment for what the flags left unset. Never throws.
ParsedArgs parse_args(int argc, const char* const* argv);

// "Name <address>", "\"Name\" <address>" or a bare address.
struct Sender {
  std::string name;
  std::string address;
};
std::optional<Sender> parse_sender(std::string_view raw);

// "90d", "12h", "30m", "10s" or "500ms"; nullopt when malformed or zero.
std::optional<std::chrono::milliseconds> parse_duration(std::string_view text);

std::string default_db_url();
// A database URL with any password replaced, fit for a log line.
std::string redact_url(const std::string& url);

}  // namespace tavo
