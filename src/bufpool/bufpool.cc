#include "bufpool/bufpool.h"

#include <algorithm>

namespace brontel::bufpool {
namespace {

// Idle memory a class may keep, and the most idle buffers of any class.
constexpr std::size_t kIdleBytesPerClass = std::size_t{4} << 20;
constexpr std::size_t kMaxIdlePerClass = 1024;

}  // namespace

SyncPool::SyncPool(int minSize, int maxSize, int factor)
    : minSize_(minSize > 0 ? static_cast<std::size_t>(minSize) : 0),
      maxSize_(maxSize > 0 ? static_cast<std::size_t>(maxSize) : 0) {
  // A factor below 2 (or a size of 0) would never grow past maxSize: such a
  // pool gets the single class minSize.
  if (minSize_ > 0) {
    for (std::size_t size = minSize_; size <= maxSize_; size *= static_cast<std::size_t>(factor)) {
      classesSize_.push_back(size);
      if (factor < 2) break;
    }
  }
  classes_ = std::make_unique<Class[]>(classesSize_.size());
  for (std::size_t i = 0; i < classesSize_.size(); ++i) {
    Class& c = classes_[i];
    c.size = classesSize_[i];
    c.keep = std::min(kMaxIdlePerClass, kIdleBytesPerClass / c.size);
  }
}

std::unique_ptr<SyncPool> NewSyncPool(int minSize, int maxSize, int factor) {
  return std::make_unique<SyncPool>(minSize, maxSize, factor);
}

int SyncPool::ClassFor(std::size_t size) const {
  const auto it = std::lower_bound(classesSize_.begin(), classesSize_.end(), size);
  if (it == classesSize_.end()) return -1;
  return static_cast<int>(it - classesSize_.begin());
}

Buffer SyncPool::Alloc(std::size_t size) {
  const int i = size <= maxSize_ ? ClassFor(size) : -1;
  if (i < 0) {
    return Buffer(std::make_unique_for_overwrite<std::uint8_t[]>(size), size, size);
  }
  Class& c = classes_[i];
  {
    std::lock_guard lock(c.mu);
    if (!c.idle.empty()) {
      Buffer b(std::move(c.idle.back()), size, c.size);
      c.idle.pop_back();
      return b;
    }
  }
  return Buffer(std::make_unique_for_overwrite<std::uint8_t[]>(c.size), size, c.size);
}

void SyncPool::Free(Buffer buf) {
  if (buf.data_ == nullptr || buf.capacity_ > maxSize_) return;
  const int i = ClassFor(buf.capacity_);
  // Only a buffer of exactly the class size may serve that class again; a
  // smaller one would hand out fewer bytes than a later Alloc asks for.
  if (i < 0 || classes_[i].size != buf.capacity_) return;
  Class& c = classes_[i];
  std::lock_guard lock(c.mu);
  if (c.idle.size() < c.keep) c.idle.push_back(std::move(buf.data_));
}

std::size_t SyncPool::Idle(std::size_t classSize) const {
  const int i = ClassFor(classSize);
  if (i < 0 || classes_[i].size != classSize) return 0;
  std::lock_guard lock(classes_[i].mu);
  return classes_[i].idle.size();
}

}  // namespace brontel::bufpool
