/*
 * Implements Connection over libpq. A statement's text is renumbered and prepared once per
 * connection, then run by name with its parameters as text. query gathers the whole result through
 * collect, which also turns failures into DbError; cursor switches to single-row mode and lets
 * RowByRow pull rows from the same connection. Results arrive as text as well, so integers are
 * parsed only when Row::integer is called. libpq accepts a new command only after the previous
 * one's results are read to the end, which is what drain is for.
 */
#include <libpq-fe.h>

#include <charconv>
#include <cstring>
#include <string>
#include <unordered_map>

#include "db.hpp"

namespace tavo {
namespace {

// `?` placeholders become $1, $2, ... (the service's SQL has no `?` inside literals).
std::string number_placeholders(std::string_view sql) {
  // For example, "a = ? AND b = ?" becomes "a = $1 AND b = $2".
  std::string out;
  int n = 0;
  for (char c : sql) {
    if (c == '?')
      out += "$" + std::to_string(++n);
    else
      out += c;
  }
  return out;
}

class PgConnection final : public Connection {
 public:
  explicit PgConnection(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    // A failed connect still returns an object that holds the message and must be finished; only a
    // lack of memory gives null. The destructor does not run when a constructor throws, so the
    // release happens here, after the message is copied.
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
      std::string msg = conn_ ? PQerrorMessage(conn_) : "out of memory";
      PQfinish(conn_);
      conn_ = nullptr;
      while (!msg.empty() && msg.back() == '\n') msg.pop_back();
      throw DbError("cannot connect to PostgreSQL: " + msg);
    }
    // By default libpq prints the server's notices to stderr; this drops them.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    exec_script("SET client_encoding = 'UTF8'; SET synchronous_commit = on;");
  }

  ~PgConnection() override { PQfinish(conn_); }

  Rows query(std::string_view sql, const Params& params) override {
    // Holds the strings that the pointer array refers to, so it has to live until libpq has taken
    // the values.
    Texts t(params);
    const std::string& name = prepare(sql, params.size());
    PGresult* res = PQexecPrepared(conn_, name.c_str(), static_cast<int>(params.size()),
                                   t.values.data(), nullptr, nullptr, 0);
    return collect(res);
  }

  std::unique_ptr<Cursor> cursor(std::string_view sql, const Params& params) override {
    Texts t(params);
    const std::string& name = prepare(sql, params.size());
    if (!PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(params.size()), t.values.data(),
                             nullptr, nullptr, 0))
      throw DbError("PostgreSQL: " + last_error());
    // Rows come one by one as they are read from the socket, never the whole result at once.
    if (!PQsetSingleRowMode(conn_)) {
      // The statement has already been sent, so its results are read off before the throw;
      // otherwise the connection would refuse the next one.
      drain();
      throw DbError("PostgreSQL: cannot read rows one at a time");
    }
    return std::make_unique<RowByRow>(*this);
  }

