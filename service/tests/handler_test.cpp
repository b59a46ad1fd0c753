// handle_request without sockets, on SQLite and (when TAVO_TEST_PG_URL is set) PostgreSQL:
// the rules that need a clock under control, concurrency inside one process, and the schema.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "crypto.hpp"
#include "error.hpp"
#include "repo.hpp"
#include "service.hpp"

namespace tavo {
namespace {

namespace json = boost::json;

// An unset variable becomes an empty string, because a std::string must not be built from a null
// pointer; SetUp reads empty as "skip".
std::string pg_url() {
  const char* url = std::getenv("TAVO_TEST_PG_URL");
  return url ? url : "";
}

// A fresh, empty database for each test.
std::string fresh_db(const std::string& engine) {
  // Each SQLite database gets a directory of its own, so TearDown can remove everything the engine
  // put beside the file by deleting the parent directory.
  if (engine == "sqlite") {
    auto dir =
        std::filesystem::temp_directory_path() / ("tavo-sync-unit-" + to_hex(random_bytes(6)));
    std::filesystem::create_directories(dir);
    return "sqlite:" + (dir / "sync.db").string();
  }
  auto c = open_postgres(pg_url());
  std::string name = "tavo_unit_" + to_hex(random_bytes(6));
  c->exec_script("CREATE DATABASE " + name);
  std::string base = pg_url(), query;
  // The query part is cut off before the last slash is searched, since a parameter may contain a
  // slash itself. A base ending in /main?a=b thus becomes /NAME?a=b, with NAME the new database
  // and the parameters kept.
  if (auto q = base.find('?'); q != std::string::npos) {
    query = base.substr(q);
    base = base.substr(0, q);
  }
  return base.substr(0, base.rfind('/')) + "/" + name + query;
}

// Runs each test once per engine, on its own database and with a service whose clock the test
// moves by hand. Tests that need other limits replace service_ on the same store. service_ holds a
// reference to *store_, so whoever replaces the store must reset the service first.
class Handler : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // A skip here leaves url_, store_ and service_ empty, and TearDown still runs afterwards, so
    // it has to cope with that.
    if (GetParam() == "postgresql" && pg_url().empty())
      GTEST_SKIP() << "TAVO_TEST_PG_URL is not set";
    url_ = fresh_db(GetParam());
    store_ = Store::open(url_, 8);
    Config config;
    // With dev_codes the reply to send-code carries the code itself, which is how the helpers sign
    // in without mail.
    config.dev_codes = true;
    config.rate_limit = 0;
    service_ = std::make_unique<Service>(config, *store_, nullptr, [this] { return now_.load(); });
  }

  // Goes straight into handle_request, with no socket between. All calls share one client address,
  // so limits counted per client add up over a whole test.
  Response call(std::string method, std::string target, std::string body = {},
                std::string token = {}) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    r.client = "192.0.2.1";
    if (!token.empty()) r.authorization = "Bearer " + token;
    return service_->handle_request(r);
  }

  // A wrong status is only recorded, not fatal, because a fatal assertion cannot be used in a
  // function that returns a value. The parse that follows may then throw or give an error body.
  json::value ok(std::string method, std::string target, std::string body = {},
                 std::string token = {}) {
    Response r = call(std::move(method), std::move(target), std::move(body), std::move(token));
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }

  std::string send_code(const std::string& email) {
    return std::string(ok("POST", "/api/auth/send-code", R"({"email":")" + email + R"("})")
                           .at("devCode")
                           .as_string());
  }

  Response verify(const std::string& email, const std::string& code) {
    return call("POST", "/api/auth/verify",
                R"({"email":")" + email + R"(","code":")" + code + R"("})");
  }

  std::string sign_in(const std::string& email) {
    Response r = verify(email, send_code(email));
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(json::parse(r.body).at("token").as_string());
  }

  static std::string code_of(const Response& r) {
    return std::string(json::parse(r.body).at("code").as_string());
  }

  // The service goes before the store it refers to, and both before the files are deleted, so no
  // connection is open on them.
  void TearDown() override {
    service_.reset();
    store_.reset();
    // The prefix test also covers a skipped test, whose url_ is empty and must not lead to a
    // removal. 7 is the length of "sqlite:".
    if (url_.rfind("sqlite:", 0) == 0)
      std::filesystem::remove_all(std::filesystem::path(url_.substr(7)).parent_path());
  }

  // Milliseconds, moved only by the tests. Atomic because services read it from several threads,
  // as in the test with concurrent pushes. The clock lambdas capture `this`, so one value drives
  // every service a test creates.
  std::atomic<std::int64_t> now_{1'700'000'000'000};
  std::string url_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Service> service_;
};

TEST_P(Handler, CodesExpireAfterTenMinutes) {
  struct Case {
    std::int64_t wait_ms;
    int status;
  };
  // The two sides of the limit: one millisecond before the end the code still works, and at
  // exactly code_validity_ms it is refused.
  const Case cases[] = {{Service::code_validity_ms - 1, 200}, {Service::code_validity_ms, 400}};
  for (const auto& c : cases) {
    std::string code = send_code("clock@example.com");
    now_ += c.wait_ms;
    Response r = verify("clock@example.com", code);
    EXPECT_EQ(r.status, c.status) << c.wait_ms << " " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(code_of(r), "INVALID_CODE");
    }
    now_ += Service::send_window_ms;  // keep the send limit out of the way
  }
}

