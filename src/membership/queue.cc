#include "membership/queue.h"

#include <cmath>
#include <limits>

namespace brontel::membership {

int retransmitLimit(int retransmitMult, int n) {
  const double node_scale = std::ceil(std::log10(static_cast<double>(n) + 1.0));
  return retransmitMult * static_cast<int>(node_scale);
}

void TransmitLimitedQueue::queueBroadcast(std::unique_ptr<Broadcast> b, int initial_transmits) {
  std::lock_guard lock(mu_);
  if (id_gen_ == std::numeric_limits<std::int64_t>::max()) {
    id_gen_ = 1;
  } else {
    ++id_gen_;
  }
  const Key key{initial_transmits, static_cast<std::int64_t>(b->Message().size()), id_gen_};
  Entry entry;
  const auto* named = dynamic_cast<const NamedBroadcast*>(b.get());
  if (named != nullptr) entry.name = named->Name();
  const bool unique = dynamic_cast<const UniqueBroadcast*>(b.get()) != nullptr;

  if (named != nullptr) {
    if (auto it = tm_.find(entry.name); it != tm_.end()) {
      auto old = q_.find(it->second);
      old->second.b->Finished();
      eraseLocked(old);
    }
  } else if (!unique) {
    for (auto it = q_.begin(); it != q_.end();) {
      const Broadcast& other = *it->second.b;
      const bool skip =
          !it->second.name.empty() || dynamic_cast<const UniqueBroadcast*>(&other) != nullptr;
      if (!skip && b->Invalidates(other)) {
        it->second.b->Finished();
        it = eraseLocked(it);
      } else {
        ++it;
      }
    }
  }
  entry.b = std::move(b);
  insertLocked(key, std::move(entry));
}

TransmitLimitedQueue::Map::iterator TransmitLimitedQueue::eraseLocked(Map::iterator it) {
  if (!it->second.name.empty()) tm_.erase(it->second.name);
  auto next = q_.erase(it);
  if (q_.empty()) id_gen_ = 0;
  return next;
}

void TransmitLimitedQueue::insertLocked(Key key, Entry entry) {
  // Two items must never share a key: an item taken out and put back keeps
  // the identifier it had before the generator started again from 1 (when
  // the queue was momentarily empty), so a newer item may hold the same key.
  // It would be dropped, and the name map left pointing at another item.
  while (q_.contains(key)) {
    id_gen_ = id_gen_ == std::numeric_limits<std::int64_t>::max() ? 1 : id_gen_ + 1;
    key.id = id_gen_;
  }
  if (!entry.name.empty()) tm_[entry.name] = key;
  q_.emplace(key, std::move(entry));
}

std::vector<std::string> TransmitLimitedQueue::GetBroadcasts(int overhead, int limit) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  if (q_.empty()) return out;

  const int transmit_limit = retransmitLimit(retransmit_mult_, num_nodes_());
  const int min_tr = q_.begin()->first.transmits;
  const int max_tr = q_.rbegin()->first.transmits;
  std::int64_t bytes_used = 0;
  std::vector<std::pair<Key, Entry>> reinsert;

  for (int transmits = min_tr; transmits <= max_tr;) {
    const std::int64_t free = static_cast<std::int64_t>(limit) - bytes_used - overhead;
    if (free <= 0) break;
    // Entries with this transmit count and a queued length of at most
    // `free` start here: longer ones sort first.
    auto it = q_.lower_bound(Key{transmits, free, std::numeric_limits<std::int64_t>::max()});
    auto found = q_.end();
    for (; it != q_.end() && it->first.transmits == transmits; ++it) {
      if (static_cast<std::int64_t>(it->second.b->Message().size()) <= free) {
        found = it;
        break;
      }
    }
    if (found == q_.end()) {
      ++transmits;
      continue;
    }
    const std::string_view msg = found->second.b->Message();
    out.emplace_back(msg);
    bytes_used += overhead + static_cast<std::int64_t>(msg.size());
    Key key = found->first;
    // Unlink it (name map included) before taking its item out.
    auto node = q_.extract(found);
    if (!node.mapped().name.empty()) tm_.erase(node.mapped().name);
    if (q_.empty()) id_gen_ = 0;
    Entry entry = std::move(node.mapped());
    if (key.transmits + 1 >= transmit_limit) {
      entry.b->Finished();
    } else {
      ++key.transmits;
      reinsert.emplace_back(key, std::move(entry));
    }
  }
  for (auto& [key, entry] : reinsert) insertLocked(key, std::move(entry));
  return out;
}

int TransmitLimitedQueue::NumQueued() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(q_.size());
}

void TransmitLimitedQueue::Reset() {
  std::lock_guard lock(mu_);
  for (auto& [key, entry] : q_) entry.b->Finished();
  q_.clear();
  tm_.clear();
  id_gen_ = 0;
}

void TransmitLimitedQueue::Prune(int max_retain) {
  std::lock_guard lock(mu_);
  while (static_cast<int>(q_.size()) > max_retain) {
    auto last = std::prev(q_.end());
    last->second.b->Finished();
    eraseLocked(last);
  }
}

}  // namespace brontel::membership
