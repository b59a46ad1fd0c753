#include "store.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>

#include "crypto.hpp"
#include "error.hpp"
#include "events.hpp"
#include "metrics.hpp"
#include "repo.hpp"

namespace tavo {
namespace {

// Schema steps, applied in order; step N brings the database to version N. Both engines
// accept the same statements.
const char* const schema_steps[] = {
    // 1: accounts, sessions, sign-in codes, records with their change numbers, settings.
    R"sql(
CREATE TABLE accounts (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  created_at BIGINT NOT NULL,
  seq BIGINT NOT NULL DEFAULT 0
);
CREATE TABLE sessions (
  token_hash TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id),
  created_at BIGINT NOT NULL
);
CREATE INDEX sessions_account ON sessions(account_id);
CREATE TABLE sign_in_codes (
  email TEXT PRIMARY KEY,
  salt TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  expires_at BIGINT NOT NULL,
  tries INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE code_sends (
  subject TEXT NOT NULL,
  sent_at BIGINT NOT NULL
);
CREATE INDEX code_sends_subject ON code_sends(subject, sent_at);
CREATE TABLE records (
  account_id TEXT NOT NULL REFERENCES accounts(id),
  entity TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  body TEXT NOT NULL,
  version BIGINT NOT NULL,
  updated_at BIGINT NOT NULL,
  seq BIGINT NOT NULL,
  PRIMARY KEY (account_id, entity, entity_id)
);
CREATE UNIQUE INDEX records_change ON records(account_id, seq);
CREATE TABLE applied_ops (
  account_id TEXT NOT NULL REFERENCES accounts(id),
  op_id TEXT NOT NULL,
  PRIMARY KEY (account_id, op_id)
);
CREATE TABLE settings (
  account_id TEXT NOT NULL REFERENCES accounts(id),
  name TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (account_id, name)
);
)sql",
    // 2: session use for idle expiry, the age of applied operation ids for pruning, and each
    // account's usage for its quota (settings count as records).
    R"sql(
ALTER TABLE sessions ADD COLUMN last_used BIGINT NOT NULL DEFAULT 0;
UPDATE sessions SET last_used = created_at;
CREATE INDEX sessions_used ON sessions(last_used);
ALTER TABLE applied_ops ADD COLUMN applied_at BIGINT NOT NULL DEFAULT 0;
CREATE INDEX applied_ops_age ON applied_ops(applied_at);
CREATE INDEX code_sends_age ON code_sends(sent_at);
CREATE INDEX sign_in_codes_age ON sign_in_codes(expires_at);
ALTER TABLE accounts ADD COLUMN record_count BIGINT NOT NULL DEFAULT 0;
ALTER TABLE accounts ADD COLUMN stored_bytes BIGINT NOT NULL DEFAULT 0;
UPDATE accounts SET
  record_count = (SELECT COUNT(*) FROM records r WHERE r.account_id = accounts.id)
    + (SELECT COUNT(*) FROM settings s WHERE s.account_id = accounts.id),
  stored_bytes = (SELECT COALESCE(SUM(octet_length(r.body)), 0) FROM records r
                  WHERE r.account_id = accounts.id)
    + (SELECT COALESCE(SUM(octet_length(s.value)), 0) FROM settings s
       WHERE s.account_id = accounts.id);
)sql",
    // 3: tombstones apart from live records (they count by their bytes only); the usage is
    // recounted after the upgrade marks them (upgrade_schema), with remembered operation ids.
    R"sql(
ALTER TABLE records ADD COLUMN live INTEGER NOT NULL DEFAULT 1;
)sql",
    // 4: facts about the data as a whole: its generation, which a restore from a backup
    // changes, so that devices know to merge what they hold back into it.
    R"sql(
