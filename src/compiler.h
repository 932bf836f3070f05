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
