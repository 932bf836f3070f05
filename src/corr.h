// Steps shared by the two pairwise correlation kernels (Pearson and
// Spearman): the common row count of the columns, R's two-pass mean and the
// correlation of two equally long series from their deviations.
//
// The series here are plain arrays over positions 0 .. count - 1 (a pair's
// ranks within its complete rows); the unweighted Pearson kernel runs the
// same steps in place over the columns and shares the last one.
#pragma once

#include <cpp11.hpp>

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
