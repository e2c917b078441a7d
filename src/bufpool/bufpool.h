#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace brontel::bufpool {

// Buffer is a byte buffer handed out by a SyncPool: `size()` bytes are in use
// out of `capacity()`. Move-only; the memory is released when a Buffer is
// dropped instead of being given back with Free. The contents of a fresh or
// reused buffer are unspecified.
class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&&) noexcept = default;
  Buffer& operator=(Buffer&&) noexcept = default;

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> span() { return {data_.get(), size_}; }
  std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }

 private:
  friend class SyncPool;
  Buffer(std::unique_ptr<std::uint8_t[]> data, std::size_t size, std::size_t capacity)
      : data_(std::move(data)), size_(size), capacity_(capacity) {}

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// SyncPool keeps byte buffers in size classes minSize, minSize*factor,
// minSize*factor^2, ... up to maxSize, so readers and writers reuse memory
// instead of allocating per packet. Safe for concurrent Alloc and Free.
//
// Each class keeps a bounded number of idle buffers (about 4 MiB worth, at
// most 1024); classes above that budget keep none, so a burst of very large
// packets does not pin memory after it is over.
class SyncPool {
 public:
  SyncPool(int minSize, int maxSize, int factor);
  SyncPool(const SyncPool&) = delete;
  SyncPool& operator=(const SyncPool&) = delete;

  // A buffer of exactly `size` bytes. Its capacity is the smallest class size
  // that holds `size`; a request no class holds gets a buffer of capacity
  // `size` that belongs to no class. Never fails.
  Buffer Alloc(std::size_t size);

  // Gives a buffer back to the class of its capacity. Buffers that belong to
  // no class (or were not handed out by this pool's Alloc) are dropped.
  void Free(Buffer buf);

  // The class sizes, ascending.
  const std::vector<std::size_t>& classesSize() const { return classesSize_; }
  // Idle buffers kept by the class of `classSize` (0 for an unknown size).
  std::size_t Idle(std::size_t classSize) const;

 private:
  struct Class {
    std::size_t size = 0;
    std::size_t keep = 0;  // most idle buffers kept
    mutable std::mutex mu;
    std::vector<std::unique_ptr<std::uint8_t[]>> idle;  // guarded by mu
  };
  // Index of the first class whose size is at least `size`, or -1.
  int ClassFor(std::size_t size) const;

  std::vector<std::size_t> classesSize_;
  std::unique_ptr<Class[]> classes_;
  std::size_t minSize_;
  std::size_t maxSize_;
};

// NewSyncPool builds a pool with the given class bounds.
std::unique_ptr<SyncPool> NewSyncPool(int minSize, int maxSize, int factor);

}  // namespace brontel::bufpool
