/*
 * Implements Connection over SQLite, and holds what both engines share: the Row accessors and the
 * default cursor. Each connection compiles a statement once and caches it by its text; a run binds
 * parameters, steps, and copies each row out with read_row. query resets the statement before it
 * returns, while cursor lends the cached statement to a Stepper, which resets it when destroyed.
 * Failures become DbError, marked transient when the cause is a lock.
 */
#include <sqlite3.h>

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "db.hpp"

namespace tavo {

// Covers both engines: SQLite gives an int64, PostgreSQL gives text such as "42", which is parsed.
// NULL reads as 0, so a caller that must tell them apart looks at `cols` first. An index past the
// end throws, as does text that does not start with a number.
std::int64_t Row::integer(std::size_t i) const {
  const Value& v = cols.at(i);
  if (auto p = std::get_if<std::int64_t>(&v)) return *p;
  if (auto s = std::get_if<std::string>(&v)) return std::stoll(*s);
  return 0;
}

// The reference points into the row and lasts no longer than it. NULL gives the shared empty
// string, and so does a column held as an integer, whose digits are not produced.
const std::string& Row::text(std::size_t i) const {
  static const std::string empty;
  if (auto s = std::get_if<std::string>(&cols.at(i))) return *s;
  return empty;
}

namespace {

class HeldRows final : public Cursor {
 public:
  explicit HeldRows(Rows rows) : rows_(std::move(rows)) {}
  bool next(Row& row) override {
    if (at_ >= rows_.size()) return false;
    // The row is moved out, so each one can be handed over only once.
    row = std::move(rows_[at_++]);
    return true;
  }

 private:
  Rows rows_;
  std::size_t at_ = 0;
};

}  // namespace

std::unique_ptr<Cursor> Connection::cursor(std::string_view sql, const Params& params) {
  return std::make_unique<HeldRows>(query(sql, params));
}

namespace {

// `fail` is expected to throw, as the loop would otherwise go on to the next parameter.
// SQLITE_TRANSIENT makes SQLite copy each text, which a cursor needs: its caller's parameters may
// be gone by the first step.
void bind_all(sqlite3_stmt* stmt, const Params& params, const std::function<void()>& fail) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] is bound at index 1.
    int idx = static_cast<int>(i + 1);
    const Value& v = params[i];
    int rc = SQLITE_OK;
    if (auto n = std::get_if<std::int64_t>(&v))
      rc = sqlite3_bind_int64(stmt, idx, *n);
    else if (auto s = std::get_if<std::string>(&v))
      rc = sqlite3_bind_text64(stmt, idx, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    else
      rc = sqlite3_bind_null(stmt, idx);
    if (rc != SQLITE_OK) fail();
  }
}

void read_row(sqlite3_stmt* stmt, Row& row) {
  row.cols.clear();
  int n = sqlite3_column_count(stmt);
  row.cols.reserve(static_cast<std::size_t>(n));
  for (int c = 0; c < n; ++c) {
    // SQLite types each value, not each column, so the type is asked again for every row.
    switch (sqlite3_column_type(stmt, c)) {
      case SQLITE_NULL:
        row.cols.emplace_back(std::monostate{});
        break;
      case SQLITE_INTEGER:
        row.cols.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, c)));
        break;
      default: {
        // Anything else, a floating-point number for instance, is read as text. The text has to be
        // fetched before its size, since the conversion can change the byte count.
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        row.cols.emplace_back(
            std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
      }
    }
  }
}

