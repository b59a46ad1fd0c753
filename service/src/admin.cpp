#include "admin.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "accounts.hpp"
#include "config.hpp"
#include "crypto.hpp"
#include "db.hpp"
#include "rules.hpp"
#include "store.hpp"

namespace tavo {

namespace json = boost::json;

namespace {

const char* const usage_text =
    "usage: tavo-sync accounts list [--json]\n"
    "       tavo-sync accounts show ADDRESS [--json]\n"
    "       tavo-sync accounts end-sessions ADDRESS [--json]\n"
    "       tavo-sync accounts delete ADDRESS [--yes] [--json]\n"
    "       tavo-sync backup FILE [--json]\n"
    "       tavo-sync mark-restored [--json]   (after restoring a backup)\n"
    "Each works on the database of --db URL, else TAVO_SYNC_DB, else the service's default,\n"
    "and is safe while the service runs.";

// The command line after parsing. words[0] is the command, followed by its subcommand and address
// or by its file; each command checks the count itself.
struct Command {
  std::vector<std::string> words;  // without the options
  std::string db;
  bool json = false;
  bool yes = false;
};

// Not derived from std::exception, so the dispatcher can tell a mistyped command, which gets the
// usage text and status 2, from a failure, which gets status 1.
struct UsageError {
  std::string message;
};

// Options may stand anywhere among the words, and the last --db wins. A --db at the very end has
// no value to take and is reported as an unknown option.
Command parse(int argc, const char* const* argv) {
  Command cmd;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--json") {
      cmd.json = true;
    } else if (a == "--yes") {
      cmd.yes = true;
    } else if (a == "--db" && i + 1 < argc) {
      cmd.db = argv[++i];
    } else if (a.rfind("--db=", 0) == 0) {
      cmd.db = a.substr(5);
    } else if (a.rfind("--", 0) == 0) {
      throw UsageError{"unknown option " + a};
    } else {
      cmd.words.push_back(a);
    }
  }
  // The order is the option, then the environment, then the default. An empty "--db=" or an empty
  // variable counts as not given.
  if (cmd.db.empty()) {
    const char* e = std::getenv("TAVO_SYNC_DB");
    cmd.db = e && *e ? e : default_db_url();
  }
  return cmd;
}

// Takes milliseconds since the epoch and prints UTC to the minute. Missing, zero and negative
// times all become "-".
std::string when(std::optional<std::int64_t> ms) {
  if (!ms || *ms <= 0) return "-";
  std::time_t t = static_cast<std::time_t>(*ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return buf;
}

// Changes unit at 1024: 1023 gives "1023 B", 1536 gives "1.5 KiB" and 1048576 gives "1.0 MiB".
// Larger sizes stay in MiB.
std::string bytes(std::int64_t n) {
  char buf[32];
  if (n < 1024)
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  else if (n < 1024 * 1024)
    std::snprintf(buf, sizeof buf, "%.1f KiB", n / 1024.0);
  else
    std::snprintf(buf, sizeof buf, "%.1f MiB", n / (1024.0 * 1024.0));
  return buf;
}

// Keeps the key in the output with null, so readers of the JSON find the same fields for every
// account.
json::value null_or(std::optional<std::int64_t> v) {
  return v ? json::value(*v) : json::value(nullptr);
}

json::object summary_json(const accounts::Summary& s) {
  return {{"address", s.email},        {"id", s.id},
          {"createdAt", s.created_at}, {"lastSeen", null_or(s.last_seen)},
          {"records", s.records},      {"storedBytes", s.stored_bytes},
          {"sessions", s.sessions},    {"encryptedSince", null_or(s.encrypted_since)}};
}

void print_json(const json::value& v) { std::cout << json::serialize(v) << "\n"; }

// A connection to the service's database, refusing one this version does not read as is.
std::unique_ptr<Connection> open_database(const std::string& url) {
  std::unique_ptr<Connection> c;
  // The prefix "sqlite:" is 7 characters long, and the rest is taken as the path as it stands.
  if (url.rfind("sqlite:", 0) == 0) {
    std::string path = url.substr(7);
    // Opening would create a missing file; an operator's typo should not.
    if (path.empty() || !std::filesystem::exists(path))
      throw DbError("no database at " + redact_url(url));
    c = open_sqlite(path);
  } else if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0) {
    c = open_postgres(url);
  } else {
    throw DbError("unknown database URL (expected sqlite:PATH or postgresql://...)");
  }
  Rows rows;
  // Any database error on this first query, such as a missing table, is reported as a database
  // without tavo-sync data.
  try {
    rows = c->query("SELECT version FROM schema_version");
  } catch (const DbError&) {
    throw DbError(redact_url(url) + " holds no tavo-sync data");
  }
  // An empty version table counts as version 0, so the message below tells the operator to start
  // the service once. An older version gets the same advice, a newer one is sent to the program
  // that wrote it.
  std::int64_t version = rows.empty() ? 0 : rows[0].integer(0);
  if (version != Store::schema_version)
    throw DbError(redact_url(url) + " has schema version " + std::to_string(version) +
                  ", this tavo-sync reads version " + std::to_string(Store::schema_version) +
                  (version < Store::schema_version
                       ? ": start this version of the service once to bring it up to date"
                       : ": use the tavo-sync that wrote it"));
  return c;
}

