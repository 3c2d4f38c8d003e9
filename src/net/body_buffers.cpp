/*
 * Lends out large strings and takes them back so that their memory is reused. take() picks the
 * tightest fit among the kept buffers, give_back() keeps one within the limits, and the count of
 * Users decides whether anything is kept at all. One mutex guards the list, its byte total and
 * that count, which have to agree.
 */
#include "net/body_buffers.h"

#include <algorithm>
#include <utility>

namespace corvane::net {

std::string BodyBuffers::take(std::size_t size) {
  std::string buffer;
  if (size >= limits_.smallest) {
    std::lock_guard lock(mutex_);
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
      if (it->capacity() >= size && (best == kept_.end() || it->capacity() < best->capacity())) best = it;
    if (best != kept_.end()) {
      buffer = std::move(*best);
      kept_bytes_ -= buffer.capacity();
      *best = std::move(kept_.back());
      // The last buffer has filled the gap, so no others shift; the search does not depend on
      // their order.
      kept_.pop_back();
    }
  }
  // A kept buffer still holds its last body: only bytes past it are filled.
  buffer.resize(size);
  return buffer;
}

void BodyBuffers::give_back(std::string buffer) {
  const std::size_t capacity = buffer.capacity();
  if (capacity < limits_.smallest || capacity > limits_.largest) return;
  std::lock_guard lock(mutex_);
  // Capacity counts, not size: with 3 MiB kept of 4 allowed, a 2 MiB buffer is freed.
  if (users_ == 0 || kept_bytes_ + capacity > limits_.most_kept) return;
  kept_bytes_ += capacity;
  kept_.push_back(std::move(buffer));
}

BodyBuffers::User::User(BodyBuffers& pool) : pool_(&pool) {
  std::lock_guard lock(pool.mutex_);
  ++pool.users_;
}

BodyBuffers::User::~User() {
  if (!pool_) return;
  std::vector<std::string> freed;  // unmapped outside the lock
  std::lock_guard lock(pool_->mutex_);
  if (--pool_->users_ > 0) return;
  freed.swap(pool_->kept_);
  pool_->kept_bytes_ = 0;
}

std::size_t BodyBuffers::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return kept_bytes_;
}

std::size_t BodyBuffers::kept_count() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

BodyBuffers& body_buffers() {
  static BodyBuffers pool;
  return pool;
}

}  // namespace corvane::net