CREATE TABLE service_meta (
  name TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql",
    // 5: end-to-end encryption: each encrypted account's key slot (the account key, wrapped
    // only), counts of its key downloads and of wrong pairing codes, and pairing mailboxes.
    R"sql(
CREATE TABLE vaults (
  account_id TEXT PRIMARY KEY REFERENCES accounts(id),
  key_id TEXT NOT NULL,
  revision BIGINT NOT NULL,
  since BIGINT NOT NULL,
  sealed_at BIGINT NOT NULL DEFAULT 0,
  plaintext BIGINT NOT NULL DEFAULT 0,
  passphrase TEXT NOT NULL,
  recovery TEXT NOT NULL
);
CREATE TABLE key_downloads (
  account_id TEXT NOT NULL,
  at BIGINT NOT NULL
);
CREATE INDEX key_downloads_account ON key_downloads(account_id, at);
CREATE TABLE pairing_misses (
  account_id TEXT NOT NULL,
  at BIGINT NOT NULL
);
CREATE INDEX pairing_misses_account ON pairing_misses(account_id, at);
CREATE TABLE pairings (
  account_id TEXT NOT NULL,
  code TEXT NOT NULL,
  expires_at BIGINT NOT NULL,
  commitment TEXT NOT NULL,
  new_key TEXT NOT NULL,
  holder_key TEXT NOT NULL,
  sealed TEXT NOT NULL,
  PRIMARY KEY (account_id, code)
);
)sql",
};

// A record is a tombstone when its `deletedAt` is present and not null.
bool is_tombstone_text(const std::string& body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return false;
  const auto* at = v.get_object().if_contains("deletedAt");
  return at && !at->is_null();
}

// Marks the stored tombstones, a page at a time so a large database is never held at once,
// then recounts every account's usage under the rules of version 3.
void mark_tombstones(Connection& c) {
  std::string account, entity, id;
  for (;;) {
    auto rows = c.query(
        "SELECT account_id, entity, entity_id, body FROM records WHERE (account_id, entity, "
        "entity_id) > (?, ?, ?) AND body LIKE '%\"deletedAt\"%' ORDER BY account_id, entity, "
        "entity_id LIMIT 500",
        {account, entity, id});
    for (const auto& row : rows)
      if (is_tombstone_text(row.text(3)))
        c.query("UPDATE records SET live = 0 WHERE account_id = ? AND entity = ? AND entity_id = ?",
                {row.text(0), row.text(1), row.text(2)});
    if (rows.size() < 500) break;
    account = rows.back().text(0);
    entity = rows.back().text(1);
    id = rows.back().text(2);
  }
  c.query(
      "UPDATE accounts SET "
      "record_count = (SELECT COUNT(*) FROM records r WHERE r.account_id = accounts.id AND "
      "  r.live = 1) + (SELECT COUNT(*) FROM settings s WHERE s.account_id = accounts.id), "
      "stored_bytes = (SELECT COALESCE(SUM(octet_length(r.body)), 0) FROM records r "
      "  WHERE r.account_id = accounts.id) "
      "+ (SELECT COALESCE(SUM(octet_length(s.value)), 0) FROM settings s "
      "  WHERE s.account_id = accounts.id) "
      "+ (SELECT COALESCE(SUM(octet_length(o.op_id) + ?), 0) FROM applied_ops o "
      "  WHERE o.account_id = accounts.id)",
      {repo::op_row_bytes});
}

// SQLite runs a batch in-process in microseconds per statement, so one large batch per
// commit is best. Over PostgreSQL every statement is a round trip; smaller batches let the
// writers work side by side instead of one writer carrying everything queued.
constexpr std::size_t sqlite_batch = 512;
constexpr std::size_t pg_batch = 16;
constexpr int max_attempts = 3;
constexpr std::size_t pg_writers = 4;

}  // namespace

std::unique_ptr<Store> Store::open(const std::string& url, std::size_t pool_size) {
  Factory factory;
  if (url.rfind("sqlite:", 0) == 0) {
    std::string path = url.substr(7);
    if (path.empty()) throw DbError("the database URL sqlite: needs a file path");
    factory = [path] { return open_sqlite(path); };
  } else if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0) {
    factory = [url] { return open_postgres(url); };
  } else {
    throw DbError("unknown database URL (expected sqlite:PATH or postgresql://...)");
  }
  return std::make_unique<Store>(std::move(factory), pool_size);
}

