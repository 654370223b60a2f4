// A fixed-size set of bits that many threads set and test at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vellox::hnsw {

class AtomicBitVec {
 public:
  explicit AtomicBitVec(size_t capacity)
      : words_(new std::atomic<uint64_t>[(capacity + 63) / 64]()), capacity_(capacity) {}

  // Release/acquire, so whatever a thread wrote before setting a bit is
  // visible to a thread that sees the bit set.
  void set(size_t i) {
    words_[i / 64].fetch_or(uint64_t{1} << (i % 64), std::memory_order_release);
  }
  bool test(size_t i) const {
    return (words_[i / 64].load(std::memory_order_acquire) >> (i % 64)) & 1;
  }
  size_t capacity() const { return capacity_; }
  size_t memory_usage() const { return (capacity_ + 63) / 64 * sizeof(uint64_t); }

 private:
  std::unique_ptr<std::atomic<uint64_t>[]> words_;
  size_t capacity_;
};

}  // namespace vellox::hnsw
