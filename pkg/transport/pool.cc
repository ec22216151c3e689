/*
 * Keeps one shared channel per key in a map guarded by a single mutex. A hit only refreshes the
 * slot's last use; a miss trims the map, then builds and stores a new channel. No timer runs, so
 * idle channels go only during a miss. Trim takes no lock itself and relies on Acquire holding it.
 */
#include "pkg/transport/pool.h"

#include <utility>

namespace kuvra::pkg::transport {

// A zero capacity becomes 1, since Trim's eviction loop would otherwise reach an empty map with no
// slot to erase.
ConnectionPool::ConnectionPool(size_t capacity, std::chrono::nanoseconds idle, const env::Clock& clock)
    : capacity_(capacity > 0 ? capacity : 1),
      idle_(idle > std::chrono::nanoseconds::zero() ? idle : kPooledConnectionIdle),
      clock_(clock),
      last_sweep_(clock.Now()) {}

bool ConnectionPool::Healthy(const Entry& e) {
  if (!e.channel || (e.verdict && e.verdict->Rejected())) return false;
  grpc_connectivity_state state = e.channel->GetState(/*try_to_connect=*/false);
  return state != GRPC_CHANNEL_TRANSIENT_FAILURE && state != GRPC_CHANNEL_SHUTDOWN;
}

ConnectionPool::Entry ConnectionPool::Acquire(const std::string& key, const std::function<Entry()>& make) {
  const auto now = clock_.Now();
  std::lock_guard lock(mu_);
  if (auto it = slots_.find(key); it != slots_.end()) {
    if (Healthy(it->second.entry)) {
      it->second.last_used = now;
      return it->second.entry;
    }
    slots_.erase(it);
  }
  // Trimming before the insert frees a slot, so the map never outgrows its capacity.
  Trim(now);
  Entry made = make();
  // A failed build is not stored, so the next call under this key tries again.
  if (made.channel) slots_[key] = Slot{made, now};
  return made;
}

void ConnectionPool::Evict(const std::string& key, const std::shared_ptr<grpc::Channel>& channel) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(key);
  if (it != slots_.end() && it->second.entry.channel == channel) slots_.erase(it);
}

bool ConnectionPool::Ready(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = slots_.find(key);
  if (it == slots_.end() || !Healthy(it->second.entry)) return false;
  return it->second.entry.channel->GetState(/*try_to_connect=*/false) == GRPC_CHANNEL_READY;
}

size_t ConnectionPool::Size() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

void ConnectionPool::Trim(std::chrono::steady_clock::time_point now) {
  // A held channel has more owners than its slot.
  auto unused = [](const Slot& s) { return s.entry.channel.use_count() <= 1; };
  // With an idle time of 5 minutes, a pool below capacity is swept at most every 75 seconds.
  if (now - last_sweep_ >= idle_ / 4 || slots_.size() >= capacity_) {
    last_sweep_ = now;
    std::erase_if(slots_, [&](const auto& kv) {
      return (unused(kv.second) && now - kv.second.last_used >= idle_) || !Healthy(kv.second.entry);
    });
  }
  while (slots_.size() >= capacity_) {
    auto oldest = slots_.begin();
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    }
    slots_.erase(oldest);
  }
}

}  // namespace kuvra::pkg::transport
