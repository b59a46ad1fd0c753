/*
 * Shares out memory and connections among clients, each under a total and a per-client limit.
 * client_key turns an address into a name to count by. A MemoryBudget lease holds its bytes until
 * it is trimmed or destroyed, so the budget must outlive it; a connection slot counts from open
 * until close is called for it. Each class guards its totals and per-client tables with one mutex.
 */
#include "limits.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

namespace tavo {

// IPv4 and text that is no address stay as they are, and a mapped IPv4 address becomes plain IPv4,
// so both spellings share a count. Other IPv6 addresses lose their last 8 bytes: a whole /64
// counts as one client.
std::string client_key(const std::string& address) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(address, ec);
  if (ec || addr.is_v4()) return address;
  auto v6 = addr.to_v6();
  if (v6.is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

MemoryBudget::Lease::~Lease() { budget_.give_back(client_, bytes_); }

// `bytes` is the new size, not an addition: going from 60 to 100 charges 40. A refusal leaves the
// lease at its old size.
bool MemoryBudget::Lease::grow(std::uint64_t bytes) {
  if (bytes <= bytes_) return true;
  if (!budget_.add(client_, bytes - bytes_)) return false;
  bytes_ = bytes;
  return true;
}

void MemoryBudget::Lease::trim(std::uint64_t bytes) {
  if (bytes >= bytes_) return;
  budget_.give_back(client_, bytes_ - bytes);
  bytes_ = bytes;
}

std::unique_ptr<MemoryBudget::Lease> MemoryBudget::take(const std::string& client,
                                                        std::uint64_t bytes) {
  std::unique_ptr<Lease> lease(new Lease(*this, client));
  if (!lease->grow(bytes)) return nullptr;
  return lease;
}

bool MemoryBudget::add(const std::string& client, std::uint64_t more) {
  std::lock_guard lock(mu_);
  // This creates an entry at zero for a new client; a refusal removes it again, so refused clients
  // do not fill the map.
  auto& mine = by_client_[client];
  if (used_ + more > total_ || mine + more > per_client_) {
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

// One client gets at most an eighth of the total, but at least one place: a total of 100 with 20
// per client gives 12, a total of 4 gives 1.
ConnectionCaps::ConnectionCaps(std::size_t total, std::size_t per_client)
    : total_(total), share_(std::max<std::size_t>(1, std::min(per_client, total / 8))) {}

std::shared_ptr<ConnectionCaps::Slot> ConnectionCaps::open(const std::string& client, bool capped) {
  auto slot = std::make_shared<Slot>();
  slot->client = client;
  slot->capped = capped;
  std::shared_ptr<Slot> victim;
  {
    std::lock_guard lock(mu_);
    auto mine_it = by_client_.find(client);
    std::size_t mine = mine_it == by_client_.end() ? 0 : mine_it->second.size();
    if (capped && mine >= share_) return nullptr;
    if (open_ >= total_) {
      // The oldest idle connection of the largest holder that has one.
      std::size_t most = mine + 1;
      // A holder must have at least two more than the newcomer: with 3 of its own, only holders of
      // 5 or more qualify, and after the swap both stand at 4. The newcomer's own connections are
      // therefore never picked.
      for (auto& [holder, slots] : by_client_) {
        if (slots.size() <= most) continue;
        for (auto& s : slots)
          if (!s->chosen && s->idle) {
            victim = s;
            most = slots.size();
            break;
          }
      }
      if (!victim) return nullptr;
      // Counted until its session ends; the total runs over by the places being freed.
      victim->chosen = true;
    }
    ++open_;
    by_client_[client].push_back(slot);
  }
  // Called with the lock released, so that a session ending at once can take it in close; `victim`
  // keeps the slot alive meanwhile.
  if (victim && victim->evict) victim->evict();
  return slot;
}

void ConnectionCaps::close(Slot& slot) {
  std::lock_guard lock(mu_);
  auto it = by_client_.find(slot.client);
  if (it == by_client_.end()) return;
  auto& slots = it->second;
  // Matched by identity, so closing a slot that is already gone leaves the count alone.
  for (auto s = slots.begin(); s != slots.end(); ++s)
    if (s->get() == &slot) {
      slots.erase(s);
      --open_;
      break;
    }
  if (slots.empty()) by_client_.erase(it);
}

std::size_t ConnectionCaps::count() const {
  std::lock_guard lock(mu_);
  return open_;
}

}  // namespace tavo
