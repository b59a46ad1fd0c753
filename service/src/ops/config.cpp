/*
 * Builds the service's configuration from the command line and the environment, driven by one
 * table of flags. parse_args first gathers raw values by flag name, then walks the table, takes
 * the command line's values or else the environment twin's, and lets each row's function check and
 * store them. The help text is printed from the same table. Checks that compare several settings
 * run last, once every value has landed, and the first error ends the parse without a
 * configuration.
 */
#include "config.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "address.hpp"
#include "proxy.hpp"
#include "rules.hpp"
#include "text.hpp"

namespace tavo {
namespace {

// An unset variable and one set to nothing both read as an empty string, so callers treat the two
// alike.
std::string env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

// Takes digits alone: a sign, a space or a unit fails. `out` may be changed even then ("12x"
// leaves 12 in it), so look at the result before using it.
bool parse_uint(const std::string& s, std::uint64_t& out) {
  // Nineteen digits reach at most 9,999,999,999,999,999,999, below 2^64 (about 1.8 * 10^19), so
  // the sum below cannot wrap.
  if (s.empty() || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// Items are trimmed and empty ones dropped: "a, ,b," gives a and b, and a lone comma gives
// nothing.
std::vector<std::string> split_commas(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ','))
    if (!(item = trim_space(item)).empty()) out.push_back(item);
  return out;
}

// Every flag once: its name, value shape, environment twin, help text and default (both
// shown by --help), and how its value lands in the configuration. `apply` returns an error
// message, or an empty string when the value is taken.
struct Flag {
  // Written with its leading dashes, as parse_args looks it up and as its map of given values is
  // keyed.
  std::string_view name;
  std::string_view value;  // empty: a switch without a value
  std::string_view env;
  std::string_view help;
  // This text sets nothing. A flag left out keeps what Config starts with, or default_db_url for
  // --db, so a changed default has to be changed here as well.
  std::string_view fallback;  // the default as --help shows it
  // On the command line a repeated single keeps its last value, a list keeps them all, and a
  // toggle refuses a value.
  enum Kind { single, list, toggle } kind = single;
  // A plain function pointer, so the lambdas in the table cannot capture anything. It runs once
  // per value, and a toggle's gets "1".
  std::string (*apply)(Config&, const std::string&);
};

// Both bounds are included. `out` is written only when the value passes, so a refused one leaves
// the field as it was.
std::string set_uint(const std::string& v, std::uint64_t min, std::uint64_t max, std::uint64_t& out,
                     std::string_view error) {
  std::uint64_t n = 0;
  if (!parse_uint(v, n) || n < min || n > max) return std::string(error);
  out = n;
  return {};
}

// Rows are applied in this order, whatever the order on the command line, so a later row can
// overwrite what an earlier one stored.
const Flag flags[] = {
    {"--listen", "HOST:PORT", "TAVO_SYNC_LISTEN",
     "where to listen; port 0 picks a free port, printed at start", "127.0.0.1:8787", Flag::single,
     [](Config& c, const std::string& v) {
       c.listen = v;
       std::string host;
       std::uint16_t port = 0;
       // Host and port are dropped here, since the split only checks the form; parse_args and main
       // split the stored text again when they need the parts.
       if (!split_host_port(v, host, port))
         return "--listen wants HOST:PORT with an IP address, got " + v;
       return std::string();
     }},
    {"--db", "URL", "TAVO_SYNC_DB", "sqlite:PATH or postgresql://...",
     "sqlite: a file in the user's data folder", Flag::single,
     [](Config& c, const std::string& v) {
       c.db = v;
       return std::string();
     }},
    {"--allow-origin", "ORIGIN", "TAVO_SYNC_ALLOW_ORIGIN",
     "a browser origin allowed by CORS, repeatable (the environment twin takes a\n"
     "comma-separated list); tavo://localhost is always allowed",
     "http://127.0.0.1:8780 and http://localhost:8780", Flag::list,
     [](Config& c, const std::string& v) {
       // An empty value fails the search for "://", so back() is not reached without a character
       // to return. A closing slash is refused because the Origin header a browser sends has none.
       if (v == "*" || v.find("://") == std::string::npos || v.back() == '/')
         return "--allow-origin wants an origin such as http://127.0.0.1:8780, got " + v;
       c.allow_origins.push_back(v);
       return std::string();
     }},
    {"--smtp-url", "URL", "TAVO_SYNC_SMTP_URL",
     "mail relay, smtp://HOST:PORT or smtps://HOST:PORT; TLS is required unless\n"
     "the relay is on loopback",
     "none", Flag::single,
     [](Config& c, const std::string& v) {
       // rfind from position 0 can match only at the very start, which makes this a prefix test.
       if (v.rfind("smtp://", 0) != 0 && v.rfind("smtps://", 0) != 0)
         return std::string("--smtp-url must start with smtp:// or smtps://");
       c.smtp_url = v;
       return std::string();
     }},
    {"--mail-from", "ADDR", "TAVO_SYNC_MAIL_FROM",
     "sender of the code mails: an address, or \"Name <address>\"", "none", Flag::single,
     [](Config& c, const std::string& v) {
       auto sender = parse_sender(v);
       if (!sender)
         return std::string("--mail-from wants an e-mail address or \"Name <address>\", got " + v);
       // What is stored is the normalized address, not the text as given. A bare address leaves
       // the name empty.
       c.mail_from = sender->address;
       c.mail_from_name = sender->name;
       return std::string();
     }},
    {"--smtp-credentials-file", "PATH", "TAVO_SYNC_SMTP_CREDENTIALS_FILE",
     "file holding the relay's user name on its first line and the password on\n"
     "its second; or set TAVO_SYNC_SMTP_USER and TAVO_SYNC_SMTP_PASSWORD",
     "none", Flag::single,
     [](Config& c, const std::string& v) {
       std::ifstream in(v);
       if (!in) return "cannot read the SMTP credentials file " + v;
       // A file with a single line leaves the password empty, and parse_args then looks for it in
       // the environment.
       std::getline(in, c.smtp_user);
       std::getline(in, c.smtp_password);
       // getline cuts at the line feed only, so a file with CRLF line ends would otherwise leave a
       // carriage return at the end of both credentials.
       for (auto* s : {&c.smtp_user, &c.smtp_password})
         if (!s->empty() && s->back() == '\r') s->pop_back();
       return std::string();
     }},
    {"--dev-codes", "", "TAVO_SYNC_DEV_CODES",
     "answer sign-in codes as devCode instead of mailing them; only when listening\n"
     "on loopback (the environment twin takes 1, true or yes)",
     "off", Flag::toggle,
     [](Config& c, const std::string&) {
       // --codes-per-client stands further down the table, so its value, when given, replaces the
       // 1000 set here.
       c.dev_codes = true;
       // No mail goes out and test suites sign in often.
       c.codes_per_client = 1000;
       return std::string();
     }},
    {"--max-body", "BYTES", "TAVO_SYNC_MAX_BODY", "largest request body (at least 1024)",
     "268435456 (256 MiB)", Flag::single,
     [](Config& c, const std::string& v) {
       // The upper bound is 1 TiB. The 64-bit type matters: a plain int 1 shifted by 40 would be
       // undefined.
       return set_uint(v, 1024, std::uint64_t{1} << 40, c.max_body,
                       "--max-body wants a number of bytes (at least 1024)");
     }},
    {"--rate-limit", "N", "TAVO_SYNC_RATE_LIMIT",
     "requests per second per client address, 0 for none; bursts of 10 s pass", "100", Flag::single,
     [](Config& c, const std::string& v) {
       std::uint64_t n = 0;
       auto e =
           set_uint(v, 0, 1000000, n, "--rate-limit wants a whole number of requests per second");
       // After an error n is still 0 and is stored, but parse_args then returns the message and
       // drops this configuration.
       c.rate_limit = static_cast<double>(n);
       return e;
     }},
    {"--no-page", "", "TAVO_SYNC_NO_PAGE",
     "serve the API alone: no page at \"/\" (the environment twin takes 1, true or yes)",
     "the page is served", Flag::toggle,
     [](Config& c, const std::string&) {
       c.page = false;
       return std::string();
     }},
    {"--page-rate-limit", "N", "TAVO_SYNC_PAGE_RATE_LIMIT",
     "page files per second per client address, 0 for none; bursts of 10 s pass;\n"
     "apart from --rate-limit, so loading the page spends nothing of the API's",
     "1000", Flag::single,
     [](Config& c, const std::string& v) {
       std::uint64_t n = 0;
       auto e = set_uint(v, 0, 1000000, n,
                         "--page-rate-limit wants a whole number of requests per second");
       c.page_rate_limit = static_cast<double>(n);
       return e;
     }},
    {"--page-connect-src", "ORIGIN", "TAVO_SYNC_PAGE_CONNECT_SRC",
     "another service the served page may connect to, such as https://tavo.example.org\n"
     "(its own origin always)",
     "none", Flag::single,
     [](Config& c, const std::string& v) {
       // The origin goes into a header: only what an origin is made of, so it cannot add a
       // directive to the policy.
       bool scheme = v.rfind("https://", 0) == 0 || v.rfind("http://", 0) == 0;
       std::string host = scheme ? v.substr(v.find("://") + 3) : "";
       // Brackets and colons are let in for IPv6 hosts and ports. A slash is not, so an origin
       // with a path or a closing slash fails, and neither are the space and the semicolon that
       // separate the parts of a policy.
       bool clean = !host.empty() && std::all_of(host.begin(), host.end(), [](char ch) {
         // isalnum is undefined for negative values, which a plain char can hold for bytes from
         // 0x80 up.
         return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' ||
                ch == ':' || ch == '[' || ch == ']';
       });
       if (!clean)
         return "--page-connect-src wants an origin such as https://tavo.example.org, got " + v;
       c.page_connect_src = v;
       return std::string();
     }},
    {"--key-downloads", "N", "TAVO_SYNC_KEY_DOWNLOADS",
     "downloads of an encrypted account's wrapped key per hour (each lets its holder guess the "
     "passphrase offline)",
     "10", Flag::single,
     [](Config& c, const std::string& v) {
       std::uint64_t n = 0;
       auto e = set_uint(v, 1, 10000, n, "--key-downloads wants a positive number");
       c.key_downloads = static_cast<int>(n);
       return e;
     }},
    {"--codes-per-client", "N", "TAVO_SYNC_CODES_PER_CLIENT",
     "sign-in codes one client address may ask for per 15 minutes", "30, or 1000 with --dev-codes",
     Flag::single,
     [](Config& c, const std::string& v) {
       std::uint64_t n = 0;
       auto e = set_uint(v, 1, 100000, n, "--codes-per-client wants a positive number");
       c.codes_per_client = static_cast<int>(n);
       return e;
     }},
    {"--threads", "N", "TAVO_SYNC_THREADS", "request workers", "64", Flag::single,
     [](Config& c, const std::string& v) {
       std::uint64_t n = 0;
       auto e = set_uint(v, 1, 1024, n, "--threads wants 1 to 1024");
       c.threads = static_cast<int>(n);
       return e;
     }},
    {"--memory-budget", "BYTES", "TAVO_SYNC_MEMORY_BUDGET",
     "bytes of request bodies (with what their parse holds) and replies handled at\n"
     "once, all clients together; over it a request answers 503 with Retry-After",
     "536870912 (512 MiB)", Flag::single,
     [](Config& c, const std::string& v) {
       // Only this value's own range is checked here. How body size, client share and total fit
       // together is checked at the end of parse_args, when all three are known.
       return set_uint(v, 1024, std::uint64_t{1} << 40, c.memory_budget,
                       "--memory-budget wants a number of bytes (at least 1024)");
     }},
    {"--memory-budget-per-client", "BYTES", "TAVO_SYNC_MEMORY_BUDGET_PER_CLIENT",
     "the share of --memory-budget one client address (IPv6: its /64) may hold",
     "268435456 (256 MiB)", Flag::single,
     [](Config& c, const std::string& v) {
       return set_uint(v, 1024, std::uint64_t{1} << 40, c.memory_budget_per_client,
                       "--memory-budget-per-client wants a number of bytes (at least 1024)");
     }},
    {"--max-connections", "N", "TAVO_SYNC_MAX_CONNECTIONS",
     "open connections in all; lowered at start to what the open-file limit allows", "4096",
     Flag::single,
     [](Config& c, const std::string& v) {
       std::uint64_t n = 0;
       auto e = set_uint(v, 1, 1000000, n, "--max-connections wants a positive number");
       c.max_connections = n;
       return e;
     }},
    {"--max-connections-per-client", "N", "TAVO_SYNC_MAX_CONNECTIONS_PER_CLIENT",
     "open connections of one client address (IPv6: its /64); a household or an\n"
     "office behind one address shares it",
     "256", Flag::single,
     [](Config& c, const std::string& v) {
       std::uint64_t n = 0;
       auto e = set_uint(v, 1, 1000000, n, "--max-connections-per-client wants a positive number");
       c.max_connections_per_client = n;
       return e;
     }},
    {"--header-timeout", "DURATION", "TAVO_SYNC_HEADER_TIMEOUT",
     "time for a request's header to arrive, and for an idle keep-alive connection\n"
     "(such as 10s or 500ms)",
     "10s", Flag::single,
     [](Config& c, const std::string& v) {
       // A bare number fails, since the unit is required, and so does zero.
       auto d = parse_duration(v);
       if (!d) return "--header-timeout wants a duration such as 10s, got " + v;
       c.header_timeout = *d;
       return std::string();
     }},
    {"--session-idle", "DURATION", "TAVO_SYNC_SESSION_IDLE",
     "a session unused this long ends (such as 90d, 12h or 30s); each use renews it", "90d",
     Flag::single,
     [](Config& c, const std::string& v) {
       auto d = parse_duration(v);
       if (!d) return "--session-idle wants a duration such as 90d, got " + v;
       c.session_idle = *d;
       return std::string();
     }},
    {"--ops-window", "DURATION", "TAVO_SYNC_OPS_WINDOW",
     "how long applied operation ids are kept, so that a device repeating a push\n"
     "whose reply it lost hears \"duplicate\"; older ones are pruned",
     "90d", Flag::single,
     [](Config& c, const std::string& v) {
       auto d = parse_duration(v);
       if (!d) return "--ops-window wants a duration such as 90d, got " + v;
       c.ops_window = *d;
       return std::string();
     }},
    {"--max-records", "N", "TAVO_SYNC_MAX_RECORDS",
     "records one account may store (tasks, categories and settings together)", "100000",
     Flag::single,
     [](Config& c, const std::string& v) {
       std::uint64_t n = 0;
       auto e = set_uint(v, 1, std::uint64_t{1} << 40, n, "--max-records wants a positive number");
       // The bound of 2^40 is far below what a signed 64-bit number holds, so the cast cannot turn
       // the value negative.
       c.max_records = static_cast<std::int64_t>(n);
       return e;
     }},
    {"--max-stored-bytes", "BYTES", "TAVO_SYNC_MAX_STORED_BYTES",
     "bytes one account may store; at most --memory-budget-per-client, since a\n"
     "snapshot of the account is held in memory",
     "268435456 (256 MiB)", Flag::single,
     [](Config& c, const std::string& v) {
       std::uint64_t n = 0;
       auto e = set_uint(v, 1024, std::uint64_t{1} << 40, n,
                         "--max-stored-bytes wants a number of bytes (at least 1024)");
       c.max_stored_bytes = static_cast<std::int64_t>(n);
       return e;
     }},
    {"--body-min-rate", "BYTES", "TAVO_SYNC_BODY_MIN_RATE",
     "bytes per second a request body must keep up, averaged over 20 s; slower\n"
     "uploads are cut",
     "1024", Flag::single,
     [](Config& c, const std::string& v) {
       return set_uint(v, 1, std::uint64_t{1} << 30, c.body_min_rate,
                       "--body-min-rate wants a number of bytes per second");
     }},
    {"--reply-min-rate", "BYTES", "TAVO_SYNC_REPLY_MIN_RATE",
     "bytes per second a client must read a reply at: a reply has 30 s plus its\n"
     "size at this rate to be written, and must not stall for 20 s",
     "32768", Flag::single,
     [](Config& c, const std::string& v) {
       // Zero is refused, unlike for the rate limits, where it means no limit: the time a reply
       // gets depends on its size at this rate.
       return set_uint(v, 1, std::uint64_t{1} << 30, c.reply_min_rate,
                       "--reply-min-rate wants a number of bytes per second");
     }},
    {"--public-name", "HOST[:PORT]", "TAVO_SYNC_PUBLIC_NAME",
     "a name requests may carry in Host besides the listen address, such as the\n"
     "proxy's tavo.example.org; repeatable (the environment twin takes a\n"
     "comma-separated list). Other names are refused (421): a web page that\n"
     "points its own name at this service cannot use it. IP addresses and\n"
     "localhost always pass",
     "none", Flag::list,
     [](Config& c, const std::string& v) {
       auto name = parse_host(v);
       if (!name || name->literal)
         return "--public-name wants a host name such as tavo.example.org or "
                "tavo.example.org:8443, got " +
                v;
       // The text is stored as given, with its port if it has one; parse_host only judges it here.
       c.public_names.push_back(v);
       return std::string();
     }},
    {"--trusted-proxy", "CIDR", "TAVO_SYNC_TRUSTED_PROXY",
     "a reverse proxy (an address or a network such as 10.0.0.0/8) whose\n"
     "X-Forwarded-For names the client that limits count; repeatable (the\n"
     "environment twin takes a comma-separated list)",
     "none", Flag::list,
     [](Config& c, const std::string& v) {
       // A throwaway object judges the value. main adds the stored text to the list that is really
       // used.
       TrustedProxies check;
       if (!check.add(v))
         return "--trusted-proxy wants an address or a network such as 10.0.0.0/8, got " + v;
       c.trusted_proxies.push_back(v);
       return std::string();
     }},
    {"--max-streams", "N", "TAVO_SYNC_MAX_STREAMS",
     "change-event streams open at once; each also holds a connection", "10000", Flag::single,
     [](Config& c, const std::string& v) {
       std::uint64_t n = 0;
       // Zero passes here, while --max-account-streams starts at 1.
       auto e = set_uint(v, 0, 1000000, n, "--max-streams wants 0 to 1000000");
       c.max_streams = static_cast<std::size_t>(n);
       return e;
     }},
    {"--max-account-streams", "N", "TAVO_SYNC_MAX_ACCOUNT_STREAMS",
     "change-event streams of one account (its devices and tabs)", "20", Flag::single,
     [](Config& c, const std::string& v) {
       std::uint64_t n = 0;
       auto e = set_uint(v, 1, 10000, n, "--max-account-streams wants 1 to 10000");
       c.max_account_streams = static_cast<std::size_t>(n);
       return e;
     }},
    {"--metrics-listen", "HOST:PORT", "TAVO_SYNC_METRICS_LISTEN",
     "serve GET /metrics (Prometheus text) there, such as 127.0.0.1:9787; keep it off the\n"
     "internet: it tells how busy the service is",
     "off", Flag::single,
     [](Config& c, const std::string& v) {
       // While this stays empty, main starts no metrics listener.
       c.metrics_listen = v;
       std::string host;
       std::uint16_t port = 0;
       if (!split_host_port(v, host, port))
         return "--metrics-listen wants HOST:PORT with an IP address, got " + v;
       return std::string();
     }},
    {"--events-heartbeat", "SECONDS", "TAVO_SYNC_EVENTS_HEARTBEAT",
     "time between heartbeats on an idle change-event stream", "25", Flag::single,
     [](Config& c, const std::string& v) {
       std::uint64_t n = 0;
       auto e = set_uint(v, 1, 300, n, "--events-heartbeat wants 1 to 300 seconds");
       // Seconds become milliseconds: 25 gives 25,000, and the largest value, 300, gives 300,000,
       // which fits an int.
       c.heartbeat_ms = static_cast<int>(n * 1000);
       return e;
     }},
};

// The name must match in full, so a shortened option is unknown. The pointer leads into the
// constant table and stays valid for the whole run.
const Flag* find_flag(std::string_view name) {
  for (const auto& f : flags)
    if (f.name == name) return &f;
  return nullptr;
}

std::string usage() {
  std::string out =
      "Usage: tavo-sync [options]\n\n"
      "The Tavo sync service. Every option has an environment twin, used when the option is "
      "absent.\n\n";
  // Help texts start after this many characters, on the option's own line or on the next.
  constexpr std::size_t column = 27;
  // Puts the padding after each line break inside a help text, so that its further lines start at
  // the same column.
  auto indent = [&](std::string_view text) {
    std::string s;
    for (char ch : text) {
      s += ch;
      if (ch == '\n') s += std::string(column, ' ');
    }
    return s;
  };
  for (const auto& f : flags) {
    std::string head = "  " + std::string(f.name);
    if (!f.value.empty()) head += " " + std::string(f.value);
    // At least one space must part the two: a head of 26 characters still fits (26 + 1 = 27), one
    // of 27 sends the help to the next line. "  --listen HOST:PORT" has 20 and gets 7 spaces.
    if (head.size() + 1 > column)
      out += head + "\n" + std::string(column, ' ');
    else
      out += head + std::string(column - head.size(), ' ');
    out += indent(f.help) + "\n" + std::string(column, ' ') + "[" + std::string(f.env) +
           "; default " + std::string(f.fallback) + "]\n";
  }
  // These two are not in the table because parse_args answers them itself. Their padding is typed
  // by hand, so it has to change along with `column`.
  out += "  --help                   this text\n";
  out += "  --version                the version";
  return out;
}

// Code 2 and no configuration: main prints the message to stderr and exits with that code.
ParsedArgs fail(std::string message) {
  return {std::nullopt, 2, "tavo-sync: " + std::move(message)};
}

}  // namespace

// XDG_DATA_HOME comes first, then .local/share under HOME, and with neither set the current
// directory, which gives sqlite:./tavo-sync/tavo-sync.db. main creates the folder when it is
// missing.
std::string default_db_url() {
  std::string base = env("XDG_DATA_HOME");
  if (base.empty()) base = env("HOME").empty() ? "." : env("HOME") + "/.local/share";
  return "sqlite:" + base + "/tavo-sync/tavo-sync.db";
}

// Works on a copy meant for display, such as main's line at start; the store is opened with the
// original.
std::string redact_url(const std::string& url) {
  std::string out = url;
  // user:password@ in the authority.
  auto scheme = out.find("://");
  if (scheme != std::string::npos) {
    // The authority ends at the first of these characters, so an @ further on, in the path or the
    // query, is not taken for the end of the credentials.
    auto end = out.find_first_of("/?#", scheme + 3);
    auto at = out.rfind('@', end == std::string::npos ? out.size() : end);
    // rfind searches back to the start of the text, so an @ found before the scheme's end has to
    // be ruled out.
    if (at != std::string::npos && at > scheme) {
      auto colon = out.find(':', scheme + 3);
      // A colon after the @ belongs to the port. With none before it there is only a user name,
      // which stays visible.
      if (colon != std::string::npos && colon < at)
        out = out.substr(0, colon + 1) + "***" + out.substr(at);
    }
  }
  // password=... as a query parameter or a conninfo keyword, in any case.
  std::string lower = out;
  // The lowered copy is for searching only, so `out` keeps its case. Bytes change one for one, so
  // an offset found in one fits the other.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (std::size_t at = lower.find("password="); at != std::string::npos;
       at = lower.find("password=", at + 1)) {
    // 9 is the length of "password=".
    std::size_t from = at + 9;
    std::size_t to = out.find_first_of("&# ", from);
    if (to == std::string::npos) to = out.size();
    out.replace(from, to - from, "***");
    // The same cut is made in both strings to keep their offsets equal. Hiding a value of 6
    // characters moves the rest by 3, and a later match found in `lower` would otherwise point to
    // the wrong place in `out`.
    lower.replace(from, to - from, "***");
  }
  return out;
}

