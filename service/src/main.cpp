// tavo-sync: reads its configuration, opens the storage, serves until SIGTERM; or runs one of
// the operator's commands (admin.hpp).
#include <curl/curl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "address.hpp"
#include "admin.hpp"
#include "config.hpp"
#include "events.hpp"
#include "housekeeping.hpp"
#include "mailer.hpp"
#include "metrics.hpp"
#include "server.hpp"
#include "service.hpp"
#include "store.hpp"

namespace {

// One allocator policy for the whole process, set before any thread starts. The C library
// gives each thread that meets contention a pool (arena) of its own, up to eight per core, and
// memory freed into one pool serves only that pool's threads, so the resident size after large
// replies grew with the threads that ever built one (1.9 GB after 30 snapshots of 100,000
// records). Measured with 100,000 records, resident after one snapshot and after thirty: the
// default 88 and 130 MiB; two pools 24 and 25 MiB but a third more CPU per sync (their locks);
// four 32 and 32 MiB at about the default's CPU; eight 38 and 41 MiB. Allocations from 1 MiB up
// come straight from the kernel and go back to it when freed, instead of the threshold rising
// with each large reply and such buffers staying in the pools. MALLOC_ARENA_MAX and
// MALLOC_MMAP_THRESHOLD_, when the operator sets them, are kept.
void set_allocator_policy() {
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 4);
  if (!std::getenv("MALLOC_MMAP_THRESHOLD_")) mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavo;
  set_allocator_policy();
  if (argc > 1 && is_admin_command(argv[1])) return run_admin_command(argc, argv);
  ParsedArgs args = parse_args(argc, argv);
  if (!args.config) {
    std::fprintf(args.exit_code == 0 ? stdout : stderr, "%s\n", args.message.c_str());
    return args.exit_code;
  }
  Config config = *args.config;
  // Files the service creates (the SQLite database, its journal) are for its own user only.
  ::umask(077);
  std::string host;
  std::uint16_t port = 0;
  split_host_port(config.listen, host, port);

  try {
    if (config.db.rfind("sqlite:", 0) == 0) {
      std::filesystem::path file(config.db.substr(7));
      if (file.has_parent_path() && !std::filesystem::exists(file.parent_path())) {
        std::filesystem::create_directories(file.parent_path());
        ::chmod(file.parent_path().c_str(), 0700);
      }
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Connections wait on the pool rather than outnumber what the database allows.
    auto store = Store::open(config.db, 16);
    std::unique_ptr<Mailer> mailer;
    if (!config.dev_codes)
      mailer =
          std::make_unique<SmtpMailer>(config.smtp_url, config.mail_from, config.mail_from_name,
                                       config.smtp_user, config.smtp_password);
    // Each open change stream holds a socket: allow as many descriptors as the system lets us.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
      files.rlim_cur = files.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
    EventHub events({config.max_account_streams, config.max_streams});
    std::unique_ptr<ChangeListener> listener;
    if (store->engine() == "postgresql")
      listener = std::make_unique<ChangeListener>(config.db, events, *store);
    Service service(config, *store, mailer.get(), {}, &events);
    Housekeeping housekeeping(service);
    ServerOptions options;
    options.host = host;
    options.port = port;
    options.max_body = config.max_body;
    options.workers = config.threads;
    options.header_timeout = config.header_timeout;
    options.body_min_rate = config.body_min_rate;
    options.reply_min_rate = config.reply_min_rate;
    for (const auto& cidr : config.trusted_proxies) options.trusted_proxies.add(cidr);
    options.max_connections = config.max_connections;
    options.max_connections_per_client = config.max_connections_per_client;
    options.on_drain = [&] {
      events.stop();
      housekeeping.stop();
    };
    std::string metrics_note;
    if (!config.metrics_listen.empty()) {
      std::string metrics_host;
      std::uint16_t metrics_port = 0;
      split_host_port(config.metrics_listen, metrics_host, metrics_port);
      metrics_port = metrics::start_serving(metrics_host, metrics_port);
      bool v6 = metrics_host.find(':') != std::string::npos;
      metrics_note = ", metrics on " + (v6 ? "[" + metrics_host + "]" : metrics_host) + ":" +
                     std::to_string(metrics_port);
      if (!is_loopback_host(metrics_host))
        std::fprintf(stderr,
                     "tavo-sync: warning: --metrics-listen %s is reachable from other machines; "
                     "the figures carry no secrets but tell how the service is used: keep it on "
                     "loopback or a private network, behind a firewall\n",
                     config.metrics_listen.c_str());
    }
    struct StopMetrics {
      ~StopMetrics() { metrics::stop_serving(); }
    } stop_metrics;
    serve(service, options, [&](std::uint16_t bound) {
      std::fprintf(stderr, "tavo-sync %s listening on %s:%u (storage %s%s%s%s)\n", TAVO_VERSION,
                   host.find(':') != std::string::npos ? ("[" + host + "]").c_str() : host.c_str(),
                   bound, redact_url(config.db).c_str(),
                   config.dev_codes ? ", development codes" : "", metrics_note.c_str(),
                   config.page ? ", the page at /" : ", API only");
    });
    std::fprintf(stderr, "tavo-sync stopped\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavo-sync: %s\n", e.what());
    return 1;
  }
  return 0;
}
