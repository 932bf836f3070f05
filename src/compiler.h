// Hints to the compiler: what is inlined, what is kept out of line.
#pragma once

// For loops that a kernel also compiles for a wider instruction set chosen
// at run time: only code inlined into such a copy is compiled for it.
#if defined(__GNUC__) || defined(__clang__)
#define ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define ALWAYS_INLINE inline
#endif

// The loops over one run of positions are kept out of line: inlined into
// the walk, GCC keeps the x87 accumulator in memory and reloads it for every
// add, which more than doubles the time of the whole kernel.
#if defined(__GNUC__) || defined(__clang__)
#define GROUP_RUN_LOOP __attribute__((noinline))
#else
#define GROUP_RUN_LOOP
#endif

// Loops that vectorise well are also compiled for AVX2, where the compiler
// can target it, and that copy runs on processors that have it; results are
// the same either way.  BRISVANE_AVX2 marks the builds that have such
// copies, AVX2_TARGET compiles a function for AVX2, and cpu_has_avx2()
// asks the processor once per process.
#if defined(__GNUC__) && defined(__x86_64__)
#define BRISVANE_AVX2 1
#define AVX2_TARGET __attribute__((target("avx2")))
#endif

inline bool cpu_has_avx2() {
#ifdef BRISVANE_AVX2
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#else
  return false;
#endif
}