// Takes one whole number with one unit right behind it: "90d" gives 90 * 86,400,000 =
// 7,776,000,000 ms. "10", "1.5h", "1h30m" and "10 s" all fail.
std::optional<std::chrono::milliseconds> parse_duration(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  std::uint64_t n = 0;
  // Nine digits at most keep the product in range: 999,999,999 days are about 8.6 * 10^16 ms,
  // while a signed 64-bit count reaches about 9.2 * 10^18. Zero is refused along with malformed
  // numbers.
  if (digits == 0 || digits > 9 || !parse_uint(std::string(text.substr(0, digits)), n) || n == 0)
    return std::nullopt;
  std::string_view unit = text.substr(digits);
  // The rest of the text is compared whole and in lower case only, which keeps "m" (minutes) apart
  // from "ms". 0 marks an unknown unit.
  std::uint64_t ms = unit == "ms"  ? 1
                     : unit == "s" ? 1000
                     : unit == "m" ? 60'000
                     : unit == "h" ? 3'600'000
                     : unit == "d" ? 86'400'000
                                   : 0;
  if (ms == 0) return std::nullopt;
  return std::chrono::milliseconds(n * ms);
}

// Accepts a bare address, or a name followed by the address in angle brackets. The name may stand
// in double quotes, which are removed.
std::optional<Sender> parse_sender(std::string_view raw) {
  std::string text = trim_space(raw);
  Sender s;
  std::string address = text;
  if (!text.empty() && text.back() == '>') {
    // The last < opens the address. An earlier one ends up in the name, where the character check
    // refuses it.
    auto open = text.rfind('<');
    if (open == std::string::npos) return std::nullopt;
    // The 2 stands for both brackets: in "A <b>" the size is 5 and `open` is 2, so 5 - 2 - 2 = 1
    // character is taken, from position 3.
    address = text.substr(open + 1, text.size() - open - 2);
    s.name = trim_space(text.substr(0, open));
    // A lone quote is both front and back. The size test keeps it from passing for an empty quoted
    // name, and the check below then refuses it.
    if (s.name.size() >= 2 && s.name.front() == '"' && s.name.back() == '"')
      s.name = s.name.substr(1, s.name.size() - 2);
    // The name goes into a mail header: nothing that could end it or start another.
    for (unsigned char ch : s.name)
      if (ch < 0x20 || ch == 0x7F || ch == '"' || ch == '\\' || ch == '<' || ch == '>')
        return std::nullopt;
  }
  // Both forms meet here, so an address in brackets has to pass the same test as a bare one.
  auto normal = rules::normalize_email(address);
  if (!normal) return std::nullopt;
  s.address = *normal;
  return s;
}

