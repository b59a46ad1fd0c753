/*
 * Turns the command line and its environment twins into a checked Config, or into a status and a
 * message when there is nothing to run. parse_args works in passes: it collects raw flag values,
 * fills the gaps from the environment, then validates and copies into the Config, so a value meets
 * the same checks whichever source it came from. The first problem found ends the parse. The order
 * of the later checks matters, because the listen host and the final dev_codes setting decide what
 * else is required.
 */
#include "config.hpp"

#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "text.hpp"

namespace tavo {
namespace {

// Written by hand, not built from the Config: a default or limit changed in the code has to be
// changed here as well.
const char* const usage = R"(Usage: tavo-sync [options]

The Tavo sync service. Every option has an environment twin, used when the option is absent.

  --listen HOST:PORT       where to listen (TAVO_SYNC_LISTEN; default 127.0.0.1:8787;
                           port 0 picks a free port, printed at start)
  --db URL                 sqlite:PATH or postgresql://... (TAVO_SYNC_DB; default
                           sqlite: a file in the user's data folder)
  --allow-origin ORIGIN    a browser origin allowed by CORS, repeatable (TAVO_SYNC_ALLOW_ORIGIN,
                           comma-separated; default http://127.0.0.1:8780 and
                           http://localhost:8780); tavo://localhost is always allowed
  --smtp-url URL           mail relay, smtp://HOST:PORT or smtps://HOST:PORT (TAVO_SYNC_SMTP_URL);
                           TLS is required unless the relay is on loopback
  --mail-from ADDR         sender address of the code mails (TAVO_SYNC_MAIL_FROM)
  --smtp-credentials-file PATH
                           file holding the relay's user name on its first line and the
                           password on its second (TAVO_SYNC_SMTP_CREDENTIALS_FILE); or set
                           TAVO_SYNC_SMTP_USER and TAVO_SYNC_SMTP_PASSWORD
  --dev-codes              answer sign-in codes as devCode instead of mailing them; only
                           when listening on loopback (TAVO_SYNC_DEV_CODES=1)
  --max-body BYTES         largest request body (TAVO_SYNC_MAX_BODY; default 67108864)
  --rate-limit N           requests per second per client address, 0 for none
                           (TAVO_SYNC_RATE_LIMIT; default 100, bursts of 10 s pass)
  --codes-per-client N     sign-in codes one client address may ask for per 15 minutes
                           (TAVO_SYNC_CODES_PER_CLIENT; default 30, or 1000 with --dev-codes,
                           where no mail goes out and test suites sign in often)
  --threads N              request workers (TAVO_SYNC_THREADS; default 64)
  --help                   this text
  --version                the version
)";

// An unset variable and an empty one both come back as "", so an empty variable counts as absent
// throughout.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Takes digits only, with no sign or space. The cap of 19 digits rules out overflow, since
// 9999999999999999999 still fits in 64 bits. On failure `out` may hold a partial number: "12x"
// leaves 12.
bool parse_uint(const std::string& s, std::uint64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// Blank items are dropped, so "a, ,b," gives a and b.
std::vector<std::string> split_commas(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ','))
    if (!(item = trim_space(item)).empty()) out.push_back(item);
  return out;
}

// Failures carry status 2 and no Config; --help and --version carry no Config either, but status
// 0.
ParsedArgs fail(std::string message) {
  return {std::nullopt, 2, "tavo-sync: " + std::move(message)};
}

}  // namespace