TEST_P(Handler, SendLimitsOpenAgainAfterTheWindow) {
  // The clock stands still in this loop, so all sends fall into one window and use up exactly what
  // an address may have. The next one must be refused until the window has passed.
  for (int i = 0; i < Service::codes_per_address; ++i) send_code("window@example.com");
  Response r = call("POST", "/api/auth/send-code", R"({"email":"window@example.com"})");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(code_of(r), "RATE_LIMITED");
  now_ += Service::send_window_ms;
  send_code("window@example.com");
}

// Sixteen threads push to one account at once. If two writes could read the same last number,
// records would share it and a pull would miss some; 320 distinct ids together with a final cursor
// of 320 show that no number was shared or skipped.
TEST_P(Handler, ConcurrentPushesGetDistinctConsecutiveNumbers) {
  std::string token = sign_in("many@example.com");
  constexpr int threads = 16, per_thread = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        // Thread and step make ids such as "3-17", unique over all threads, so that no push is
        // answered as a duplicate or a conflict.
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        std::string body = R"({"operations":[{"id":"op-)" + id +
                           R"(","entity":"todo","entityId":")" + id +
                           R"(","action":"create","payload":{"id":")" + id + R"("}}]})";
        // Worker threads only count failures; the comparison happens on the main thread after the
        // join.
        if (call("POST", "/api/sync/push", body, token).status != 200) ++failures;
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(failures, 0);
  json::value page = ok("GET", "/api/sync/pull?cursor=0&limit=1000", {}, token);
  std::set<std::string> ids;
  for (const auto& ch : page.at("changes").as_array())
    ids.insert(std::string(ch.at("payload").at("id").as_string()));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(threads * per_thread));
  EXPECT_EQ(page.at("cursor").as_int64(), threads * per_thread);
}

TEST_P(Handler, SchemaIsKeptAcrossRestartsAndNewerSchemasAreRefused) {
  std::string token = sign_in("restart@example.com");
  // Both are closed before the database is opened again, so the second Store sees only what was
  // really stored.
  service_.reset();
  store_.reset();
  store_ = Store::open(url_, 2);
  service_ = std::make_unique<Service>(Config{}, *store_, nullptr, [this] { return now_.load(); });
  EXPECT_EQ(call("GET", "/api/auth/me", {}, token).status, 200) << "sessions survive a restart";
  // Writes a version one above what this build knows, as a later build would leave it.
  store_->write("x", [](Connection& c) {
    c.query("UPDATE schema_version SET version = ?", {std::int64_t{Store::schema_version + 1}});
  });
  service_.reset();
  store_.reset();
  // The open must fail with a DbError, and its text must contain "newer", so that an operator can
  // tell this refusal from a damaged or unreachable database.
  try {
    Store::open(url_, 1);
    FAIL() << "a database from a newer version must be refused";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("newer"), std::string::npos) << e.what();
  }
}

// Checks that operation ids stored before the schema had a column for their age are not forgotten
// right after the upgrade. An operation is applied, the database is taken back to the first
// schema, and the same operation is pushed again nearly a whole window after reopening.
TEST_P(Handler, OperationIdsFromBeforeTheirAgeWasKeptStartTheirWindowAtTheUpgrade) {
  // Store::open is given no clock, so the test's own starts at the real time here; with the
  // fixture's fixed time, ages stamped during an upgrade and the pruning below would not be on one
  // scale.
  now_ = std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count();
  std::string token = sign_in("upgrade@example.com");
  const std::string push = R"({"operations":[{"id":"op-old","entity":"todo","entityId":"t1",)"
                           R"("action":"create","payload":{"id":"t1","version":1}}]})";
  // Sends exactly the same operation each time, so the answer depends only on what the service
  // still remembers of it.
  auto status = [&] {
    return std::string(
        ok("POST", "/api/sync/push", push, token).at("results").at(0).at("status").as_string());
  };
  EXPECT_EQ(status(), "applied");
  // Back to the first schema, as a database written before the upgrade looks.
  store_->write("x", [](Connection& c) {
    // Everything later schema versions added has to go, including the indexes on dropped columns,
    // which come first because a column that an index uses cannot be dropped. A new schema version
    // needs its additions listed here too.
    c.exec_script(
        "DROP INDEX sessions_used; DROP INDEX applied_ops_age; DROP INDEX code_sends_age; "
        "DROP INDEX sign_in_codes_age; ALTER TABLE sessions DROP COLUMN last_used; "
        "ALTER TABLE applied_ops DROP COLUMN applied_at; "
        "ALTER TABLE accounts DROP COLUMN record_count; "
        "ALTER TABLE accounts DROP COLUMN stored_bytes; ALTER TABLE records DROP COLUMN live; "
        "DROP TABLE service_meta; DROP TABLE vaults; DROP TABLE key_downloads; "
        "DROP TABLE pairing_misses; DROP TABLE pairings; UPDATE schema_version SET version = 1");
  });
  service_.reset();
  store_.reset();
  store_ = Store::open(url_, 2);
  Config config;
  config.rate_limit = 0;
  service_ = std::make_unique<Service>(config, *store_, nullptr, [this] { return now_.load(); });
  // One day, 86,400,000 ms, short of the window counted from the reopening.
  now_ += config.ops_window.count() - 86'400'000;
  service_->prune();
  // If the id had been pruned, the answer would be "conflict" instead, since version 1 is already
  // stored.
  EXPECT_EQ(status(), "duplicate") << "a repeat within the window after the upgrade";
}