Store::Store(Factory factory, std::size_t pool_size)
    : factory_(std::move(factory)), pool_size_(std::max<std::size_t>(pool_size, 1)) {
  auto first = factory_();
  engine_ = std::string(first->engine());
  upgrade_schema(*first);
  bool sqlite = engine_ == "sqlite";
  std::size_t writers = sqlite ? 1 : pg_writers;
  batch_limit_ = sqlite ? sqlite_batch : pg_batch;
  for (std::size_t i = 0; i < writers; ++i) {
    auto conn = i == 0 ? std::move(first) : factory_();
    writers_.emplace_back([this, c = std::move(conn)]() mutable { writer_loop(std::move(c)); });
  }
}

Store::~Store() {
  {
    std::lock_guard lock(queue_mu_);
    stopping_ = true;
  }
  queue_cv_.notify_all();
  for (auto& w : writers_) w.join();
}

std::string_view Store::engine() { return engine_; }

std::string read_generation(Connection& c) {
  auto rows = c.query("SELECT value FROM service_meta WHERE name = 'generation'");
  if (rows.empty()) throw DbError("the database has no generation (service_meta)");
  return rows[0].text(0);
}

std::string new_generation(Connection& c) {
  std::string g = uuid_v4();
  c.query("UPDATE service_meta SET value = ? WHERE name = 'generation'", {g});
  // Instances on PostgreSQL take it at once; every instance also rereads it each second.
  if (c.engine() == "postgresql")
    c.query("SELECT pg_notify(?, ?)", {std::string(change_channel), generation_payload(g)});
  return g;
}

void Store::upgrade_schema(Connection& c) {
  c.begin_write();
  try {
    c.lock_schema();
    c.exec_script("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    auto rows = c.query("SELECT version FROM schema_version");
    std::int64_t current = rows.empty() ? 0 : rows[0].integer(0);
    if (current > schema_version)
      throw DbError("the database was written by a newer tavo-sync (schema version " +
                    std::to_string(current) + ")");
    for (auto v = current; v < schema_version; ++v) c.exec_script(schema_steps[v]);
    if (current >= 1 && current < 2) {
      // Operation ids applied before they had an age start their window now, so a device
      // repeating such a push still hears "duplicate" instead of meeting a pruned id.
      std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
      c.query("UPDATE applied_ops SET applied_at = ? WHERE applied_at = 0", {now});
    }
    if (current < 3) mark_tombstones(c);
    if (current < 4)
      c.query("INSERT INTO service_meta (name, value) VALUES ('generation', ?)", {uuid_v4()});
    generation_ = read_generation(c);
    if (rows.empty())
      c.query("INSERT INTO schema_version (version) VALUES (?)", {std::int64_t{schema_version}});
    else
      c.query("UPDATE schema_version SET version = ?", {std::int64_t{schema_version}});
    c.commit();
  } catch (...) {
    c.rollback();
    throw;
  }
}

std::unique_ptr<Connection> Store::acquire() {
  std::unique_lock lock(pool_mu_);
  pool_cv_.wait(lock, [this] { return !idle_.empty() || open_count_ < pool_size_; });
  if (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    return c;
  }
  ++open_count_;
  lock.unlock();
  try {
    return factory_();
  } catch (...) {
    lock.lock();
    --open_count_;
    pool_cv_.notify_one();
    throw;
  }
}

void Store::release(std::unique_ptr<Connection> c) {
  std::lock_guard lock(pool_mu_);
  if (c && !c->broken())
    idle_.push_back(std::move(c));
  else
    --open_count_;
  pool_cv_.notify_one();
}

void Store::read(const std::function<void(Connection&)>& fn) {
  auto c = acquire();
  try {
    c->begin_read();
    fn(*c);
    c->commit();
  } catch (...) {
    c->rollback();
    release(std::move(c));
    throw;
  }
  release(std::move(c));
}

std::unique_ptr<Store::HeldRead> Store::hold_read() {
  auto c = acquire();
  try {
    c->begin_read();
  } catch (...) {
    c->rollback();
    release(std::move(c));
    throw;
  }
  return std::make_unique<HeldRead>(*this, std::move(c));
}

Store::HeldRead::~HeldRead() {
  // A read-only transaction: ending it with a rollback loses nothing and never throws.
  c_->rollback();
  store_.release(std::move(c_));
}

void Store::read_one(const std::function<void(Connection&)>& fn) {
  auto c = acquire();
  try {
    fn(*c);
  } catch (...) {
    c->rollback();
    release(std::move(c));
    throw;
  }
  release(std::move(c));
}

void Store::write(std::string key, std::function<void(Connection&)> fn) {
  auto job = std::make_unique<Job>();
  job->key = std::move(key);
  job->fn = std::move(fn);
  auto done = job->done.get_future();
  {
    std::lock_guard lock(queue_mu_);
    if (stopping_) throw ApiError(errors::unavailable);
    queue_.push_back(std::move(job));
  }
  queue_cv_.notify_one();
  done.get();
}

void Store::writer_loop(std::unique_ptr<Connection> conn) {
  for (;;) {
    std::vector<std::unique_ptr<Job>> batch;
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      while (!queue_.empty() && batch.size() < batch_limit_) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      if (!queue_.empty()) queue_cv_.notify_one();  // another writer can take the rest
    }
    run_batch(conn, batch);
  }
}

