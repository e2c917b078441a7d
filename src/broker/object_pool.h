// ObjectPool keeps a bounded free list of reusable records (PUBLISH,
// SUBSCRIBE, UNSUBSCRIBE) so the packet path does not allocate a record per
// packet. Thread-safe. A record handed out is either fresh (value-initialised)
// or one given back earlier; callers overwrite every field they use (decoding
// sets all fields of a record).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace brontel::broker {

template <typename T>
class ObjectPool {
 public:
  class Returner;
  using Ptr = std::unique_ptr<T, Returner>;

  // Gives the record back to its pool when the Ptr is dropped.
  class Returner {
   public:
    Returner() = default;
    explicit Returner(ObjectPool* pool) : pool_(pool) {}
    void operator()(T* obj) const {
      if (pool_ != nullptr) {
        pool_->Put(std::unique_ptr<T>(obj));
      } else {
        delete obj;  // NOLINT: unique_ptr with a custom deleter owns it
      }
    }

   private:
    ObjectPool* pool_ = nullptr;
  };

  explicit ObjectPool(std::size_t max_idle = 4096) : max_idle_(max_idle) {}
  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;

  // Takes a record; never fails.
  Ptr Get() {
    std::unique_ptr<T> obj;
    {
      std::scoped_lock lock(mu_);
      if (!free_.empty()) {
        obj = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!obj) {
      obj = std::make_unique<T>();
    }
    return Ptr(obj.release(), Returner(this));
  }

  // Keeps `obj` for reuse unless the pool already holds max_idle records.
  void Put(std::unique_ptr<T> obj) {
    std::scoped_lock lock(mu_);
    if (free_.size() < max_idle_) {
      free_.push_back(std::move(obj));
    }
  }

 private:
  const std::size_t max_idle_;
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> free_;  // guarded by mu_
};

}  // namespace brontel::broker