// A result without a configuration tells main to print the message and exit with the code, 0 for
// help and version. Arguments are handled from left to right, so --help after an unknown option is
// not reached.
ParsedArgs parse_args(int argc, const char* const* argv) {
  // Values given on the command line, by flag; the environment fills the flags left out.
  std::map<std::string_view, std::vector<std::string>> given;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::optional<std::string> value;
    // The first = splits, so a value may hold more of them, as a database URL with a query does.
    auto eq = a.find('=');
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    }
    if (a == "--help" || a == "-h") return {std::nullopt, 0, usage()};
    if (a == "--version") return {std::nullopt, 0, std::string("tavo-sync ") + TAVO_VERSION};
    // Caught before the table lookup, to explain the refusal rather than report an unknown option.
    // A value given with = has already been cut from `a`, so the message does not repeat it.
    if (a == "--smtp-password" || a == "--smtp-user")
      return fail(
          a +
          " is not accepted: a flag value shows in the process list; use TAVO_SYNC_SMTP_USER "
          "and TAVO_SYNC_SMTP_PASSWORD or --smtp-credentials-file");
    // The map is keyed by the table's own name, not by `a`: its keys are views, and `a` is gone
    // after each turn of the loop.
    const Flag* f = find_flag(a);
    if (!f) return fail("unknown option " + a + " (see --help)");
    if (f->kind == Flag::toggle) {
      if (value) return fail(a + " takes no value");
      given[f->name] = {"1"};
      continue;
    }
    if (!value) {
      if (i + 1 >= argc) return fail(a + " needs a value");
      // The next argument is the value whatever it looks like, even with leading dashes; the
      // increment keeps it from being read as an option.
      value = argv[++i];
    }
    auto& slot = given[f->name];
    // The last one wins: --threads 8 --threads 16 leaves 16. Without the clear, both would be
    // applied in turn.
    if (f->kind == Flag::single) slot.clear();
    slot.push_back(*value);
  }

  Config c;
  // Set before the rows run, so that --db or its twin can replace it.
  c.db = default_db_url();
  for (const auto& f : flags) {
    std::vector<std::string> values;
    // A flag on the command line shuts out its twin entirely; the two are not merged, even for a
    // list.
    if (auto it = given.find(f.name); it != given.end()) {
      values = it->second;
    } else if (std::string e = env(f.env); !e.empty()) {
      if (f.kind == Flag::list)
        values = split_commas(e);
      else if (f.kind == Flag::toggle) {
        // Other text, such as 0 or no, leaves `values` empty and the switch untouched.
        if (e == "1" || e == "true" || e == "yes") values = {"1"};
      } else
        values = {e};
    }
    // Keeps the default. A list twin holding nothing but commas and spaces ends here too, before
    // the default list is cleared.
    if (values.empty()) continue;
    // Given values replace the default list rather than add to it.
    if (f.name == "--allow-origin") c.allow_origins.clear();
    for (const auto& v : values)
      if (std::string error = f.apply(c, v); !error.empty()) return fail(error);
  }
  // The credentials file wins over the environment, for the user name and the password separately:
  // a file with only a name can be completed by TAVO_SYNC_SMTP_PASSWORD.
  c.smtp_user = c.smtp_user.empty() ? env("TAVO_SYNC_SMTP_USER") : c.smtp_user;
  c.smtp_password = c.smtp_password.empty() ? env("TAVO_SYNC_SMTP_PASSWORD") : c.smtp_password;

  std::string host;
  std::uint16_t port = 0;
  // A given --listen has already passed this split in its row, so the result is not looked at
  // again.
  split_host_port(c.listen, host, port);
  // This has to wait until all rows have run, since --listen and --dev-codes may come from
  // different sources and only together decide the case.
  if (c.dev_codes && !is_loopback_host(host))
    return fail(
        "--dev-codes hands sign-in codes to whoever asks; it is refused unless --listen is a "
        "loopback address (127.0.0.1, ::1), got " +
        host);
  if (!c.dev_codes && (c.smtp_url.empty() || c.mail_from.empty()))
    return fail(
        "no way to deliver sign-in codes: give --smtp-url and --mail-from, or --dev-codes for "
        "local development");
  // With the defaults --help shows, 256 MiB <= 256 MiB <= 512 MiB passes. Raising --max-body alone
  // to 1 GiB fails until both budgets are raised as well.
  if (c.memory_budget_per_client < c.max_body || c.memory_budget < c.memory_budget_per_client)
    return fail(
        "the memory budgets must hold the largest body: --max-body <= "
        "--memory-budget-per-client <= --memory-budget");
  // Lowering --memory-budget-per-client below the stored limit fails here until that limit is
  // lowered too. The cast makes both sides unsigned; the row lets in nothing below 1024.
  if (static_cast<std::uint64_t>(c.max_stored_bytes) > c.memory_budget_per_client)
    return fail(
        "--max-stored-bytes must not exceed --memory-budget-per-client: an account's snapshot "
        "must fit in the budget");
  // Only --dev-codes gets this far without a sender, since the check above asks for both settings
  // otherwise.
  if (!c.smtp_url.empty() && c.mail_from.empty())
    return fail("--smtp-url needs --mail-from, the sender of the code mails");
  return {c, 0, {}};
}

}  // namespace tavo