void Store::run_batch(std::unique_ptr<Connection>& conn, std::vector<std::unique_ptr<Job>>& batch) {
  std::stable_sort(batch.begin(), batch.end(),
                   [](const auto& a, const auto& b) { return a->key < b->key; });
  std::vector<std::exception_ptr> outcome(batch.size());
  std::vector<std::unique_ptr<Job>> retry;
  try {
    if (!conn || conn->broken()) conn = factory_();
    Connection& c = *conn;
    auto started = std::chrono::steady_clock::now();
    c.begin_write();
    try {
      if (batch.size() == 1) {
        // Alone in its batch, a job needs no savepoint: its failure undoes the transaction.
        try {
          batch[0]->fn(c);
        } catch (...) {
          outcome[0] = std::current_exception();
        }
        if (outcome[0])
          c.rollback();
        else
          c.commit();
      } else {
        for (std::size_t i = 0; i < batch.size(); ++i) {
          // A savepoint per job: one failing job leaves the others of the batch intact.
          c.exec_script("SAVEPOINT job");
          try {
            batch[i]->fn(c);
            c.exec_script("RELEASE SAVEPOINT job");
          } catch (...) {
            c.exec_script("ROLLBACK TO SAVEPOINT job");
            c.exec_script("RELEASE SAVEPOINT job");
            outcome[i] = std::current_exception();
          }
        }
        c.commit();
      }
    } catch (...) {
      c.rollback();
      throw;
    }
    metrics::commit(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
        batch.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavo-sync: storage commit failed: %s\n", e.what());
    for (auto& o : outcome) o = std::make_exception_ptr(ApiError(errors::unavailable));
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (outcome[i]) {
      try {
        std::rethrow_exception(outcome[i]);
      } catch (const DbError& e) {
        if (e.transient && ++batch[i]->attempts < max_attempts) {
          retry.push_back(std::move(batch[i]));
          continue;
        }
        std::fprintf(stderr, "tavo-sync: storage: %s\n", e.what());
        batch[i]->done.set_exception(std::make_exception_ptr(ApiError(errors::unavailable)));
      } catch (...) {
        batch[i]->done.set_exception(outcome[i]);
      }
    } else {
      batch[i]->done.set_value();
    }
  }
  if (!retry.empty()) {
    std::lock_guard lock(queue_mu_);
    for (auto it = retry.rbegin(); it != retry.rend(); ++it) queue_.push_front(std::move(*it));
  }
  if (!retry.empty()) queue_cv_.notify_one();
}

}  // namespace tavo
