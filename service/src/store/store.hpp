#pragma once
// Storage: a pool of connections for reads and one writer that commits the writes of many
// requests together (group commit), so durable throughput is not one fsync per request.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db.hpp"

namespace tavo {

class Store {
 public:
  using Factory = std::function<std::unique_ptr<Connection>()>;

  // `url` is "sqlite:PATH" or a postgresql:// URL. Creates or upgrades the schema.
  static std::unique_ptr<Store> open(const std::string& url, std::size_t pool_size = 16);

  Store(Factory factory, std::size_t pool_size);
  ~Store();  // finishes queued writes, then closes every connection
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs `fn` inside one read snapshot on a pooled connection.
  void read(const std::function<void(Connection&)>& fn);
  // Runs `fn` on a pooled connection without a transaction: for a single statement, which
  // sees one consistent snapshot by itself and saves the BEGIN and COMMIT round trips.
  void read_one(const std::function<void(Connection&)>& fn);

  // A read snapshot kept open across calls, on a pooled connection that goes back to the
  // pool when this ends: for a reply written piece by piece from one consistent state.
  class HeldRead {
   public:
    HeldRead(Store& store, std::unique_ptr<Connection> c) : store_(store), c_(std::move(c)) {}
    ~HeldRead();
    HeldRead(const HeldRead&) = delete;
    HeldRead& operator=(const HeldRead&) = delete;
    Connection& connection() { return *c_; }

   private:
    Store& store_;
    std::unique_ptr<Connection> c_;
  };
  std::unique_ptr<HeldRead> hold_read();

  // Runs `fn` inside the next group commit and returns once that commit is durable.
  // SQLite has one writer; PostgreSQL several, each committing its own batches, so that the
  // round trips of one batch overlap those of the next.
  // Jobs of one batch run in `key` order (stable), so two instances that share one
  // PostgreSQL database take their row locks in the same order and never deadlock.
  // An exception thrown by `fn` undoes only that job and is rethrown here.
  void write(std::string key, std::function<void(Connection&)> fn);

  std::string_view engine();
  static constexpr int schema_version = 5;
  // The generation of the data, read when the store opened and kept up to date by the
  // service's watch of the database (set_generation): a restore from a backup gives the data
  // a new one (new_generation), and devices that see it merge what they hold back in.
  std::string generation() const {
    std::lock_guard lock(generation_mu_);
    return generation_;
  }
  void set_generation(std::string g) {
    std::lock_guard lock(generation_mu_);
    generation_ = std::move(g);
  }

 private:
  struct Job {
    std::string key;
    std::function<void(Connection&)> fn;
    std::promise<void> done;
    int attempts = 0;
  };

  std::unique_ptr<Connection> acquire();
  void release(std::unique_ptr<Connection> c);
  void writer_loop(std::unique_ptr<Connection> conn);
  void run_batch(std::unique_ptr<Connection>& conn, std::vector<std::unique_ptr<Job>>& batch);
  void upgrade_schema(Connection& c);
  mutable std::mutex generation_mu_;
  std::string generation_;

  Factory factory_;
  std::size_t pool_size_;
  std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_count_ = 0;

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<std::unique_ptr<Job>> queue_;
  bool stopping_ = false;
  std::size_t batch_limit_ = 1;
  std::vector<std::thread> writers_;
  std::string engine_;
};

// The data's generation, and a fresh one for data just restored from a backup.
std::string read_generation(Connection& c);
std::string new_generation(Connection& c);

}  // namespace tavo
