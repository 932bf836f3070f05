#include "rows.h"

#include <algorithm>

RowColumnSet row_columns(const cpp11::list& columns) {
  const R_xlen_t m = columns.size();
  if (m == 0) cpp11::stop("Select at least one column.");
  RowColumnSet set;
  set.row_count = Rf_xlength(columns[0]);
  set.views.reserve(m);
  for (R_xlen_t j = 0; j < m; ++j) {
    SEXP column = columns[j];
    if (Rf_xlength(column) != set.row_count) {
      cpp11::stop("Row kernels require equal-length columns.");
    }
    set.views.emplace_back(column);
  }
  return set;
}

RowBlocks::RowBlocks(const RowColumnSet& set) : set_(set), rows_(set.views.size()) {
  const R_xlen_t widened_columns =
      std::count_if(set.views.begin(), set.views.end(),
                    [](const NumericColumn& c) { return !c.is_double(); });
  widened_.resize(widened_columns * block_rows);
}

const double* const* RowBlocks::load(R_xlen_t begin, R_xlen_t len) {
  double* scratch = widened_.data();
  for (size_t j = 0; j < rows_.size(); ++j) {
    const NumericColumn& column = set_.views[j];
    if (column.is_double()) {
      rows_[j] = column.double_data + begin;
      continue;
    }
    for (R_xlen_t r = 0; r < len; ++r) scratch[r] = column.value(begin + r);
    rows_[j] = scratch;
    scratch += block_rows;
  }
  return rows_.data();
}

namespace {

// Sum of one row in column order, in extended precision.  Missing values are
// skipped; `count` receives how many were not missing.
inline long double row_sum_skipping(const double* const* cols, R_xlen_t m,
                                    R_xlen_t r, R_xlen_t& count) {
  long double s = 0;
  count = 0;
  for (R_xlen_t j = 0; j < m; ++j) {
    const double v = cols[j][r];
    if (is_missing(v)) continue;
    s += v;
    ++count;
  }
  return s;
}

// Fills out[0 .. len) with the totals of one block of rows.
//
// A NaN can only come out of the plain sum if some value was NaN or two
// infinities cancelled, so the common row (no missing value) is summed with
// no test per element; only rows whose plain sum is NaN are summed again,
// skipping and counting missing values.  Skipping equals adding +0 here:
// a sum that starts at +0 never becomes -0, so the results are identical.
void total_block(const double* const* cols, R_xlen_t m, R_xlen_t len,
                 bool mean, bool na_rm, double* out) {
  for (R_xlen_t r = 0; r < len; ++r) {
    long double s = 0;
    for (R_xlen_t j = 0; j < m; ++j) s += cols[j][r];
    R_xlen_t count = m;
    if (is_missing(static_cast<double>(s))) {
      s = row_sum_skipping(cols, m, r, count);
      if (count < m && !na_rm) {
        out[r] = NA_REAL;
        continue;
      }
    }
    if (mean) {
      out[r] = count == 0 ? NA_REAL : static_cast<double>(s / count);
    } else {
      out[r] = static_cast<double>(s);
    }
  }
}

}  // namespace

cpp11::writable::doubles row_total(cpp11::list columns, bool mean, bool na_rm) {
  const RowColumnSet set = row_columns(columns);
  const R_xlen_t n = set.row_count;
  const R_xlen_t m = set.column_count();
  RowBlocks blocks(set);
  cpp11::writable::doubles result(n);
  double* out = REAL(result);
  for (R_xlen_t begin = 0; begin < n; begin += RowBlocks::block_rows) {
    const R_xlen_t len = std::min(RowBlocks::block_rows, n - begin);
    total_block(blocks.load(begin, len), m, len, mean, na_rm, out + begin);
  }
  return result;
}

[[cpp11::register]] cpp11::writable::doubles row_sum_dbl(cpp11::list columns, bool na_rm) {
  return row_total(columns, false, na_rm);
}

[[cpp11::register]] cpp11::writable::doubles row_mean_dbl(cpp11::list columns, bool na_rm) {
  return row_total(columns, true, na_rm);
}