// What the account's quota counts, as stored.
repo::Usage stored_usage(Store& store, const std::string& email) {
  repo::Usage u;
  store.read([&](Connection& c) {
    auto rows = c.query("SELECT record_count, stored_bytes FROM accounts WHERE email = ?", {email});
    u = {rows.at(0).integer(0), rows.at(0).integer(1)};
  });
  return u;
}

// Compares the stored totals with sums worked out by hand, three times: after pushing, after an
// upgrade that has to recount, and after the operation ids have been pruned.
TEST_P(Handler, TombstonesCountByBytesAndOperationIdsUntilPruned) {
  std::string token = sign_in("usage@example.com");
  // Live, tombstone, and a record without the member (counted as live: the quota must not
  // be escaped by leaving it out).
  const std::string bodies[] = {R"({"id":"a","deletedAt":null})", R"({"id":"b","deletedAt":5})",
                                R"({"id":"c"})"};
  // Ids of different lengths, 4, 5 and 6 characters, so that a count which ignored their size or
  // mixed them up would not give the expected sum.
  const std::string op_ids[] = {"op-1", "op-22", "op-333"};
  std::string ops;
  std::int64_t body_bytes = 0, op_bytes = 0;
  for (int i = 0; i < 3; ++i) {
    if (!ops.empty()) ops += ',';
    ops += R"({"id":")" + op_ids[i] + R"(","entity":"todo","entityId":")" +
           std::string(1, static_cast<char>('a' + i)) + R"(","action":"create","payload":)" +
           bodies[i] + "}";
    // The bodies are already compact JSON and new to the account, so they are stored without
    // restamping and the length sent is the length counted.
    body_bytes += static_cast<std::int64_t>(bodies[i].size());
    op_bytes += static_cast<std::int64_t>(op_ids[i].size()) + repo::op_row_bytes;
  }
  ok("POST", "/api/sync/push", R"({"operations":[)" + ops + "]}", token);
  repo::Usage u = stored_usage(*store_, "usage@example.com");
  EXPECT_EQ(u.records, 2);
  EXPECT_EQ(u.bytes, body_bytes + op_bytes);

  // A database of version 2 counted every record and no operation id; the upgrade recounts.
  store_->write("x", [](Connection& c) {
    // The totals are set to 3 and 1, which fit neither expected sum. If the expectations hold
    // after reopening, they can only come from a recount.
    c.exec_script(
        "ALTER TABLE records DROP COLUMN live; UPDATE accounts SET record_count = 3, "
        "stored_bytes = 1; DROP TABLE service_meta; DROP TABLE vaults; DROP TABLE key_downloads; "
        "DROP TABLE pairing_misses; DROP TABLE pairings; UPDATE schema_version SET version = 2");
  });
  service_.reset();
  store_.reset();
  store_ = Store::open(url_, 2);
  Config config;
  config.rate_limit = 0;
  service_ = std::make_unique<Service>(config, *store_, nullptr, [this] { return now_.load(); });
  u = stored_usage(*store_, "usage@example.com");
  EXPECT_EQ(u.records, 2);
  EXPECT_EQ(u.bytes, body_bytes + op_bytes);

  // Past their window the ids are forgotten and stop counting.
  now_ += config.ops_window.count() + 1;
  // The clock is now one millisecond past the window, so all three ids must go. Only the bytes
  // drop; the record count expected is still 2.
  service_->prune();
  u = stored_usage(*store_, "usage@example.com");
  EXPECT_EQ(u.records, 2);
  EXPECT_EQ(u.bytes, body_bytes);
}

TEST_P(Handler, MigrateListsAHundredRejectionsRuleFirstAndCountsTheRest) {
  Config config;
  config.dev_codes = true;
  config.rate_limit = 0;
  // One record fits the account, so of three good ones two meet the quota.
  config.max_records = 1;
  service_ = std::make_unique<Service>(config, *store_, nullptr, [this] { return now_.load(); });
  std::string token = sign_in("many@example.com");
  struct Case {
    int bad, good;
    std::size_t listed;
    std::int64_t more, quota_listed;
  };
  // `good` records of which one fits; `bad` ones break the record rule.
  const Case cases[] = {{0, 3, 2, 0, 2}, {99, 3, 100, 1, 1}, {150, 3, 100, 52, 0}};
  // The expected numbers come from adding both kinds of rejection. With 99 bad and 3 good there
  // are 99 + 2 = 101, so 100 listed and 1 counted; with 150 bad there are 152, so the list is full
  // before any quota refusal and 52 are left.
  for (const auto& c : cases) {
    std::string todos;
    for (int i = 0; i < c.bad + c.good; ++i) {
      if (!todos.empty()) todos += ',';
      // A bare 0 is not an object and so breaks the record rule. Good ids join the position and
      // the case's `bad`, such as "g9999" for the first good record of the second case, which
      // keeps the cases from sharing ids.
      todos +=
          i < c.bad ? "0" : R"({"id":"g)" + std::to_string(i) + std::to_string(c.bad) + R"("})";
    }
    json::value reply = ok("POST", "/api/sync/migrate",
                           R"({"todos":[)" + todos + R"(],"categories":[],"settings":{}})", token);
    const auto& listed = reply.at("rejected").as_array();
    EXPECT_EQ(listed.size(), c.listed) << c.bad;
    EXPECT_EQ(reply.at("moreRejected").as_int64(), c.more) << c.bad;
    std::int64_t quota = 0;
    // Adds 1 for each entry with the quota's code, which shows that rule breaches take the places
    // in the list first.
    for (const auto& r : listed) quota += r.at("code").as_string() == "QUOTA_EXCEEDED";
    EXPECT_EQ(quota, c.quota_listed) << c.bad;
    // Deleting the one that fitted makes room for the next case's.
    ok("POST", "/api/sync/migrate",
       R"({"todos":[{"id":"g)" + std::to_string(c.bad) + std::to_string(c.bad) +
           R"(","deletedAt":1,"updatedAt":5}],"categories":[],"settings":{}})",
       token);
  }
}

