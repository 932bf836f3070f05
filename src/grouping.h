// The verbs' side of grouping: key columns -> dense group codes 1..k with
// the size and first row of each group, and the layouts that the location
// kernels take derived from codes when asked for.
//
// The codes are the primary form of a grouping: one integer per row that a
// streaming kernel reads in row order.  Location lists and the row order are
// built from them by one stable counting sort, so each group's rows come out
// ascending, exactly as a stable sort of the codes would list them.
#pragma once

#include <cpp11.hpp>

#include <vector>

// The distinct values of a key column (integer, logical, double, bit64
// integer or character, as the groupings take them) numbered 1..distinct
// into `ids`, in no order that a caller may rely on except that the
// `missing` values among them (NA, and NaN for doubles, which unique()
// tells apart) take the last numbers.
struct ValueIds {
  int distinct;
  int missing;
};
ValueIds value_ids(SEXP x, int* ids);

// Checks that every code is NA (a row left out) or lies in 1..k, and that
// group g holds sizes[g] rows: the sizes then place every row.
void check_group_counts(const int* codes, R_xlen_t n, const int* sizes, R_xlen_t k);

// Scatters the 1-based rows into `out`, group after group and ascending
// within each group, from the start of each group in `out` (`next` is
// advanced past each group; it starts as the prefix sums of the counts).
// Rows whose code is NA are left out.
template <class Output>
void scatter_rows(const int* codes, R_xlen_t n, Output* next) {
  for (R_xlen_t i = 0; i < n; ++i) {
    const int c = codes[i];
    if (c != NA_INTEGER) *(next[c - 1]++) = static_cast<int>(i + 1);
  }
}
