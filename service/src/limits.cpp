/*
 * Turns a peer's address into the key that limits count by, and keeps two ledgers under such keys,
 * bytes held and connections open, each behind its own mutex. A lease charges bytes through add
 * and returns them through give_back when destroyed, so the budget must outlive its leases. A
 * refused request leaves both totals unchanged.
 */
#include "limits.hpp"

#include <boost/asio/ip/address.hpp>

namespace tavo {

std::string client_key(const std::string& address) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(address, ec);
  // Text that is no address comes back as it is and serves as a key of its own.
  if (ec || addr.is_v4()) return address;
  auto v6 = addr.to_v6();
  if (v6.is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

MemoryBudget::Lease::~Lease() { budget_.give_back(client_, bytes_); }

bool MemoryBudget::Lease::grow(std::uint64_t bytes) {
  if (bytes <= bytes_) return true;
  // Only the difference is charged: a lease of 100 bytes grown to 150 adds 50.
  if (!budget_.add(client_, bytes - bytes_)) return false;
  bytes_ = bytes;
  return true;
}

std::unique_ptr<MemoryBudget::Lease> MemoryBudget::take(const std::string& client,
                                                        std::uint64_t bytes) {
  std::unique_ptr<Lease> lease(new Lease(*this, client));
  if (!lease->grow(bytes)) return nullptr;
  return lease;
}

bool MemoryBudget::add(const std::string& client, std::uint64_t more) {
  std::lock_guard lock(mu_);
  auto& mine = by_client_[client];
  if (used_ + more > total_ || mine + more > per_client_) {
    // The lookup above creates an entry at zero; dropping it keeps refused clients from filling
    // the map.
    if (mine == 0) by_client_.erase(client);
    return false;
  }
  used_ += more;
  mine += more;
  return true;
}

void MemoryBudget::give_back(const std::string& client, std::uint64_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(mu_);
  used_ -= bytes;
  auto it = by_client_.find(client);
  if (it != by_client_.end() && (it->second -= bytes) == 0) by_client_.erase(it);
}

std::uint64_t MemoryBudget::in_use() const {
  std::lock_guard lock(mu_);
  return used_;
}

bool ConnectionCaps::open(const std::string& client) {
  std::lock_guard lock(mu_);
  auto& mine = by_client_[client];
  if (open_ >= total_ || mine >= per_client_) {
    // Without this, each refused newcomer would leave an entry behind.
    if (mine == 0) by_client_.erase(client);
    return false;
  }
  ++open_;
  ++mine;
  return true;
}

void ConnectionCaps::close(const std::string& client) {
  std::lock_guard lock(mu_);
  --open_;
  auto it = by_client_.find(client);
  if (it != by_client_.end() && --it->second == 0) by_client_.erase(it);
}

std::size_t ConnectionCaps::count() const {
  std::lock_guard lock(mu_);
  return open_;
}

}  // namespace tavo
