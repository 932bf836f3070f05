// Shared pieces of the entry layer: the read-only view through which every
// kernel reads a logical, integer or double column as numbers.
#pragma once

#include <cpp11.hpp>

#include <cstdint>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

// Two words, one of them null: the storage type decides which one is read.
// The view neither copies nor protects the vector; its owner (usually a list
// argument kept alive by the entry wrapper) must outlive it, and the user of
// the view knows the length and never reads past it.
struct NumericColumn {
  const double* double_data = nullptr;
  const int* int_data = nullptr;

  explicit NumericColumn(SEXP x);

  bool is_double() const { return double_data != nullptr; }

  // An integer or logical NA becomes NA_real_, so "missing" is always "NaN".
  double value(R_xlen_t i) const {
    if (double_data != nullptr) return double_data[i];
    const int c = int_data[i];
    return c == NA_INTEGER ? NA_REAL : static_cast<double>(c);
  }
};

inline bool is_missing(double v) { return v != v; }

// For loops that a kernel also compiles for a wider instruction set chosen
// at run time: only code inlined into such a copy is compiled for it.
#if defined(__GNUC__) || defined(__clang__)
#define ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define ALWAYS_INLINE inline
#endif

// Data pointers of vectors read in place.  Expanding an ALTREP vector (a
// compact 1:n sequence, a deferred string conversion) allocates and may raise
// an R error, so that case goes through cpp11's unwind protection and the
// error cannot skip C++ clean-up; an ordinary vector costs no more than the
// plain accessor.
inline const double* read_only_doubles(SEXP x) {
  return ALTREP(x) ? cpp11::safe[REAL_RO](x) : REAL_RO(x);
}

inline const int* read_only_ints(SEXP x) {
  return ALTREP(x) ? cpp11::safe[INTEGER_RO](x) : INTEGER_RO(x);
}

inline const int* read_only_logicals(SEXP x) {
  return ALTREP(x) ? cpp11::safe[LOGICAL_RO](x) : LOGICAL_RO(x);
}

inline const SEXP* read_only_strings(SEXP x) {
  return ALTREP(x) ? cpp11::safe[STRING_PTR_RO](x) : STRING_PTR_RO(x);
}

// R's own NA test without a call: NA_real_ is the NaN whose low word is
// 1954; any other NaN is "not a number" but not missing in R's sense.
inline bool is_na_real(double x) {
  if (x == x) return false;
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return static_cast<std::uint32_t>(bits) == 1954u;
}

constexpr double largest_double = 1.7976931348623157e308;
constexpr double half_largest_double = 8.988465674311579e307;

// An extended-precision total beyond the double range becomes an infinity
// rather than relying on the rounding of the conversion, as R's sum does.
inline double clamped_to_double(long double s) {
  if (s > largest_double) return R_PosInf;
  if (s < -largest_double) return R_NegInf;
  return static_cast<double>(s);
}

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