// Four sessions of one account each hold a stream open, and each meets another fate: signed out,
// left idle, pruned away, kept in use. Every step also checks that the other streams stay open,
// since ending by account instead of by session would close them all.
TEST_P(Handler, StreamsEndWhenTheirSessionsEnd) {
  EventHub hub({});
  Config config;
  config.dev_codes = true;
  config.rate_limit = 0;
  // One idle hour, so the steps of 1,800,000 ms below are half the idle time each.
  config.session_idle = std::chrono::hours(1);
  service_ = std::make_unique<Service>(
      config, *store_, nullptr, [this] { return now_.load(); }, &hub);
  struct Open {
    std::shared_ptr<StreamStart> start;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  };
  // Attaches callbacks as a connection would. The first ignores announced numbers; the second
  // raises the flag when the stream is ended. The flag is shared with the callback by pointer, so
  // it stays valid while the Open is copied about.
  auto open = [&](const std::string& token) {
    Open o;
    o.start = call("GET", "/api/sync/events?cursor=0", {}, token).stream;
    EXPECT_TRUE(o.start);
    o.start->subscription->attach([](std::int64_t) {}, [e = o.ended] { *e = true; });
    return o;
  };
  std::string signed_out = sign_in("streams@example.com"), idle = sign_in("streams@example.com"),
              pruned = sign_in("streams@example.com"), used = sign_in("streams@example.com");
  Open a = open(signed_out), b = open(idle), c = open(pruned), d = open(used);

  ok("POST", "/api/auth/logout", {}, signed_out);
  EXPECT_TRUE(*a.ended) << "logout ends the stream at once";
  EXPECT_FALSE(*b.ended || *c.ended || *d.ended);

  // Half the idle time later one session is used; the other two are not.
  now_ += 1'800'000;
  // Any authenticated request renews its session. This one now ends at 90 minutes from the start,
  // while the idle one still ends at 60.
  ok("GET", "/api/auth/me", {}, used);
  service_->check_streams();
  EXPECT_FALSE(*b.ended || *c.ended || *d.ended) << "every session is still alive";
  // Gone from the database, as pruning on another instance would leave it.
  store_->write("x", [&](Connection& conn) { repo::delete_session(conn, sha256_hex(pruned)); });
  // The row was deleted behind the service's back, so the stream can only end because pruning
  // compares the open streams with the sessions that still exist.
  service_->prune();
  EXPECT_TRUE(*c.ended) << "a session pruned away";
  EXPECT_FALSE(*b.ended);
  now_ += 1'800'000;
  // An hour after the start the idle session is over and the used one has half an hour left. That
  // is longer than stream_recheck, so the returned wait is held to that bound.
  auto wait = service_->check_streams();
  EXPECT_TRUE(*b.ended) << "idle for its whole time";
  EXPECT_FALSE(*d.ended) << "the session in use";
  EXPECT_EQ(wait, Service::stream_recheck) << "the used session ends in half an hour";
  now_ += 1'800'000 - 100;
  // The used session's hour is up in 100 ms. The expected wait is one millisecond more, so that
  // the next check finds it ended and not just on the edge.
  EXPECT_EQ(service_->check_streams(), std::chrono::milliseconds(101))
      << "next: just after the used session would end";
  for (Open* o : {&a, &b, &c, &d}) o->start->subscription->detach();
  service_.reset();  // its watch thread goes before the hub
}

// Forces a failing write and a good one to queue behind a blocked writer, then checks that the
// failure undoes only its own work. Without that separation the push would answer an error or,
// worse, report success for something rolled back with its neighbour.
TEST_P(Handler, AFailingJobLeavesTheRestOfItsBatchIntact) {
  std::string token = sign_in("batch@example.com");
  // Hold the writer so that the next two jobs land in one batch.
  std::promise<void> gate;
  // A shared_future lets the holder's job wait on the main thread's signal. The job keeps the
  // writer busy until set_value.
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    store_->write("0", [&](Connection&) {
      holding = true;
      opened.wait();
    });
  });
  while (!holding) std::this_thread::yield();
  // A DbError inside the job must reach the caller as an ApiError, the kind handlers turn into a
  // reply.
  std::thread bad([&] {
    EXPECT_THROW(
        store_->write("a", [&](Connection& c) { c.query("INSERT INTO no_such_table VALUES (1)"); }),
        ApiError);
  });
  Response r;
  std::thread good([&] {
    r = call(
        "POST", "/api/sync/push",
        R"({"operations":[{"id":"o1","entity":"todo","entityId":"k","action":"create","payload":{"id":"k"}}]})",
        token);
  });
  // Gives both threads time to queue their jobs. It is a matter of timing only: if one came late,
  // the expectations would still hold but the shared batch would not be tested.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  gate.set_value();
  for (auto* t : {&holder, &bad, &good}) t->join();
  EXPECT_EQ(r.status, 200) << r.body;
  // Cursor 1 shows that the good push was stored and that the failed job used up no number.
  EXPECT_EQ(ok("GET", "/api/sync/pull?cursor=0", {}, token).at("cursor").as_int64(), 1);
}

