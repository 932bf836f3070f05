// Hints to the memory system and scratch that grows: how kernels keep their
// reads and writes from waiting on memory.
#pragma once

#include <cpp11.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

// Ask the processor to start fetching a cache line that a loop will read (or
// write) soon: for kernels that walk many streams at once or gather at
// random.  Only a hint: it never faults, whatever the address.
inline void prefetch_read(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address, 0);
#else
  (void)address;
#endif
}

inline void prefetch_write(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address, 1);
#else
  (void)address;
#endif
}

// A large block (a result, or scratch) that a kernel is about to write from
// start to end for the first time.  Each first write to a fresh 4 KiB page
// is a page fault, and on a virtual machine a fault costs tens of
// microseconds: filling a 40 MB result cost five times as much in faults as
// in computing its values.  Asking Linux for huge pages over the block's
// 2 MiB-aligned interior before it is written turns some 10,000 faults into
// 20.  Only advice: the contents are untouched, and a kernel that refuses
// or lacks it just faults as before.
inline void advise_huge_pages(void* begin, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t huge = std::uintptr_t(1) << 21;
  if (bytes < 2 * huge) return;
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(begin);
  const std::uintptr_t start = (first + huge - 1) & ~(huge - 1);
  const std::uintptr_t end = (first + bytes) & ~(huge - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)begin;
  (void)bytes;
#endif
}

// Scratch memory that persists across groups and only grows: a larger
// request replaces the buffer without copying (the old contents are not
// needed) and without clearing the new one, which the caller overwrites.
template <class T>
class Scratch {
 public:
  T* at_least(R_xlen_t n) {
    if (n > size_) {
      data_.reset();  // release first, so old and new never coexist
      data_.reset(new T[n]);
      size_ = n;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<T[]> data_;
  R_xlen_t size_ = 0;
};

// Per-group records that a pass over the rows updates in the random order of
// the group codes.  They start on a cache-line boundary, so that a record of
// 16, 32 or 64 bytes never straddles two lines: with the allocator's 16-byte
// alignment every other 32-byte record, and three 64-byte records in four,
// span two lines, and a row then waits on two misses instead of one (on 1e5
// groups that made the passes of the sums and means a quarter slower).
template <class T>
class GroupRecords {
  static_assert(std::is_trivially_destructible<T>::value, "records are never destroyed");

 public:
  explicit GroupRecords(R_xlen_t k, const T& initial = T())
      : memory_(new unsigned char[static_cast<std::size_t>(k) * sizeof(T) + line]), size_(k) {
    void* start = memory_.get();
    std::size_t space = static_cast<std::size_t>(k) * sizeof(T) + line;
    records_ = static_cast<T*>(std::align(line, static_cast<std::size_t>(k) * sizeof(T), start, space));
    advise_huge_pages(records_, static_cast<std::size_t>(k) * sizeof(T));
    std::uninitialized_fill_n(records_, k, initial);
  }

  T& operator[](R_xlen_t g) { return records_[g]; }
  const T& operator[](R_xlen_t g) const { return records_[g]; }
  T* data() { return records_; }
  const T* data() const { return records_; }
  R_xlen_t size() const { return size_; }

 private:
  static constexpr std::size_t line = 64;
  std::unique_ptr<unsigned char[]> memory_;
  T* records_;
  R_xlen_t size_;
};
