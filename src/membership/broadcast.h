#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/chan.h"

namespace brontel::membership {

// Broadcast is an item of the transmit-limited queue: a complete message
// (type byte included) that is sent a limited number of times.
class Broadcast {
 public:
  virtual ~Broadcast() = default;
  // Whether this item makes `other` obsolete.
  virtual bool Invalidates(const Broadcast& other) const = 0;
  virtual std::string_view Message() const = 0;
  // Called exactly once when the item leaves the queue (sent often enough,
  // replaced or discarded). Runs under the queue's lock: it must only post a
  // notice and never call back into the queue.
  virtual void Finished() = 0;
};

// A broadcast with a name; a newer item of the same name replaces the queued one.
class NamedBroadcast : public Broadcast {
 public:
  virtual std::string Name() const = 0;
};

// A broadcast that never replaces or invalidates another.
class UniqueBroadcast : public Broadcast {
 public:
  virtual void IsUniqueBroadcast() const {}
};

// A signal with room for one notice, posted without waiting.
using NotifyCh = std::shared_ptr<Chan<bool>>;
inline NotifyCh MakeNotify() { return std::make_shared<Chan<bool>>(1); }
inline void PostNotify(const NotifyCh& ch) {
  if (ch) ch->TryPush(true);
}

// The membership's own broadcast: an encoded alive, suspect or dead message
// about `node`, named by it, so a newer record about a member replaces an
// older one still queued.
class MembershipBroadcast : public NamedBroadcast {
 public:
  MembershipBroadcast(std::string node, std::string msg, NotifyCh notify)
      : node_(std::move(node)), msg_(std::move(msg)), notify_(std::move(notify)) {}

  bool Invalidates(const Broadcast& other) const override;
  std::string_view Message() const override { return msg_; }
  void Finished() override { PostNotify(notify_); }
  std::string Name() const override { return node_; }

 private:
  const std::string node_;
  const std::string msg_;
  const NotifyCh notify_;
};

}  // namespace brontel::membership