// A connection that fails at the n-th statement from the moment it is armed, so that every
// storage step of a request fails once in turn.
struct FailPoint {
  std::atomic<long> left{-1};  // -1: never fail
  // Counts down and fires at zero. Armed with 2, it lets two steps pass and fails the third, which
  // leaves -1, so it is disarmed again and fails only once. Whatever the request does after the
  // failure meets a working storage.
  bool hit() { return left.load() >= 0 && left.fetch_sub(1) == 0; }
};

// Passes every call on to a real connection after asking the fail point, so beginning, statements
// and commit can each be the step that fails.
class FailingConnection final : public Connection {
 public:
  FailingConnection(std::unique_ptr<Connection> inner, FailPoint& fail)
      : inner_(std::move(inner)), fail_(fail) {}
  Rows query(std::string_view sql, const Params& params) override {
    check();
    return inner_->query(sql, params);
  }
  void exec_script(std::string_view sql) override {
    check();
    inner_->exec_script(sql);
  }
  void begin_read() override {
    check();
    inner_->begin_read();
  }
  void begin_write() override {
    check();
    inner_->begin_write();
  }
  void commit() override {
    check();
    inner_->commit();
  }
  // Not counted, so the cleanup after an injected failure does its work and does not use up a
  // step.
  void rollback() override { inner_->rollback(); }
  void lock_schema() override { inner_->lock_schema(); }
  bool broken() const override { return inner_->broken(); }
  std::string_view engine() const override { return inner_->engine(); }

 private:
  void check() {
    if (fail_.hit()) throw DbError("injected failure");
  }
  std::unique_ptr<Connection> inner_;
  FailPoint& fail_;
};

// Repeats each request with the failure one step later every time, until a run meets no failure.
// Each failed run must answer 503 and leave the account as it was, so a half-stored batch shows at
// whichever step it would occur.
TEST_P(Handler, AStorageFailureAtAnyStepAnswers503AndStoresNothing) {
  std::string token = sign_in("fail@example.com");
  // The sign-in above used the ordinary store. Its session lives in the database, so the token
  // still works after the store is replaced by one whose connections can fail.
  service_.reset();
  store_.reset();
  FailPoint fail;
  std::string url = url_;
  // The Store gets a function that makes connections, so each one it opens is wrapped and all
  // share the one fail point.
  store_ = std::make_unique<Store>(
      [&fail, url] {
        auto inner = url.rfind("sqlite:", 0) == 0 ? open_sqlite(url.substr(7)) : open_postgres(url);
        return std::make_unique<FailingConnection>(std::move(inner), fail);
      },
      2);
  Config config;
  config.rate_limit = 0;
  // Every storage call here is a step of the request under test: no background rereading.
  config.meta_recheck = std::chrono::milliseconds{0};
  service_ = std::make_unique<Service>(config, *store_, nullptr, [this] { return now_.load(); });
  const std::string push =
      R"({"operations":[{"id":"o1","entity":"todo","entityId":"a","action":"create","payload":{"id":"a"}},)"
      R"({"id":"o2","entity":"todo","entityId":"b","action":"create","payload":{"id":"b"}}]})";
  const std::string migrate =
      R"({"todos":[{"id":"c","version":1}],"categories":[],"settings":{"k":1}})";
  for (const auto& [target, body] :
       {std::pair{"/api/sync/push", push}, std::pair{"/api/sync/migrate", migrate}}) {
    // Read anew for each target, because the push that finally succeeds changes the account before
    // migrate is tried.
    json::value before = ok("GET", "/api/todos", {}, token);
    int failures = 0;
    // No fixed number of steps: `n` grows until the request has fewer steps than that and
    // succeeds. The bound of 100 below only stops a loop that would never end.
    for (long n = 0;; ++n) {
      fail.left = n;
      Response r = call("POST", target, body, token);
      // Disarmed before anything else is read, or the comparison below could use up the failure
      // itself.
      fail.left = -1;
      if (r.status == 200) break;
      ++failures;
      ASSERT_EQ(r.status, 503) << target << " step " << n << ": " << r.body;
      EXPECT_EQ(code_of(r), "UNAVAILABLE");
      EXPECT_EQ(ok("GET", "/api/todos", {}, token), before)
          << target << " step " << n << " left a trace";
      ASSERT_LT(n, 100) << "never succeeded";
    }
    // Guards the test itself: if the fail point were no longer reached, the first run would
    // succeed and the loop would have proved nothing.
    EXPECT_GT(failures, 3) << target;
  }
  // Zero makes the very next counted step fail.
  fail.left = 0;
  EXPECT_EQ(call("GET", "/api/health").status, 503) << "health reports a storage that fails";
  fail.left = -1;
  EXPECT_EQ(call("GET", "/api/health").status, 200);
  json::value after = ok("GET", "/api/todos", {}, token);
  EXPECT_EQ(after.at("todos").as_array().size(), 3u);
  // Two pushed records and one migrated make 3; the setting takes no number. A higher cursor would
  // mean that one of the failed runs had used some up.
  EXPECT_EQ(after.at("cursor").as_int64(), 3);
}