class SqliteConnection final : public Connection {
 public:
  explicit SqliteConnection(const std::string& path) {
    static std::once_flag configured;
    std::call_once(configured, [] {
      // SQLite's count of its own memory takes one process-wide mutex on every allocation,
      // which the pool's connections, each on its own thread, then queue on. Set before
      // SQLite starts; once started it keeps counting, which is only slower (so the answer
      // is not checked).
      sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    });
    // NOMUTEX turns off SQLite's own locking of the connection, so only one thread at a time may
    // use it.
    int rc =
        sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
      // A failed open usually still leaves a handle to close. The message lives in that handle, so
      // it is copied first.
      sqlite3_close(db_);
      db_ = nullptr;
      throw DbError("cannot open SQLite database " + path + ": " + msg);
    }
    sqlite3_extended_result_codes(db_, 1);
    // A statement that meets another connection's lock waits up to 10000 ms before it fails as
    // busy.
    sqlite3_busy_timeout(db_, 10000);
    // PostgreSQL's octet_length, which this SQLite lacks: the UTF-8 size of a text.
    sqlite3_create_function_v2(
        db_, "octet_length", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
        [](sqlite3_context* ctx, int, sqlite3_value** args) {
          // NULL stays NULL, as in PostgreSQL; "é" gives 2, its size in UTF-8 bytes.
          if (sqlite3_value_type(args[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
          sqlite3_result_int64(ctx, sqlite3_value_bytes(args[0]));
        },
        nullptr, nullptr, nullptr);
    // WAL lets pulls read while a commit is written; FULL makes each commit durable
    // before the reply goes out. secure_delete overwrites what a deletion or an update
    // removes, so deleted text does not linger in the file's free space (whatever the
    // library's built-in default).
    exec_script(
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; "
        "PRAGMA secure_delete=ON;");
  }

  ~SqliteConnection() override {
    // Statements go first: sqlite3_close refuses to close a connection that still has any.
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }

  Rows query(std::string_view sql, const Params& params) override {
    sqlite3_stmt* stmt = prepare(sql);
    // Runs on a throw too. A statement left half stepped would keep its read open, and the next
    // use of the cached statement could not bind to it.
    struct Reset {
      sqlite3_stmt* s;
      ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    } reset{stmt};
    bind_all(stmt, params, [this] { fail("bind"); });
    Rows rows;
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) fail("step");
      rows.emplace_back();
      read_row(stmt, rows.back());
    }
    return rows;
  }

  std::unique_ptr<Cursor> cursor(std::string_view sql, const Params& params) override {
    // The cached statement: while the cursor is open the connection runs nothing else.
    sqlite3_stmt* stmt = prepare(sql);
    // Created before binding, so that a failing bind still resets the statement through the
    // Stepper's destructor.
    auto out = std::make_unique<Stepper>(*this, stmt);
    bind_all(stmt, params, [this] { fail("bind"); });
    return out;
  }

  void exec_script(std::string_view sql) override {
    char* err = nullptr;
    if (sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "unknown error";
      sqlite3_free(err);
      throw DbError("SQLite: " + msg, is_busy(sqlite3_extended_errcode(db_)));
    }
  }

  // A plain BEGIN is deferred: the snapshot is fixed by the first read, not here.
  void begin_read() override { query("BEGIN", {}); }
  // Taking the write lock up front lets the busy timeout do the waiting. A transaction that starts
  // by reading and writes later can fail as busy at once, if another connection has committed in
  // between.
  void begin_write() override { query("BEGIN IMMEDIATE", {}); }
  void rollback() override {
    // Autocommit is off only inside a transaction, and SQLite ends some failed transactions by
    // itself, so there may be nothing left to roll back. The result is ignored, which keeps this
    // from throwing.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  bool broken() const override { return false; }
  std::string_view engine() const override { return "sqlite"; }

 private:
  static bool is_busy(int code) {
    // Extended codes keep the primary one in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xFF is 5, SQLITE_BUSY.
    int primary = code & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
  }

  class Stepper final : public Cursor {
   public:
    Stepper(SqliteConnection& conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
    ~Stepper() override {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
    bool next(Row& row) override {
      if (done_) return false;
      int rc = sqlite3_step(stmt_);
      if (rc == SQLITE_ROW) {
        read_row(stmt_, row);
        return true;
      }
      // Set before the throw as well, because stepping a finished statement again would start it
      // over from the first row.
      done_ = true;
      if (rc != SQLITE_DONE) conn_.fail("step");
      return false;
    }

   private:
    SqliteConnection& conn_;
    sqlite3_stmt* stmt_;
    bool done_ = false;
  };

  // The key is the exact text, so values belong in parameters, or the cache grows with each call.
  // Only the first statement in the text is compiled; several at once go through exec_script. A
  // text that fails to compile is not cached.
  sqlite3_stmt* prepare(std::string_view sql) {
    std::string key(sql);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, key.c_str(), static_cast<int>(key.size()),
                           SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
      fail("prepare");
    cache_.emplace(std::move(key), stmt);
    return stmt;
  }

  // Code and message are those of the latest call on the handle, so this must run before another
  // one replaces them.
  [[noreturn]] void fail(const char* what) {
    int code = sqlite3_extended_errcode(db_);
    throw DbError(std::string("SQLite ") + what + ": " + sqlite3_errmsg(db_), is_busy(code));
  }

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

}  // namespace

std::unique_ptr<Connection> open_sqlite(const std::string& path) {
  return std::make_unique<SqliteConnection>(path);
}

}  // namespace tavo
