#include "columns.h"

#include "numeric.h"

NumericColumn::NumericColumn(SEXP x) {
  switch (TYPEOF(x)) {
    case INTSXP:  // factors too: their codes are the values
      int_data = read_only_ints(x);
      break;
    case REALSXP:
      double_data = read_only_doubles(x);
      break;
    case LGLSXP:
      // A logical vector shares the integer layout: FALSE 0, TRUE 1, NA the
      // integer NA code.
      int_data = read_only_logicals(x);
      break;
    default:
      cpp11::stop("Numeric kernels require logical, integer or double vectors.");
  }
}

// The verbs' check of a weight vector: the 1-based row of the first weight
// that is missing, negative or infinite, 0 when every weight is finite and
// nonnegative (-0 included).  Valid weights, the common case, are read in
// blocks without a branch per weight, in one pass where anyNA(), min() and
// max() made three; only a block holding a bad weight is searched for it.
[[cpp11::register]] double first_invalid_weight(cpp11::doubles weights) {
  const double* w = read_only_doubles(weights);
  const R_xlen_t n = weights.size();
  constexpr R_xlen_t block = 4096;
  for (R_xlen_t start = 0; start < n; start += block) {
    const R_xlen_t end = n - start < block ? n : start + block;
    bool bad = false;
    // NaN fails both comparisons.
    for (R_xlen_t i = start; i < end; ++i) bad |= !(w[i] >= 0) | !(w[i] <= largest_double);
    if (!bad) continue;
    for (R_xlen_t i = start; i < end; ++i) {
      if (!(w[i] >= 0 && w[i] <= largest_double)) return static_cast<double>(i + 1);
    }
  }
  return 0;
}