TEST_P(Handler, SessionsEndAfterTheirIdleTimeAndUseRenewsThem) {
  Config config;
  config.dev_codes = true;
  config.rate_limit = 0;
  config.session_idle = std::chrono::seconds(60);
  service_ = std::make_unique<Service>(config, *store_, nullptr, [this] { return now_.load(); });
  std::string token = sign_in("idle@example.com");
  // Three steps of 50 seconds make 150, more than twice the idle time of 60. The session lasts
  // only if each request starts its time again.
  for (int i = 0; i < 3; ++i) {
    now_ += 50'000;  // under the idle time each step, and in all far beyond it
    EXPECT_EQ(call("GET", "/api/auth/me", {}, token).status, 200) << "step " << i;
  }
  EXPECT_EQ(call("GET", "/api/sync/pull?cursor=0", {}, token).status, 200);
  // One millisecond past the idle time since the pull, which was the last use. The three targets
  // take different ways to the session check, and logout comes after them, so an ended session
  // cannot even sign itself out.
  now_ += 60'001;
  for (const char* target : {"/api/auth/me", "/api/sync/pull?cursor=0", "/api/todos"})
    EXPECT_EQ(call("GET", target, {}, token).status, 401) << target;
  EXPECT_EQ(call("POST", "/api/auth/logout", {}, token).status, 401);
  service_->prune();
  std::int64_t sessions = -1;
  // Counts all rows of the table; the test made one session, so zero means that one is gone.
  store_->read_one(
      [&](Connection& c) { sessions = c.query("SELECT COUNT(*) FROM sessions")[0].integer(0); });
  EXPECT_EQ(sessions, 0) << "pruning forgets ended sessions";
}

TEST_P(Handler, FailedVerificationsAreBudgetedPerAddressAcrossCodes) {
  const std::string address = "guess@example.com";
  // Two codes with five wrong tries each: ten failures within the hour.
  for (int round = 0; round < 2; ++round) {
    std::string code = send_code(address);
    // Chosen so that it cannot happen to be the code that was sent.
    std::string wrong = code == "000000" ? "111111" : "000000";
    for (int i = 0; i < 5; ++i) EXPECT_EQ(code_of(verify(address, wrong)), "INVALID_CODE");
  }
  // A third code, so what blocks it cannot be the tries of one code; it has to be the ten failures
  // counted for the address.
  std::string code = send_code(address);
  Response r = verify(address, code);
  EXPECT_EQ(r.status, 429) << "the right code too, once the budget is spent";
  EXPECT_EQ(code_of(r), "TOO_MANY_ATTEMPTS");
  EXPECT_EQ(verify("other@example.com", send_code("other@example.com")).status, 200)
      << "other addresses are not affected";
  // Just over an hour, after which the failures above no longer count. A new code is sent as well,
  // since the earlier one has expired by then.
  now_ += 3'600'001;
  EXPECT_EQ(verify(address, send_code(address)).status, 200) << "an hour later a code works again";
}

TEST_P(Handler, QuotasRefuseOnlyWhatGrowsTheAccount) {
  Config config;
  config.dev_codes = true;
  config.rate_limit = 0;
  config.max_records = 3;
  config.max_stored_bytes = 4096;
  service_ = std::make_unique<Service>(config, *store_, nullptr, [this] { return now_.load(); });
  std::string token = sign_in("quota@example.com");
  // Pushes one record and returns the refusal's code if there is one, otherwise the status. The
  // operation id joins id and version, so pushing "a" at version 2 twice sends the same id,
  // "op-a2", both times.
  auto push = [&](const std::string& id, int version, std::size_t notes) {
    std::string payload = R"({"id":")" + id + R"(","version":)" + std::to_string(version) +
                          R"(,"notes":")" + std::string(notes, 'n') + R"("})";
    json::value reply = ok("POST", "/api/sync/push",
                           R"({"operations":[{"id":"op-)" + id + std::to_string(version) +
                               R"(","entity":"todo","entityId":")" + id +
                               R"(","action":"update","payload":)" + payload + "}]}",
                           token);
    const auto& result = reply.at("results").at(0).as_object();
    return std::string(result.at(result.contains("code") ? "code" : "status").as_string());
  };
  EXPECT_EQ(push("a", 1, 10), "applied");
  EXPECT_EQ(push("b", 1, 10), "applied");
  EXPECT_EQ(push("c", 1, 3000), "applied");
  EXPECT_EQ(push("d", 1, 10), "QUOTA_EXCEEDED") << "a fourth record";
  // The three bodies hold about 3,100 bytes, and 2,000 more would pass 4,096. The version is not
  // the reason: 2 is above the stored 1.
  EXPECT_EQ(push("a", 2, 2000), "QUOTA_EXCEEDED") << "over the bytes";
  EXPECT_EQ(push("c", 2, 10), "applied") << "shrinking always goes through";
  // After "c" has shrunk the bodies are far below 200 bytes, so the same push now fits. It is
  // answered "applied" and not "duplicate" because a refused operation is not remembered.
  EXPECT_EQ(push("a", 2, 2000), "applied") << "room again";
  json::value migrated = ok(
      "POST", "/api/sync/migrate",
      R"({"todos":[{"id":"e","version":1}],"categories":[],"settings":{"theme":"dark"}})", token);
  std::vector<std::string> over;
  for (const auto& item : migrated.at("rejected").as_array())
    over.emplace_back(item.at("code").as_string());
  EXPECT_EQ(over, (std::vector<std::string>{"QUOTA_EXCEEDED", "QUOTA_EXCEEDED"}));
  EXPECT_EQ(ok("GET", "/api/todos", {}, token).at("todos").as_array().size(), 3u);
}