// Splits at the last colon, so an IPv6 address keeps its own: "[::1]:8787" gives host "::1"
// without brackets and port 8787. Port 0 is accepted and 65536 refused. `host` and `port` may
// already be changed when it returns false.
bool split_host_port(const std::string& listen, std::string& host, std::uint16_t& port) {
  auto colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = listen.substr(0, colon);
  if (host.front() == '[') {
    if (host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  }
  std::uint64_t p = 0;
  if (!parse_uint(listen.substr(colon + 1), p) || p > 65535) return false;
  port = static_cast<std::uint16_t>(p);
  boost::system::error_code ec;
  // Nothing is resolved: "localhost" is the one name accepted, and any other host must be a
  // literal IP address.
  boost::asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  return !ec;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

// Falls back from XDG_DATA_HOME to HOME/.local/share and then to the working directory. It only
// builds the text and creates no folder.
std::string default_db_url() {
  std::string base = env("XDG_DATA_HOME");
  if (base.empty()) base = env("HOME").empty() ? "." : env("HOME") + "/.local/share";
  return "sqlite:" + base + "/tavo-sync/tavo-sync.db";
}

std::string redact_url(const std::string& url) {
  auto scheme = url.find("://");
  auto at = url.find('@');
  if (scheme == std::string::npos || at == std::string::npos) return url;
  auto colon = url.find(':', scheme + 3);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

ParsedArgs parse_args(int argc, const char* const* argv) {
  Config c;
  std::optional<std::string> listen, db, smtp_url, mail_from, cred_file, max_body, rate, codes,
      threads;
  std::vector<std::string> origins;
  bool dev = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string value;
    auto eq = a.find('=');
    bool inline_value = a.rfind("--", 0) == 0 && eq != std::string::npos;
    if (inline_value) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    }
    // Without an inline value it consumes the next argument, whatever that looks like, and moves
    // `i` past it. A repeated option overwrites the earlier value.
    auto take = [&](std::optional<std::string>& slot) -> bool {
      if (!inline_value) {
        if (i + 1 >= argc) return false;
        value = argv[++i];
      }
      slot = value;
      return true;
    };
    if (a == "--help" || a == "-h") return {std::nullopt, 0, usage};
    if (a == "--version") return {std::nullopt, 0, std::string("tavo-sync ") + TAVO_VERSION};
    if (a == "--dev-codes") {
      dev = true;
      continue;
    }
    // The name is already cut at "=", so the message never echoes the password itself.
    if (a == "--smtp-password" || a == "--smtp-user")
      return fail(
          a +
          " is not accepted: a flag value shows in the process list; use TAVO_SYNC_SMTP_USER "
          "and TAVO_SYNC_SMTP_PASSWORD or --smtp-credentials-file");
    // Fresh for each argument, which is what lets --allow-origin add up while other options keep
    // their last value.
    std::optional<std::string> origin;
    // Only the matching branch calls take. On a known option take fails with `value` still empty,
    // so "?" marks an unknown option without ambiguity.
    bool ok = a == "--listen"                  ? take(listen)
              : a == "--db"                    ? take(db)
              : a == "--allow-origin"          ? take(origin)
              : a == "--smtp-url"              ? take(smtp_url)
              : a == "--mail-from"             ? take(mail_from)
              : a == "--smtp-credentials-file" ? take(cred_file)
              : a == "--max-body"              ? take(max_body)
              : a == "--rate-limit"            ? take(rate)
              : a == "--codes-per-client"      ? take(codes)
              : a == "--threads"               ? take(threads)
                                               : (void(value = "?"), false);
    if (!ok) {
      if (value == "?") return fail("unknown option " + a + " (see --help)");
      return fail(a + " needs a value");
    }
    if (origin) origins.push_back(*origin);
  }

  // The variable counts only when the flag was not given at all.
  auto pick = [](std::optional<std::string>& flag, const char* name) {
    if (!flag && !env(name).empty()) flag = env(name);
  };
  pick(listen, "TAVO_SYNC_LISTEN");
  pick(db, "TAVO_SYNC_DB");
  pick(smtp_url, "TAVO_SYNC_SMTP_URL");
  pick(mail_from, "TAVO_SYNC_MAIL_FROM");
  pick(cred_file, "TAVO_SYNC_SMTP_CREDENTIALS_FILE");
  pick(max_body, "TAVO_SYNC_MAX_BODY");
  pick(rate, "TAVO_SYNC_RATE_LIMIT");
  pick(codes, "TAVO_SYNC_CODES_PER_CLIENT");
  pick(threads, "TAVO_SYNC_THREADS");
  // Origins from flags replace the variable's list instead of joining it, and either one replaces
  // the defaults in the Config.
  if (origins.empty() && !env("TAVO_SYNC_ALLOW_ORIGIN").empty())
    origins = split_commas(env("TAVO_SYNC_ALLOW_ORIGIN"));
  std::string dev_env = env("TAVO_SYNC_DEV_CODES");
  if (!dev && (dev_env == "1" || dev_env == "true" || dev_env == "yes")) dev = true;

  if (listen) c.listen = *listen;
  std::string host;
  std::uint16_t port = 0;
  // Runs for the default address too, because `host` is needed for the loopback check below.
  if (!split_host_port(c.listen, host, port))
    return fail("--listen wants HOST:PORT with an IP address, got " + c.listen);
  c.db = db ? *db : default_db_url();
  if (!origins.empty()) c.allow_origins = origins;
  // A browser's Origin header has no path, so an entry ending in "/" could never match. An empty
  // entry is caught by the "://" test before back() is reached.
  for (const auto& o : c.allow_origins)
    if (o == "*" || o.find("://") == std::string::npos || o.back() == '/')
      return fail("--allow-origin wants an origin such as http://127.0.0.1:8780, got " + o);
  c.dev_codes = dev;
  std::uint64_t n = 0;
  if (max_body) {
    if (!parse_uint(*max_body, n) || n < 1024)
      return fail("--max-body wants a number of bytes (at least 1024)");
    c.max_body = n;
  }
  if (rate) {
    if (!parse_uint(*rate, n) || n > 1000000)
      return fail("--rate-limit wants a whole number of requests per second");
    c.rate_limit = static_cast<double>(n);
  }
  // Has to come before the explicit option is read: --dev-codes with --codes-per-client 5 ends at
  // 5, not 1000.
  if (c.dev_codes) c.codes_per_client = 1000;
  if (codes) {
    if (!parse_uint(*codes, n) || n < 1 || n > 100000)
      return fail("--codes-per-client wants a positive number");
    c.codes_per_client = static_cast<int>(n);
  }
  if (threads) {
    if (!parse_uint(*threads, n) || n < 1 || n > 1024) return fail("--threads wants 1 to 1024");
    c.threads = static_cast<int>(n);
  }

  if (c.dev_codes && !is_loopback_host(host))
    return fail(
        "--dev-codes hands sign-in codes to whoever asks; it is refused unless --listen is a "
        "loopback address (127.0.0.1, ::1), got " +
        host);
  if (smtp_url) c.smtp_url = *smtp_url;
  if (mail_from) c.mail_from = *mail_from;
  if (!c.dev_codes) {
    if (c.smtp_url.empty() || c.mail_from.empty())
      return fail(
          "no way to deliver sign-in codes: give --smtp-url and --mail-from, or --dev-codes for "
          "local development");
  }
  // Applies with dev_codes as well: a relay may be left out there, but one that is given must be
  // well formed and come with a sender.
  if (!c.smtp_url.empty()) {
    if (c.smtp_url.rfind("smtp://", 0) != 0 && c.smtp_url.rfind("smtps://", 0) != 0)
      return fail("--smtp-url must start with smtp:// or smtps://");
    if (c.mail_from.empty() || !normalize_email(c.mail_from))
      return fail("--mail-from wants a plain e-mail address");
  }
  c.smtp_user = env("TAVO_SYNC_SMTP_USER");
  c.smtp_password = env("TAVO_SYNC_SMTP_PASSWORD");
  // Read after the variables, so the file's two lines win over them.
  if (cred_file) {
    std::ifstream in(*cred_file);
    if (!in) return fail("cannot read the SMTP credentials file " + *cred_file);
    std::getline(in, c.smtp_user);
    std::getline(in, c.smtp_password);
    // getline leaves the "\r" of a Windows line ending, which would otherwise become part of the
    // user name or password.
    for (auto* s : {&c.smtp_user, &c.smtp_password})
      if (!s->empty() && s->back() == '\r') s->pop_back();
  }
  return {c, 0, {}};
}

}  // namespace tavo
