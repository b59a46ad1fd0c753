#pragma once
// Limits that keep one client from taking what the others need: memory for request and
// reply bodies, and connections, both in total and per client address.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tavo {

// The key that limits are counted by: an IPv4 address, or the /64 an IPv6 address is in (one
// subscriber usually holds a whole /64). IPv4-mapped IPv6 addresses count as IPv4.
std::string client_key(const std::string& address);

// Bytes of request bodies being read or handled, and of replies until they are written. A
// lease returns its bytes when destroyed.
class MemoryBudget {
 public:
  MemoryBudget(std::uint64_t total, std::uint64_t per_client)
      : total_(total), per_client_(per_client) {}

  class Lease {
   public:
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // Grows the lease to `bytes` in all; false (and unchanged) when the budget has no room.
    bool grow(std::uint64_t bytes);
    // Gives back what is over `bytes`.
    void trim(std::uint64_t bytes);
    std::uint64_t bytes() const { return bytes_; }

   private:
    friend class MemoryBudget;
    Lease(MemoryBudget& b, std::string client) : budget_(b), client_(std::move(client)) {}
    MemoryBudget& budget_;
    std::string client_;
    std::uint64_t bytes_ = 0;
  };

  // nullptr when taking `bytes` would go over the total or the client's share.
  std::unique_ptr<Lease> take(const std::string& client, std::uint64_t bytes);
  std::uint64_t in_use() const;
  std::uint64_t per_client() const { return per_client_; }
  std::uint64_t total() const { return total_; }

 private:
  bool add(const std::string& client, std::uint64_t more);
  void give_back(const std::string& client, std::uint64_t bytes);

  const std::uint64_t total_, per_client_;
  mutable std::mutex mu_;
  std::uint64_t used_ = 0;
  std::unordered_map<std::string, std::uint64_t> by_client_;
};

// Open connections in total and per client key. One client holds at most its fair share: an
// eighth of the total, and never more than the per-client limit. When the total is full, a
// newcomer takes the place of an idle connection (a keep-alive between requests, a header still
// arriving) of the largest holder that has one and holds more than the newcomer.
class ConnectionCaps {
 public:
  // One connection's place, kept by its session.
  struct Slot {
    std::string client;
    // Waiting for a request header: may be closed to make room. The session sets it.
    std::atomic<bool> idle{false};
    // Closes the connection when it was chosen to make room; runs outside the caps' lock.
    std::function<void()> evict;

   private:
    friend class ConnectionCaps;
    bool capped = true;   // counts against the per-client share
    bool chosen = false;  // already asked to close
  };

  ConnectionCaps(std::size_t total, std::size_t per_client);
  // nullptr when the client is over its share, or the total is full and no place can be freed.
  // A peer that speaks for many clients (a trusted proxy) is counted in the total only.
  std::shared_ptr<Slot> open(const std::string& client, bool capped = true);
  void close(Slot& slot);
  std::size_t count() const;
  std::size_t share() const { return share_; }

 private:
  const std::size_t total_, share_;
  mutable std::mutex mu_;
  std::size_t open_ = 0;
  std::unordered_map<std::string, std::list<std::shared_ptr<Slot>>> by_client_;
};

}  // namespace tavo