TEST_P(Handler, PullPagesAreBoundedInBytesAndAlwaysAdvance) {
  std::string token = sign_in("pages@example.com");
  std::string ops;
  for (int i = 0; i < 5; ++i) {
    if (!ops.empty()) ops += ',';
    ops += R"({"id":"o)" + std::to_string(i) + R"(","entity":"todo","entityId":"t)" +
           std::to_string(i) + R"(","action":"create","payload":{"id":"t)" + std::to_string(i) +
           R"(","notes":")" + std::string(400 * 1024, 'n') + R"("}})";
  }
  ok("POST", "/api/sync/push", R"({"operations":[)" + ops + "]}", token);
  std::vector<std::size_t> pages;
  std::int64_t cursor = 0;
  // Follows the cursor as a device does until hasMore is false. The bound inside stops the test if
  // a page ever failed to move the cursor forward.
  for (bool more = true; more;) {
    json::value page = ok("GET", "/api/sync/pull?cursor=" + std::to_string(cursor), {}, token);
    pages.push_back(page.at("changes").as_array().size());
    cursor = page.at("cursor").as_int64();
    more = page.at("hasMore").as_bool();
    ASSERT_LT(pages.size(), 6u);
  }
  // 400 KiB each: a page takes records while less than 1 MiB came before them.
  EXPECT_EQ(pages, (std::vector<std::size_t>{3, 2}));
  // The last of the five numbers, so nothing is left behind the final page.
  EXPECT_EQ(cursor, 5);
}