// Expects exactly command, subcommand and address. The queries compare addresses for equality, so
// the typed one is normalized before any lookup.
std::string address_of(const Command& cmd) {
  if (cmd.words.size() != 3) throw UsageError{"this command takes one ADDRESS"};
  auto email = rules::normalize_email(cmd.words[2]);
  if (!email) throw UsageError{"not an e-mail address: " + cmd.words[2]};
  return *email;
}

// Runs fn inside a write transaction and returns its result after the commit. If fn or the commit
// throws, the transaction is rolled back and the exception goes on to the caller. fn has to return
// a value, because the result is held in a variable until the commit is done.
template <typename Fn>
auto in_write(Connection& c, Fn fn) {
  c.begin_write();
  try {
    auto result = fn();
    c.commit();
    return result;
  } catch (...) {
    c.rollback();
    throw;
  }
}

// A write that meets a transient conflict (a deadlock with the service's own writes, a
// serialisation failure) is tried again: the operator's command must not lose to a client.
template <typename Fn>
auto in_write_retrying(Connection& c, Fn fn) {
  for (int attempt = 1;; ++attempt) {
    try {
      return in_write(c, fn);
    } catch (const DbError& e) {
      if (!e.transient || attempt == 5) throw;
      ::usleep(100'000 * attempt);
    }
  }
}

int accounts_list(const Command& cmd) {
  if (cmd.words.size() != 2) throw UsageError{"accounts list takes no ADDRESS"};
  auto c = open_database(cmd.db);
  auto all = accounts::list(*c);
  if (cmd.json) {
    json::array out;
    for (const auto& s : all) out.push_back(summary_json(s));
    print_json(out);
    return 0;
  }
  // Starts at the length of the heading "ADDRESS", so the columns line up even when every address
  // is shorter or there are none.
  std::size_t width = 7;
  for (const auto& s : all) width = std::max(width, s.email.size());
  std::printf("%-*s  %-20s  %-20s  %8s  %10s\n", static_cast<int>(width), "ADDRESS", "CREATED",
              "LAST SEEN", "RECORDS", "STORED");
  for (const auto& s : all)
    std::printf("%-*s  %-20s  %-20s  %8lld  %10s\n", static_cast<int>(width), s.email.c_str(),
                when(s.created_at).c_str(), when(s.last_seen).c_str(),
                static_cast<long long>(s.records), bytes(s.stored_bytes).c_str());
  std::printf("%zu account%s\n", all.size(), all.size() == 1 ? "" : "s");
  return 0;
}

// The JSON answer goes to stdout and the message to stderr, so a script that reads stdout gets
// only JSON. The returned 1 is the exit status.
int no_account(const Command& cmd, const std::string& email) {
  if (cmd.json) print_json(json::object{{"address", email}, {"error", "no such account"}});
  std::fprintf(stderr, "tavo-sync: no account for %s\n", email.c_str());
  return 1;
}

int accounts_show(const Command& cmd) {
  auto email = address_of(cmd);
  auto c = open_database(cmd.db);
  auto d = accounts::show(*c, email);
  if (!d) return no_account(cmd, email);
  const auto& s = d->summary;
  if (cmd.json) {
    auto out = summary_json(s);
    out["todos"] = d->todos;
    out["categories"] = d->categories;
    out["settings"] = d->settings;
    out["appliedOperations"] = d->applied_ops;
    out["changeNumber"] = d->change_number;
    if (d->encrypted) {
      out["encrypted"] =
          json::object{{"since", d->encrypted->since},
                       {"sealedAt", d->encrypted->sealed_at ? json::value(d->encrypted->sealed_at)
                                                            : json::value(nullptr)},
                       {"keyRevision", d->encrypted->revision}};
    } else {
      out["encrypted"] = nullptr;
    }
    print_json(out);
    return 0;
  }
  std::printf("address      %s\n", s.email.c_str());
  std::printf("id           %s\n", s.id.c_str());
  std::printf("created      %s\n", when(s.created_at).c_str());
  std::printf("last seen    %s\n", when(s.last_seen).c_str());
  std::printf("sessions     %lld open\n", static_cast<long long>(s.sessions));
  std::printf("records      %lld (%lld tasks, %lld categories, %lld settings)\n",
              static_cast<long long>(s.records), static_cast<long long>(d->todos),
              static_cast<long long>(d->categories), static_cast<long long>(d->settings));
  std::printf("stored       %s (%lld bytes)\n", bytes(s.stored_bytes).c_str(),
              static_cast<long long>(s.stored_bytes));
  std::printf("operations   %lld applied ids kept\n", static_cast<long long>(d->applied_ops));
  std::printf("changes      %lld\n", static_cast<long long>(d->change_number));
  // Whether and since when, never anything of the wrapped key.
  if (!d->encrypted)
    std::printf("encryption   off\n");
  else
    std::printf("encryption   end-to-end since %s, %s\n", when(d->encrypted->since).c_str(),
                d->encrypted->sealed_at
                    ? ("every record sealed since " + when(d->encrypted->sealed_at)).c_str()
                    : "plaintext rows still being sealed");
  return 0;
}

int accounts_end_sessions(const Command& cmd) {
  auto email = address_of(cmd);
  auto c = open_database(cmd.db);
  auto id = accounts::find(*c, email);
  if (!id) return no_account(cmd, email);
  // Running instances end the sessions' streams at once (PostgreSQL's change channel) or
  // within a second (they watch the stamp end_sessions moves).
  auto ended = static_cast<std::int64_t>(
      in_write_retrying(*c, [&] { return accounts::end_sessions(*c, *id); }).size());
  if (cmd.json)
    print_json(json::object{{"address", email}, {"endedSessions", ended}});
  else
    std::printf("ended %lld session%s of %s; its devices must sign in again\n",
                static_cast<long long>(ended), ended == 1 ? "" : "s", email.c_str());
  return 0;
}

// Without --yes it asks for the address, but only at a terminal, so piped input can't confirm by
// accident. The prompt goes to stderr to keep stdout for the result. The answer is normalized like
// the argument, so another spelling of the same address is accepted if it normalizes to the same
// text.
bool confirmed(const Command& cmd, const std::string& email) {
  if (cmd.yes) return true;
  if (!::isatty(STDIN_FILENO)) {
    std::fprintf(stderr, "tavo-sync: deleting needs --yes when there is no terminal to confirm\n");
    return false;
  }
  std::fprintf(stderr,
               "This deletes %s with all its tasks, categories, settings and sessions on this "
               "service.\nType the address to confirm: ",
               email.c_str());
  std::string typed;
  std::getline(std::cin, typed);
  auto normal = rules::normalize_email(typed);
  if (normal && *normal == email) return true;
  std::fprintf(stderr, "tavo-sync: not confirmed; nothing was deleted\n");
  return false;
}

int accounts_delete(const Command& cmd) {
  auto email = address_of(cmd);
  auto c = open_database(cmd.db);
  auto id = accounts::find(*c, email);
  if (!id) return no_account(cmd, email);
  if (!confirmed(cmd, email)) return 1;
  auto removed = in_write_retrying(*c, [&] { return accounts::erase(*c, *id, email); });
  if (!removed.found) return no_account(cmd, email);
  // What the deletion removed leaves the storage's log and free space now; the service does
  // the same within ten minutes should this not finish (readers held SQLite's log).
  bool scrubbed = false;
  try {
    scrubbed = accounts::scrub(*c);
  } catch (const DbError& e) {
    std::fprintf(stderr, "tavo-sync: %s\n", e.what());
  }
  if (!scrubbed)
    std::fprintf(stderr,
                 "tavo-sync: the storage's log could not be cleared of the deleted data now; the "
                 "running service clears it within ten minutes\n");
  if (cmd.json) {
    print_json(json::object{{"address", email},
                            {"deleted", true},
                            {"records", removed.records},
                            {"settings", removed.settings},
                            {"appliedOperations", removed.applied_ops},
                            {"sessions", removed.sessions}});
  } else {
    std::printf(
        "deleted %s: %lld records, %lld settings, %lld applied operation ids, %lld "
        "sessions\n",
        email.c_str(), static_cast<long long>(removed.records),
        static_cast<long long>(removed.settings), static_cast<long long>(removed.applied_ops),
        static_cast<long long>(removed.sessions));
  }
  return 0;
}

// The names SQLite may use for a database file: the file and its sidecars.
std::vector<std::string> with_sidecars(const std::string& file) {
  return {file, file + "-wal", file + "-shm", file + "-journal"};
}

// Whether two paths name the same file: the same inode when both exist (hard and symbolic
// links included), else the same path once the links of its folders are resolved.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  std::error_code ec1, ec2;
  auto ca = std::filesystem::weakly_canonical(a, ec1);
  auto cb = std::filesystem::weakly_canonical(b, ec2);
  return !ec1 && !ec2 && ca == cb;
}

