#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "membership/broadcast.h"

namespace brontel::membership {

// Transmit limit of a broadcast in a cluster of about `n` members:
// retransmitMult x ceil(log10(n + 1)).
int retransmitLimit(int retransmitMult, int n);

// TransmitLimitedQueue holds broadcasts until each has been handed out its
// transmit limit of times. Entries are ordered by fewer transmissions first,
// then longer message first, then most recently queued first; packets are
// filled in that order. Thread-safe; it never calls back into its owner except
// through `num_nodes` and the items' Finished().
class TransmitLimitedQueue {
 public:
  TransmitLimitedQueue(std::function<int()> num_nodes, int retransmit_mult)
      : num_nodes_(std::move(num_nodes)), retransmit_mult_(retransmit_mult) {}
  TransmitLimitedQueue(const TransmitLimitedQueue&) = delete;
  TransmitLimitedQueue& operator=(const TransmitLimitedQueue&) = delete;

  void QueueBroadcast(std::unique_ptr<Broadcast> b) { queueBroadcast(std::move(b), 0); }
  void queueBroadcast(std::unique_ptr<Broadcast> b, int initial_transmits);

  // Takes messages for one packet of `limit` bytes, where each message costs
  // `overhead` bytes besides its length. Largest first among the least sent.
  std::vector<std::string> GetBroadcasts(int overhead, int limit);

  int NumQueued() const;
  // Finishes and drops every entry.
  void Reset();
  // Drops the most sent (then shortest, then oldest) entries until at most
  // `max_retain` remain.
  void Prune(int max_retain);

 private:
  struct Key {
    int transmits;
    std::int64_t msg_len;
    std::int64_t id;
  };
  struct KeyLess {
    bool operator()(const Key& a, const Key& b) const {
      if (a.transmits != b.transmits) return a.transmits < b.transmits;
      if (a.msg_len != b.msg_len) return a.msg_len > b.msg_len;
      return a.id > b.id;
    }
  };
  struct Entry {
    std::unique_ptr<Broadcast> b;
    std::string name;  // empty for unnamed items
  };
  using Map = std::map<Key, Entry, KeyLess>;

  Map::iterator eraseLocked(Map::iterator it);
  void insertLocked(Key key, Entry entry);

  const std::function<int()> num_nodes_;
  const int retransmit_mult_;

  mutable std::mutex mu_;
  Map q_;                          // guarded by mu_
  std::map<std::string, Key> tm_;  // guarded by mu_; name to key of named entries
  std::int64_t id_gen_ = 0;        // guarded by mu_
};

}  // namespace brontel::membership