// A pull page must cost the same wherever its cursor stands: its statement reads the
// account's records through records_change in change order, and nothing sorts or reads the
// records after the page. The plans are read on a database of many accounts with the
// planner's statistics, as one in service has them.
TEST_P(Handler, PullPagesReadOnlyTheirOwnRecordsInIndexOrder) {
  // Forty accounts of 5,000 records each. On a small or single-account table a planner may well
  // prefer a full scan, and the plans below would then say nothing.
  store_->write("fill", [](Connection& c) {
    c.exec_script(
        "WITH RECURSIVE a(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM a WHERE i < 40) "
        "INSERT INTO accounts (id, email, created_at, seq) SELECT 'p' || i, 'p' || i || "
        "'@example.com', 0, 5000 FROM a");
    c.exec_script("UPDATE accounts SET stored_bytes = 100000 WHERE id LIKE 'p%'");
    c.exec_script(
        "WITH RECURSIVE a(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM a WHERE i < 40), "
        "r(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM r WHERE j < 5000) "
        "INSERT INTO records (account_id, entity, entity_id, body, version, updated_at, seq, live) "
        "SELECT 'p' || i, 'todo', 't' || j, '{\"id\":\"t' || j || '\"}', 1, 0, j, 1 "
        "FROM r CROSS JOIN a");
    // Gives each account a session whose hash is "h" and the account id, so "hp7" below stands for
    // account p7. last_used is 1, above the cutoff of 0 that the statements are given.
    c.exec_script(
        "INSERT INTO sessions (token_hash, account_id, created_at, last_used) "
        "SELECT 'h' || id, id, 0, 1 FROM accounts");
    c.exec_script("ANALYZE");
  });
  // The parameters in the order changes_after binds them, as each statement names them.
  struct Case {
    const char* name;
    const char* sql;
    Params params;
  };
  const Case cases[] = {
      {"a page",
       repo::pull_sql,
       {std::string("hp7"), std::int64_t{0}, std::int64_t{1000}, std::int64_t{501}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string plan;
    store_->read_one([&](Connection& c) {
      if (c.engine() == "sqlite") {
        // id, parent, detail: the records' search, and no sort among its siblings (a sort
        // there would order every record after the cursor before the limit).
        auto rows = c.query(std::string("EXPLAIN QUERY PLAN ") + k.sql, k.params);
        // Remembers which part of the plan holds the records' search. Only a sort with that same
        // parent is a failure; one elsewhere in the plan does not touch the records.
        std::int64_t parent = -1;
        for (const auto& row : rows) {
          plan += row.text(3) + "\n";
          if (row.text(3).find("records_change (account_id=? AND seq>?)") != std::string::npos)
            parent = row.integer(1);
        }
        ASSERT_NE(parent, -1) << plan;
        for (const auto& row : rows)
          EXPECT_FALSE(row.integer(1) == parent &&
                       row.text(3).find("TEMP B-TREE") != std::string::npos)
              << plan;
      } else {
        // The plan for these values, and the generic one a prepared statement may settle on
        // after five runs.
        std::string sql = k.sql, numbered, types, values;
        int n = 0;
        // Turns each question mark into $1, $2 and so on, which PREPARE needs. This works only
        // while the statement has no question mark inside a literal.
        for (char ch : sql) numbered += ch == '?' ? "$" + std::to_string(++n) : std::string(1, ch);
        for (const auto& v : k.params) {
          if (!types.empty()) types += ", ", values += ", ";
          bool text = std::holds_alternative<std::string>(v);
          types += text ? "text" : "bigint";
          values += text ? "'" + std::get<std::string>(v) + "'"
                         : std::to_string(std::get<std::int64_t>(v));
        }
        c.exec_script("PREPARE plan_check (" + types + ") AS " + numbered);
        // Both modes are tried because a prepared statement can be planned for its values or once
        // for all values, and the second plan could be the worse one.
        for (const char* mode : {"force_custom_plan", "force_generic_plan"}) {
          c.exec_script(std::string("SET plan_cache_mode = ") + mode);
          plan += std::string("-- ") + mode + "\n";
          for (const auto& row : c.query("EXPLAIN EXECUTE plan_check(" + values + ")"))
            plan += row.text(0) + "\n";
        }
        c.exec_script("RESET plan_cache_mode; DEALLOCATE plan_check");
        // The records come from an index scan of records_change bound by account and cursor,
        // right under the limit: no sort and no scan of the table between them.
        for (std::size_t from = 0; (from = plan.find("-- force_", from)) != std::string::npos;) {
          auto next = plan.find("-- force_", from + 1);
          // Cuts out the plan of one mode, so that a good line in one cannot cover for a bad one
          // in the other.
          std::string one = plan.substr(from, next == std::string::npos ? next : next - from);
          from = from + 1;
          auto scan = one.find("Index Scan using records_change on records");
          ASSERT_NE(scan, std::string::npos) << one;
          auto cond = one.find("Index Cond: ((account_id = ", scan);
          ASSERT_NE(cond, std::string::npos) << one;
          EXPECT_NE(one.find("(seq > ", cond), std::string::npos) << one;
          // Searches backwards from the scan for the nearest Limit above it. The text between the
          // two is what PostgreSQL does with the rows before the limit can stop it, so a sort
          // there would mean that all later records are read.
          auto limit = one.rfind("Limit", scan);
          ASSERT_NE(limit, std::string::npos) << one;
          std::string between = one.substr(limit, scan - limit);
          EXPECT_EQ(between.find("Sort"), std::string::npos) << one;
          EXPECT_EQ(between.find("on records"), std::string::npos) << one;
          EXPECT_EQ(one.find("Seq Scan on records"), std::string::npos) << one;
          EXPECT_EQ(one.find("Bitmap Heap Scan on records"), std::string::npos) << one;
        }
      }
    });
    std::printf("%s (%s):\n%s", k.name, GetParam().c_str(), plan.c_str());
  }
  // A snapshot's lists come in change order from records_change: on SQLite nothing sorts the
  // account's records.
  std::string plan;
  store_->read_one([&](Connection& c) {
    if (c.engine() == "sqlite") {
      for (const auto& row : c.query(std::string("EXPLAIN QUERY PLAN ") + repo::records_sql,
                                     {std::string("p7"), std::string("todo")}))
        plan += row.text(3) + "\n";
      EXPECT_NE(plan.find("USING INDEX records_change (account_id=?)"), std::string::npos) << plan;
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    } else {
      std::string sql = repo::records_sql;
      // Each replacement removes the first question mark left, so the account must be filled in
      // before the entity.
      sql.replace(sql.find('?'), 1, "'p7'");
      sql.replace(sql.find('?'), 1, "'todo'");
      for (const auto& row : c.query("EXPLAIN " + sql)) plan += row.text(0) + "\n";
      // Only this account's records are read, through an index. Whether PostgreSQL then takes
      // them in index order or sorts them (in its own memory) is its planner's choice for a
      // whole list; the service takes the rows one at a time either way.
      EXPECT_NE(plan.find("Index Cond: (account_id = 'p7'::text)"), std::string::npos) << plan;
      EXPECT_EQ(plan.find("Seq Scan on records"), std::string::npos) << plan;
    }
  });
  std::printf("a snapshot's list (%s):\n%s", GetParam().c_str(), plan.c_str());
  // And the statements answer: a page from the middle of an account of 1,000 records.
  std::optional<repo::Changes> page;
  // The byte bound of 100 is what stops this page: eleven bodies of 13 bytes, such as
  // {"id":"t601"}, come to 143, so `cut` must be set before the row limit is reached.
  store_->read_one([&](Connection& c) { page = repo::changes_after(c, "hp7", 0, 600, 11, 100); });
  ASSERT_TRUE(page);
  ASSERT_FALSE(page->records.empty());
  EXPECT_EQ(page->records.front().seq, 601);
  EXPECT_TRUE(page->cut);
  // Ten records lie after 4990, fewer than the eleven asked for and far below the byte bound, so
  // the page ends because the account does.
  store_->read_one(
      [&](Connection& c) { page = repo::changes_after(c, "hp7", 0, 4990, 11, 1 << 30); });
  ASSERT_TRUE(page);
  ASSERT_EQ(page->records.size(), 10u);
  EXPECT_EQ(page->records.back().seq, 5000);
}

// The parameter also names the instance, so a failure shows which engine it came from. SetUp
// compares it with "postgresql" and fresh_db with "sqlite", so the spellings must agree.
INSTANTIATE_TEST_SUITE_P(Engines, Handler, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tavo