  void exec_script(std::string_view sql) override {
    collect(PQexec(conn_, std::string(sql).c_str()));
  }
  // Repeatable read keeps one snapshot for the whole transaction; PostgreSQL's default level takes
  // a new one for each statement.
  void begin_read() override { exec_script("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); }
  // Takes no lock by itself: rows are locked as statements touch them, unlike SQLite's single
  // write lock.
  void begin_write() override { exec_script("BEGIN"); }
  void commit() override { exec_script("COMMIT"); }
  void rollback() override {
    // The result is cleared without a look at its status, so a failing ROLLBACK does not throw.
    // The idle check skips the round trip when no transaction is open.
    if (conn_ && PQtransactionStatus(conn_) != PQTRANS_IDLE) PQclear(PQexec(conn_, "ROLLBACK"));
  }
  // The lock lasts until the transaction ends, so this belongs after begin_write; outside a
  // transaction it would be released as soon as the SELECT finished. Instances exclude each other
  // only by using the same number.
  void lock_schema() override { query("SELECT pg_advisory_xact_lock(73517001)", {}); }
  bool broken() const override { return given_up_ || PQstatus(conn_) != CONNECTION_OK; }
  std::string_view engine() const override { return "postgresql"; }

 private:
  struct Texts {
    // Both vectors get their full size up front, because growing `texts` could move short strings
    // and leave the pointers dangling. An integer 42 is sent as "42"; a null Value keeps its
    // nullptr, which libpq sends as NULL.
    explicit Texts(const Params& params) : texts(params.size()), values(params.size(), nullptr) {
      for (std::size_t i = 0; i < params.size(); ++i) {
        if (auto n = std::get_if<std::int64_t>(&params[i])) {
          texts[i] = std::to_string(*n);
          values[i] = texts[i].c_str();
        } else if (auto s = std::get_if<std::string>(&params[i])) {
          values[i] = s->c_str();
        }
      }
    }
    std::vector<std::string> texts;
    std::vector<const char*> values;
  };

  class RowByRow final : public Cursor {
   public:
    explicit RowByRow(PgConnection& conn) : conn_(conn) {}
    ~RowByRow() override {
      if (done_) return;
      // Left before its end: the server stops sending, and what it sent is read and dropped.
      // The connection is then given up, not reused: a cancel request arrives on its own and
      // could otherwise stop the next statement run on it.
      if (PGcancel* cancel = PQgetCancel(conn_.conn_)) {
        char err[256];
        PQcancel(cancel, err, sizeof err);  // failing, the rest is only read and dropped
        PQfreeCancel(cancel);
      }
      conn_.drain();
      conn_.given_up_ = true;
    }
    bool next(Row& row) override {
      // After the end the connection may be busy with another statement, so further calls must not
      // read from it.
      if (done_) return false;
      PGresult* res = PQgetResult(conn_.conn_);
      if (res && PQresultStatus(res) == PGRES_SINGLE_TUPLE) {
        row.cols.clear();
        int cols = PQnfields(res);
        for (int c = 0; c < cols; ++c) {
          if (PQgetisnull(res, 0, c))
            row.cols.emplace_back(std::monostate{});
          else
            row.cols.emplace_back(std::string(PQgetvalue(res, 0, c),
                                              static_cast<std::size_t>(PQgetlength(res, 0, c))));
        }
        PQclear(res);
        return true;
      }
      // Set before collect can throw, so that after a failed statement the destructor neither
      // cancels nor gives up the connection.
      done_ = true;
      if (!res) return false;
      try {
        conn_.collect(res);  // the end of the rows, or the failure it reports
      } catch (...) {
        conn_.drain();
        throw;
      }
      // The closing result is not the last call: PQgetResult has to return null before the
      // connection is free again.
      conn_.drain();
      return false;
    }

   private:
    PgConnection& conn_;
    bool done_ = false;
  };

  void drain() {
    while (PGresult* r = PQgetResult(conn_)) PQclear(r);
  }

  std::string last_error() {
    std::string msg = PQerrorMessage(conn_);
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    return msg;
  }

  // Names run s0, s1, s2 and stay unique because entries are not removed. An entry is added only
  // after PQprepare succeeds, so a failed text is tried afresh next time. Prepared statements
  // survive a rollback, so the map stays true to the server. Values belong in parameters: each
  // distinct text stays prepared as long as the connection lives.
  const std::string& prepare(std::string_view sql, std::size_t nparams) {
    std::string key(sql);
    auto it = names_.find(key);
    if (it != names_.end()) return it->second;
    std::string name = "s" + std::to_string(names_.size());
    std::string text = number_placeholders(sql);
    collect(PQprepare(conn_, name.c_str(), text.c_str(), static_cast<int>(nparams), nullptr));
    return names_.emplace(std::move(key), std::move(name)).first->second;
  }

  // Takes ownership of `res` and clears it on every way out, including the throw. A null result
  // counts as a fatal error, with the message taken from the connection. A command without rows,
  // such as COMMIT, gives an empty Rows.
  Rows collect(PGresult* res) {
    struct Clear {
      PGresult* r;
      ~Clear() { PQclear(r); }
    } clear{res};
    auto status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
      std::string msg = res ? PQresultErrorMessage(res) : PQerrorMessage(conn_);
      while (!msg.empty() && msg.back() == '\n') msg.pop_back();
      // 40001 serialization failure, 40P01 deadlock: a retry in a new transaction helps.
      bool transient =
          state && (std::strcmp(state, "40001") == 0 || std::strcmp(state, "40P01") == 0);
      throw DbError("PostgreSQL: " + msg, transient);
    }
    Rows rows;
    int n = PQntuples(res), cols = PQnfields(res);
    rows.reserve(static_cast<std::size_t>(n));
    for (int r = 0; r < n; ++r) {
      Row row;
      row.cols.reserve(static_cast<std::size_t>(cols));
      for (int c = 0; c < cols; ++c) {
        if (PQgetisnull(res, r, c))
          row.cols.emplace_back(std::monostate{});
        else
          row.cols.emplace_back(
              std::string(PQgetvalue(res, r, c), static_cast<std::size_t>(PQgetlength(res, r, c))));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  PGconn* conn_ = nullptr;
  bool given_up_ = false;  // a statement on it was cancelled: the pool drops it
  std::unordered_map<std::string, std::string> names_;
};

}  // namespace

std::unique_ptr<Connection> open_postgres(const std::string& url) {
  return std::make_unique<PgConnection>(url);
}

}  // namespace tavo