void remove_sidecars(const std::string& file) {
  // Links are removed themselves, never what they point at.
  for (const auto& name : with_sidecars(file))
    if (name != file) std::remove(name.c_str());
}

int sqlite_exec(sqlite3* db, const char* sql, std::string* out = nullptr) {
  char* err = nullptr;
  int rc = sqlite3_exec(
      db, sql,
      [](void* o, int n, char** values, char**) {
        if (o)
          for (int i = 0; i < n; ++i) *static_cast<std::string*>(o) += values[i] ? values[i] : "";
        return 0;
      },
      out, &err);
  sqlite3_free(err);
  return rc;
}

// SQLite's online backup: one pass under a read snapshot, so the copy is consistent while the
// service goes on writing (WAL lets it). The copy is written beside the target, checked and
// given its generation there, and only then renamed into place: a failure leaves the target
// as it was, and the target never names the live data's generation.
int backup(const Command& cmd) {
  if (cmd.words.size() != 2) throw UsageError{"backup takes one FILE"};
  const std::string target = cmd.words[1];
  if (cmd.db.rfind("sqlite:", 0) != 0) {
    std::fprintf(stderr,
                 "tavo-sync: backup copies SQLite databases; back up PostgreSQL with pg_dump "
                 "(see the README)\n");
    return 2;
  }
  open_database(cmd.db);  // the same checks as the other commands: it exists and is ours
  const std::string source = cmd.db.substr(7);
  const std::string partial = target + ".partial";
  // Neither the copy nor anything SQLite makes beside it may be the live database or one of
  // its sidecars, by any name: replacing those would lose the service's writes.
  std::vector<std::string> ours = with_sidecars(target);
  for (auto& name : with_sidecars(partial)) ours.push_back(std::move(name));
  for (const auto& name : ours)
    for (const auto& live : with_sidecars(source))
      if (same_file(name, live)) {
        std::fprintf(stderr,
                     "tavo-sync: %s would be written over the live database %s (%s is %s); back "
                     "up to a file of its own\n",
                     target.c_str(), source.c_str(), name.c_str(), live.c_str());
        return 2;
      }
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  auto close_both = [&] {
    sqlite3_close(src);
    sqlite3_close(dst);
    src = dst = nullptr;
  };
  auto fail = [&](const std::string& what) {
    std::string message = what + ": " + (dst ? sqlite3_errmsg(dst) : "cannot open");
    close_both();
    std::remove(partial.c_str());
    remove_sidecars(partial);
    throw DbError(message + "; " + target + " was left as it was");
  };
  if (sqlite3_open_v2(source.c_str(), &src, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    throw DbError("cannot open " + source);
  sqlite3_busy_timeout(src, 10000);
  // Leftovers of an earlier attempt would be taken for this copy's journal.
  std::remove(partial.c_str());
  remove_sidecars(partial);
  if (sqlite3_open_v2(partial.c_str(), &dst,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE,
                      nullptr) != SQLITE_OK)
    fail("cannot create " + partial);
  sqlite3_extended_result_codes(dst, 1);
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  if (!b) fail("cannot start the backup");
  int rc;
  int tries = 0;
  while ((rc = sqlite3_backup_step(b, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    if (++tries > 200) break;
    sqlite3_sleep(50);
  }
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) fail("the backup did not finish");
  sqlite3_close(src);
  src = nullptr;
  // One file that needs nothing beside it, durable on each commit; the service turns WAL on
  // again when it opens a restored copy.
  std::string mode;
  if (sqlite_exec(dst, "PRAGMA journal_mode=DELETE", &mode) != SQLITE_OK || mode != "delete" ||
      sqlite_exec(dst, "PRAGMA synchronous=FULL") != SQLITE_OK)
    fail("cannot make the copy a file of its own");
  // Restored, the copy is a new generation of the data: devices that synced with the live
  // data after this moment merge what they hold back into it.
  sqlite3_stmt* stamp = nullptr;
  const std::string generation = uuid_v4();
  if (sqlite3_prepare_v2(dst, "UPDATE service_meta SET value = ? WHERE name = 'generation'", -1,
                         &stamp, nullptr) != SQLITE_OK)
    fail("cannot stamp the copy's generation");
  sqlite3_bind_text(stamp, 1, generation.c_str(), -1, SQLITE_TRANSIENT);
  rc = sqlite3_step(stamp);
  sqlite3_finalize(stamp);
  if (rc != SQLITE_DONE || sqlite3_changes(dst) != 1) fail("cannot stamp the copy's generation");
  std::string check;
  if (sqlite_exec(dst, "PRAGMA quick_check", &check) != SQLITE_OK || check != "ok")
    fail("the copy does not pass SQLite's check (" + check + ")");
  std::string accounts_count, records_count;
  if (sqlite_exec(dst, "SELECT COUNT(*) FROM accounts", &accounts_count) != SQLITE_OK ||
      sqlite_exec(dst, "SELECT COALESCE(SUM(record_count), 0) FROM accounts", &records_count) !=
          SQLITE_OK)
    fail("cannot read the copy");
  if (sqlite3_close(dst) != SQLITE_OK) fail("cannot close the copy");
  dst = nullptr;
  if (std::rename(partial.c_str(), target.c_str()) != 0) {
    std::remove(partial.c_str());
    throw DbError("cannot move the copy to " + target + "; it was left as it was");
  }
  // The folder's entry is durable too; then nothing of an earlier file at the target's name
  // (its log) may be read as this copy's.
  std::string folder = std::filesystem::path(target).parent_path().string();
  if (int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  remove_sidecars(target);
  auto size = static_cast<std::int64_t>(std::filesystem::file_size(target));
  std::int64_t accounts_n = std::stoll(accounts_count), records = std::stoll(records_count);
  if (cmd.json)
    print_json(json::object{{"file", target},
                            {"accounts", accounts_n},
                            {"records", records},
                            {"bytes", size},
                            {"generation", generation}});
  else
    std::printf("backed up %s to %s: %lld accounts, %lld records, %s\n", source.c_str(),
                target.c_str(), static_cast<long long>(accounts_n), static_cast<long long>(records),
                bytes(size).c_str());
  return 0;
}

// After restoring a database from a backup (pg_restore, or a file copied back): a new generation,
// so that every device merges what it holds back in at its next sync.
int mark_restored(const Command& cmd) {
  if (cmd.words.size() != 1) throw UsageError{"mark-restored takes no argument"};
  auto c = open_database(cmd.db);
  auto generation = in_write_retrying(*c, [&] { return new_generation(*c); });
  if (cmd.json)
    print_json(json::object{{"generation", generation}});
  else
    std::printf(
        "%s is now generation %s: devices merge their data back in at their next sync.\n"
        "Running instances name it within a second.\n",
        redact_url(cmd.db).c_str(), generation.c_str());
  return 0;
}

}  // namespace

// Has to list the same first words that run_admin_command handles; a new command needs an entry in
// both.
bool is_admin_command(std::string_view first) {
  return first == "accounts" || first == "backup" || first == "mark-restored";
}

// Returns the exit status: 0 when done, 1 for a failure, a missing account or an unconfirmed
// delete, and 2 for wrong usage or a backup of a database that is not SQLite.
int run_admin_command(int argc, const char* const* argv) {
  // What the commands write (a backup copy) is for the service's user only, like its database.
  ::umask(077);
  try {
    Command cmd = parse(argc, argv);
    const auto& w = cmd.words;
    if (!w.empty() && w[0] == "backup") return backup(cmd);
    if (!w.empty() && w[0] == "mark-restored") return mark_restored(cmd);
    // The size check protects w[1]. A lone "accounts" or an unknown subcommand falls through to
    // the usage error below.
    if (w.size() >= 2 && w[0] == "accounts") {
      if (w[1] == "list") return accounts_list(cmd);
      if (w[1] == "show") return accounts_show(cmd);
      if (w[1] == "end-sessions") return accounts_end_sessions(cmd);
      if (w[1] == "delete") return accounts_delete(cmd);
    }
    throw UsageError{"unknown command"};
  } catch (const UsageError& e) {
    std::fprintf(stderr, "tavo-sync: %s\n%s\n", e.message.c_str(), usage_text);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavo-sync: %s\n", e.what());
    return 1;
  }
}

}  // namespace tavo
