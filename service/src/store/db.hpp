#pragma once
// The narrow waist between the service and its two database engines. Statements are
// written once, in the SQL both engines accept, with `?` placeholders.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavo {

// Every column the service keeps is NULL, an integer or text.
using Value = std::variant<std::monostate, std::int64_t, std::string>;
using Params = std::vector<Value>;

struct Row {
  std::vector<Value> cols;
  std::int64_t integer(std::size_t i) const;
  const std::string& text(std::size_t i) const;
};
using Rows = std::vector<Row>;

// A database failure, never caused by a request's content. `transient` marks failures that
// a retry in a fresh transaction can cure (a deadlock, a serialisation failure, a busy file).
class DbError : public std::runtime_error {
 public:
  explicit DbError(const std::string& what, bool transient = false)
      : std::runtime_error(what), transient(transient) {}
  bool transient;
};

// The rows of one statement taken one at a time, so a large result is never held whole. While
// it is open its connection runs nothing else.
class Cursor {
 public:
  virtual ~Cursor() = default;
  // The next row into `row`; false after the last.
  virtual bool next(Row& row) = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual Rows query(std::string_view sql, const Params& params = {}) = 0;
  // The engines step through the rows as they are asked for; this default holds them all.
  virtual std::unique_ptr<Cursor> cursor(std::string_view sql, const Params& params);
  virtual void exec_script(std::string_view sql) = 0;  // several statements, no parameters
  virtual void begin_read() = 0;   // a consistent snapshot for several statements
  virtual void begin_write() = 0;  // takes the write lock where the engine has one
  virtual void commit() { query("COMMIT"); }
  virtual void rollback() = 0;  // never throws
  // Serialises schema upgrades between instances that start at the same time.
  virtual void lock_schema() {}
  virtual bool broken() const = 0;  // the connection must be dropped, not reused
  virtual std::string_view engine() const = 0;
};

std::unique_ptr<Connection> open_sqlite(const std::string& path);
std::unique_ptr<Connection> open_postgres(const std::string& url);

}  // namespace tavo
