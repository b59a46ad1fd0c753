#pragma once
// Limits that keep one client from taking what the others need: memory for request and
// reply bodies, and connections, both in total and per client address.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tavo {

// The key that limits are counted by: an IPv4 address, or the /64 an IPv6 address is in (one
// subscriber usually holds a whole /64). IPv4-mapped IPv6 addresses count as IPv4.
std::string client_key(const std::string& address);

// Bytes of bodies being read or handled at once. A lease returns its bytes when destroyed.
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

 private:
  bool add(const std::string& client, std::uint64_t more);
  void give_back(const std::string& client, std::uint64_t bytes);

  const std::uint64_t total_, per_client_;
  mutable std::mutex mu_;
  std::uint64_t used_ = 0;
  std::unordered_map<std::string, std::uint64_t> by_client_;
};

// Open connections in total and per client key.
class ConnectionCaps {
 public:
  ConnectionCaps(std::size_t total, std::size_t per_client)
      : total_(total), per_client_(per_client) {}
  bool open(const std::string& client);
  void close(const std::string& client);
  std::size_t count() const;

 private:
  const std::size_t total_, per_client_;
  mutable std::mutex mu_;
  std::size_t open_ = 0;
  std::unordered_map<std::string, std::size_t> by_client_;
};

}  // namespace tavo
