// An allocator straight from the system (mmap and munmap) for large buffers
// that come and go: what it gives back leaves the process at once, instead
// of staying in the heap's arena as dirty memory, and a page costs memory
// only once it is touched. The record queue's chunks follow the same rule.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace rozi::base {

template <class T>
struct MappedAllocator {
  using value_type = T;

  MappedAllocator() = default;
  template <class U>
  explicit MappedAllocator(const MappedAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept { (void)::munmap(p, n * sizeof(T)); }

  // Default-initialises, so that a resize leaves its new elements for the
  // caller to overwrite rather than zeroing them first (a capture's bytes are
  // appended with memcpy, datagram after datagram).
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  friend bool operator==(const MappedAllocator&, const MappedAllocator&) { return true; }
};

}  // namespace rozi::base
