// Idle connections kept for reuse, by key (scheme, host and port), under one policy: at most
// PoolLimits::per_key per key and PoolLimits::total in all (the oldest goes first), none older than
// the idle expiry, the newest handed out first. Safe for several threads. Holds connections only;
// the reuse rule (net/reuse.h) decides what may come back.
#pragma once

#include "net/reuse.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace corvane::net {

template <class Key, class Connection>
class IdlePool {
 public:
  using Clock = std::chrono::steady_clock;

  explicit IdlePool(PoolLimits limits) : limits_(limits) {}
  IdlePool(const IdlePool&) = delete;
  IdlePool& operator=(const IdlePool&) = delete;

  // The newest idle connection for `key` that `usable` accepts; the expired and the refused ones
  // are dropped on the way. Null when none.
  template <class Usable>
  std::unique_ptr<Connection> take(const Key& key, Clock::time_point now, Usable&& usable) {
    std::vector<std::unique_ptr<Connection>> dropped;  // closed outside the lock
    std::lock_guard lock(mutex_);
    expire(now, dropped);
    while (true) {
      auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const Entry& e) { return e.key == key; });
      if (it == idle_.rend()) return nullptr;
      auto connection = std::move(it->connection);
      idle_.erase(std::next(it).base());
      if (usable(*connection)) return connection;
      dropped.push_back(std::move(connection));
    }
  }

  // Keeps `connection` for `key`, dropping the oldest of its key, then the oldest of all, when a
  // bound is passed.
  void put(Key key, std::unique_ptr<Connection> connection, Clock::time_point now) {
    std::vector<std::unique_ptr<Connection>> dropped;
    std::lock_guard lock(mutex_);
    expire(now, dropped);
    if (limits_.per_key == 0 || limits_.total == 0) return;
    const auto same_key = std::count_if(idle_.begin(), idle_.end(), [&](const Entry& e) { return e.key == key; });
    if (static_cast<std::size_t>(same_key) >= limits_.per_key) {
      auto oldest = std::find_if(idle_.begin(), idle_.end(), [&](const Entry& e) { return e.key == key; });
      dropped.push_back(std::move(oldest->connection));
      idle_.erase(oldest);
    }
    if (idle_.size() >= limits_.total) {
      dropped.push_back(std::move(idle_.front().connection));
      idle_.erase(idle_.begin());
    }
    idle_.push_back(Entry{std::move(key), std::move(connection), now});
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

 private:
  struct Entry {
    Key key;
    std::unique_ptr<Connection> connection;
    Clock::time_point since;
  };

  void expire(Clock::time_point now, std::vector<std::unique_ptr<Connection>>& dropped) {
    // Entries are in the order they came back, so the expired ones lead.
    auto live = std::find_if(idle_.begin(), idle_.end(),
                             [&](const Entry& e) { return now - e.since < limits_.idle_expiry; });
    for (auto it = idle_.begin(); it != live; ++it) dropped.push_back(std::move(it->connection));
    idle_.erase(idle_.begin(), live);
  }

  const PoolLimits limits_;
  mutable std::mutex mutex_;
  std::vector<Entry> idle_;  // oldest first
};

}  // namespace corvane::net
