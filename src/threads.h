// The one way kernels share work between threads.
//
// Work is split into contiguous ranges of items (groups, rows, pairs,
// cells), one range per thread, and each item is computed by one thread in
// the order one thread alone would take: every extended-precision sum is
// then the single-threaded one, and results are identical for any number of
// threads.  A kernel that cannot keep that promise for an item kind does
// not split it.
//
// Inside a range no R API may be called: R is single-threaded.  Only the
// main thread polls for a user interrupt, between blocks of work; the others
// see it at their next block boundary and stop, and the interrupt reaches R
// once every thread has stopped.  A range that fails records a message,
// raised as an R error after the threads have joined.  A build without
// OpenMP runs every range on the calling thread, one after another.
#pragma once

#include <cpp11.hpp>

#include <atomic>
#include <exception>
#include <string>

#ifdef _OPENMP
#include <omp.h>
#endif

// The number of threads in force: the option brisvane.threads, else the
// environment variable BRISVANE_THREADS, else the cores available to the
// process; at most 2 under R CMD check, and 1 without OpenMP.  Read on the
// main thread, before a kernel starts its threads.
int threads_in_force();

// The threads worth starting for `items` items when a thread should have at
// least `per_thread` of them: starting a thread costs some microseconds.
int threads_for(R_xlen_t items, R_xlen_t per_thread);

// Items begin .. end - 1 of a split.
struct ItemRange {
  R_xlen_t begin, end;
};

// Part `part` of `parts` near-equal contiguous ranges of 0 .. n - 1.
inline ItemRange share_of(R_xlen_t n, int part, int parts) {
  const R_xlen_t q = n / parts, r = n % parts;
  const R_xlen_t begin = part * q + (part < r ? part : r);
  return {begin, begin + q + (part < r ? 1 : 0)};
}

// A thread started by Windows may run the x87 unit at double precision;
// every thread computes in the extended precision the results depend on.
inline void use_extended_precision() {
#if defined(_WIN32) && (defined(__i386__) || defined(__x86_64__))
  unsigned short control;
  __asm__ volatile("fnstcw %0" : "=m"(control));
  control |= 0x300;  // precision control: 64-bit significand
  __asm__ volatile("fldcw %0" : : "m"(control));
#endif
}

// What the threads of one split share: whether to stop, and why.
class SharedWork {
 public:
  // Between blocks of work: false once the user interrupted or a range
  // failed.  On the main thread it polls R for an interrupt.
  bool keep_going();
  // Records the first failure; the split stops and raises it as an error.
  void fail(const char* message);
  // After the threads joined, on the main thread: the interrupt or error,
  // if any, reaches R.
  void finish();

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  bool interrupted_ = false;  // main thread only
  std::string message_;       // written once, by the failing thread
};

// Calls work(range, shared) for each of `threads` ranges of 0 .. n - 1, each
// on a thread of its own (the first on the calling thread).  work must not
// call R, and polls shared.keep_going() between blocks of its items.
template <class Work>
void split_work(R_xlen_t n, int threads, Work work) {
  SharedWork shared;
  if (threads > n) threads = n > 1 ? static_cast<int>(n) : 1;
  if (threads <= 1) {
    work(ItemRange{0, n}, shared);
    shared.finish();
    return;
  }
#ifdef _OPENMP
#pragma omp parallel num_threads(threads)
  {
    use_extended_precision();
    const int part = omp_get_thread_num(), parts = omp_get_num_threads();
    try {
      work(share_of(n, part, parts), shared);
    } catch (const std::exception& e) {
      shared.fail(e.what());
    } catch (...) {
      shared.fail("A thread failed.");
    }
  }
#else
  for (int part = 0; part < threads && shared.keep_going(); ++part) {
    work(share_of(n, part, threads), shared);
  }
#endif
  shared.finish();
}

// Calls work(block, items, shared) for each of `blocks` fixed contiguous
// blocks of the items 0 .. n - 1 (block b holds share_of(n, b, blocks)),
// spread over `threads` threads.  The blocks do not depend on the threads
// that run them, so per-block partial results (counts, offsets) combine the
// same way whatever the threads.
template <class Work>
void for_each_block(R_xlen_t n, int blocks, int threads, Work work) {
  split_work(blocks, threads, [&](ItemRange r, SharedWork& shared) {
    for (R_xlen_t b = r.begin; b < r.end && shared.keep_going(); ++b) {
      work(static_cast<int>(b), share_of(n, static_cast<int>(b), blocks), shared);
    }
  });
}
