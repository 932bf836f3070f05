#include "rows.h"

#include <algorithm>
#include <cmath>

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

namespace {

constexpr double largest_double = 1.7976931348623157e308;
constexpr double half_largest_double = 8.988465674311579e307;

// Calls visit(cols, begin, len) for each block of rows, with cols[j] pointing
// at rows [begin, begin + len) of column j as doubles.
template <typename Visit>
void for_each_row_block(const RowColumnSet& set, Visit visit) {
  RowBlocks blocks(set);
  const R_xlen_t n = set.row_count;
  for (R_xlen_t begin = 0; begin < n; begin += RowBlocks::block_rows) {
    const R_xlen_t len = std::min(RowBlocks::block_rows, n - begin);
    visit(blocks.load(begin, len), begin, len);
  }
}

// ---- Row extremes ----

// One step of the running extreme.  A NaN `current` means "no value seen
// yet", so any v replaces it; a missing v never compares better, so it is
// skipped once a value has been seen.  The strict compare keeps the earliest
// of equal values, which decides between 0 and -0.
template <bool is_max>
inline double extreme_step(double current, double v) {
  const bool better = is_max ? v > current : v < current;
  return (better | is_missing(current)) ? v : current;
}

// The extremes of one block of rows, column by column: plain compares and
// selects on contiguous rows, which the compiler turns into vector code when
// `len` is the full block size known at compile time.
template <bool is_max>
inline void extreme_block(const double* const* cols, R_xlen_t m, R_xlen_t len,
                          double* __restrict__ out) {
  const double* __restrict__ first = cols[0];
  for (R_xlen_t r = 0; r < len; ++r) out[r] = first[r];
  for (R_xlen_t j = 1; j < m; ++j) {
    const double* __restrict__ col = cols[j];
    for (R_xlen_t r = 0; r < len; ++r) out[r] = extreme_step<is_max>(out[r], col[r]);
  }
  // Rows left without a value may hold whatever NaN they met; they are NA.
  for (R_xlen_t r = 0; r < len; ++r) out[r] = is_missing(out[r]) ? NA_REAL : out[r];
}

template <bool is_max>
void row_extreme_into(const RowColumnSet& set, double* out) {
  const R_xlen_t m = set.column_count();
  for_each_row_block(set, [&](const double* const* cols, R_xlen_t begin, R_xlen_t len) {
    if (len == RowBlocks::block_rows) {
      extreme_block<is_max>(cols, m, RowBlocks::block_rows, out + begin);
    } else {
      extreme_block<is_max>(cols, m, len, out + begin);
    }
  });
}

}  // namespace

cpp11::writable::doubles row_extreme(cpp11::list columns, bool is_max) {
  const RowColumnSet set = row_columns(columns);
  cpp11::writable::doubles result(set.row_count);
  if (is_max) {
    row_extreme_into<true>(set, REAL(result));
  } else {
    row_extreme_into<false>(set, REAL(result));
  }
  return result;
}

[[cpp11::register]] cpp11::writable::doubles row_max_dbl(cpp11::list columns) {
  return row_extreme(columns, true);
}

[[cpp11::register]] cpp11::writable::doubles row_min_dbl(cpp11::list columns) {
  return row_extreme(columns, false);
}

// ---- Row variance and standard deviation ----

namespace {

// The non-missing values of one row, in column order, and their range.
struct GatheredRow {
  R_xlen_t count = 0;
  double low = R_PosInf;
  double high = R_NegInf;
};

// Branch-free: each value is stored and kept only if it is not missing, and
// a missing value never wins a compare, so the range skips it too.
inline GatheredRow gather_row(const double* const* cols, R_xlen_t m, R_xlen_t r,
                              double* values) {
  GatheredRow row;
  for (R_xlen_t j = 0; j < m; ++j) {
    const double v = cols[j][r];
    values[row.count] = v;
    row.count += !is_missing(v);
    row.low = v < row.low ? v : row.low;
    row.high = v > row.high ? v : row.high;
  }
  return row;
}

// Sample variance (or standard deviation) of k >= 2 finite values, by two
// passes over values shifted by the first one and scaled by their largest
// deviation, so that squaring can neither overflow nor lose small deviations;
// only the final rescaling can overflow.  Values beyond half the double range
// are halved first and the halving undone at the end.
//
// Shortcuts that give the same bits as the plain three passes:
// - the shifted value x / s - c is recomputed from the double input in each
//   pass, since 80-bit stores and loads cost more than the subtraction;
//   halving is exact in extended precision and dividing by 1 is skipped;
// - the first shifted value is exactly 0, so it adds nothing to the mean;
// - rounding is monotonic, so the largest |x / s - c - mu| is reached at the
//   row's lowest or highest value: the spread needs two terms, not k.
template <bool halved>
double scaled_dispersion(const double* x, R_xlen_t k, double low, double high, bool sd) {
  const long double s = halved ? 2 : 1;
  const long double kl = static_cast<long double>(k);
  auto scaled = [&](double v) { return halved ? v / s : static_cast<long double>(v); };
  const long double c = scaled(x[0]);
  long double mu = 0;
  for (R_xlen_t j = 1; j < k; ++j) mu += (scaled(x[j]) - c) / kl;
  const long double spread = std::max(std::fabs(scaled(low) - c - mu),
                                      std::fabs(scaled(high) - c - mu));
  if (spread == 0) return 0;
  long double a = 0, b = 0;
  for (R_xlen_t j = 0; j < k; ++j) {
    const long double e = (scaled(x[j]) - c - mu) / spread;
    a += e * e;
    b += e;
  }
  long double v = (a - b * b / kl) / (kl - 1);
  if (!(v > 0)) v = 0;
  if (sd) return static_cast<double>((std::sqrt(v) * spread) * s);
  return static_cast<double>(((spread * spread) * v) * s * s);
}

double row_dispersion_value(const double* values, const GatheredRow& row, R_xlen_t m,
                            bool sd, bool na_rm) {
  if (row.count < 2 || (row.count < m && !na_rm)) return NA_REAL;
  if (row.low < -largest_double || row.high > largest_double) return R_NaN;
  const double max_abs = std::max(-row.low, row.high);
  if (max_abs > half_largest_double) {
    return scaled_dispersion<true>(values, row.count, row.low, row.high, sd);
  }
  return scaled_dispersion<false>(values, row.count, row.low, row.high, sd);
}

}  // namespace

cpp11::writable::doubles row_dispersion(cpp11::list columns, bool sd, bool na_rm) {
  const RowColumnSet set = row_columns(columns);
  const R_xlen_t m = set.column_count();
  std::vector<double> values(m);
  cpp11::writable::doubles result(set.row_count);
  double* out = REAL(result);
  for_each_row_block(set, [&](const double* const* cols, R_xlen_t begin, R_xlen_t len) {
    for (R_xlen_t r = 0; r < len; ++r) {
      const GatheredRow row = gather_row(cols, m, r, values.data());
      out[begin + r] = row_dispersion_value(values.data(), row, m, sd, na_rm);
    }
  });
  return result;
}

[[cpp11::register]] cpp11::writable::doubles row_var_dbl(cpp11::list columns, bool na_rm) {
  return row_dispersion(columns, false, na_rm);
}

[[cpp11::register]] cpp11::writable::doubles row_sd_dbl(cpp11::list columns, bool na_rm) {
  return row_dispersion(columns, true, na_rm);
}
