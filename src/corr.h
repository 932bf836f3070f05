// Steps shared by the pairwise correlation kernels (Pearson and Spearman,
// over all rows and within groups): the common row count of the columns,
// R's two-pass mean and the correlation of two equally long series from
// their deviations; and Kendall's tau with its p-value (kendall.cpp).
//
// The series here are plain arrays over positions 0 .. count - 1 (a pair's
// ranks within its complete rows); the unweighted Pearson kernel runs the
// same steps in place over the columns and shares the last one.
#pragma once

#include <cpp11.hpp>

#include <cstdint>
#include <vector>

#include "columns.h"

// The common length n of the columns: 0 for an empty list, else the length
// of column 0 after checking that every column has it.  Lengths only; the
// types are checked when the columns are read.
R_xlen_t correlation_rows(const cpp11::list& columns);

// R's two-pass mean of values[0 .. count - 1] (count >= 1), given the plain
// extended-precision sum of the values in order: sum / count, refined by the
// mean deviation from it.  A first estimate that is not finite as a double
// is returned as it is.
double refined_mean(const double* values, R_xlen_t count, long double sum);
double refined_mean(const double* values, R_xlen_t count);

// The correlation of x and y over count >= 2 positions: two-pass means, the
// deviation products summed in extended precision, NA_real_ for a constant
// series, clamped to exactly -1 or 1 at or beyond them.  The first form takes
// the plain sums of x and y, which a caller that gathers the series has
// already formed on the way.
double correlation_from_deviations(const double* x, const double* y, R_xlen_t count,
                                   long double sum_x, long double sum_y);
double correlation_from_deviations(const double* x, const double* y, R_xlen_t count);

// The last step of correlation_from_deviations, from the three extended
// sums of deviation products over count rows.
double correlation_from_sums(long double sxy, long double sxx, long double syy,
                             R_xlen_t count);

// ---------------------------------------------------------------------------
// Kendall's tau (kendall.cpp)

// One complete row of a pair.
struct RowPair {
  double x, y;
};

// The runs of equal values of one column on a pair's rows, as cor.test()'s
// variance of the statistic needs them: over the runs of t >= 2 rows, the
// sums of t(t - 1), t(t - 1)(2t + 5) and t(t - 1)(t - 2), and the number
// of tied pairs of rows.
struct TieSums {
  long double pairs = 0, spread = 0, triples = 0;
  std::int64_t tied_pairs = 0;
};

// A pair's tau-b (NA_real_ when either column is constant or there are
// fewer than two rows), its count of rows, whether it holds ties, and the
// runs of each column.
struct KendallPair {
  double tau = NA_REAL;
  R_xlen_t count = 0;
  bool tied = false;
  TieSums x, y;
};

// The tau of the m rows (reordered in place; work holds m more rows).  No
// R call: threads may run it.
KendallPair kendall_tau(RowPair* rows, RowPair* work, R_xlen_t m);

// Below this many rows without ties the p-value is exact, as in cor.test().
constexpr R_xlen_t kendall_exact_rows = 50;

// The exact distributions of the statistic, built once per call up to the
// largest number of rows that needs one.
class KendallCounts {
 public:
  double lower_tail(double q, int m);

 private:
  const std::vector<double>& of(int m);
  std::vector<std::vector<double>> counts_;
};

// The two-sided p-value of the pair as cor.test(method = "kendall") gives
// it: exact below 50 rows without ties, else the normal approximation with
// the variance corrected for ties, without continuity correction; NA
// without a tau.  On the main thread (it calls R's distribution functions).
double kendall_p_value(const KendallPair& pair, KendallCounts& counts);
