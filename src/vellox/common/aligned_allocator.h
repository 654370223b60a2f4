// An allocator that aligns blocks to cache lines, so vector arenas and graph
// node blocks start on a 64-byte boundary.
#pragma once

#include <cstddef>
#include <new>

namespace vellox {

inline constexpr size_t kCacheLine = 64;

template <typename T, size_t Alignment = kCacheLine>
struct AlignedAllocator {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = AlignedAllocator<U, Alignment>;
  };

  AlignedAllocator() = default;
  template <typename U>
  AlignedAllocator(const AlignedAllocator<U, Alignment>&) {}

  T* allocate(size_t count) {
    return static_cast<T*>(::operator new(count * sizeof(T), std::align_val_t{Alignment}));
  }
  void deallocate(T* pointer, size_t) { ::operator delete(pointer, std::align_val_t{Alignment}); }

  template <typename U>
  bool operator==(const AlignedAllocator<U, Alignment>&) const {
    return true;
  }
};

}  // namespace vellox
