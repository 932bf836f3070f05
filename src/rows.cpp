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

// Sum of one row in column order, in extended precision, skipping missing
// values; `count` receives how many were not missing.  Adding +0 in place of a
// missing value keeps the loop free of branches and changes nothing: a sum
// that starts at +0 never becomes -0, and s + 0 = s for every other s.
inline long double row_sum_skipping(const double* const* cols, R_xlen_t m,
                                    R_xlen_t r, R_xlen_t& count) {
  long double s = 0;
  count = 0;
  for (R_xlen_t j = 0; j < m; ++j) {
    const double v = cols[j][r];
    const bool present = !is_missing(v);
    s += present ? v : 0.0;
    count += present;
  }
  return s;
}

// The totals of rows r and r + 1 with every value added, written to out[r]
// and out[r + 1].  Two independent accumulators stay in x87 registers across
// all columns, so the additions of the two rows overlap (on x86-64 two chains
// beat one, and four cost more in register shuffling than they hide), and
// each total is divided and rounded while still in its register: a round
// trip of an 80-bit value through memory costs more than the additions.
inline void plain_totals_of_two_rows(const double* const* cols, R_xlen_t m,
                                     R_xlen_t r, bool mean, double* out) {
  long double s0 = 0, s1 = 0;
  // The columns are read as m streams at once, more than the hardware
  // prefetcher follows well; one hint per cache line keeps them flowing.
  const bool line_start = r % 8 == 0;
  for (R_xlen_t j = 0; j < m; ++j) {
    const double* x = cols[j] + r;
    if (line_start) prefetch(x + 256);
    s0 += x[0];
    s1 += x[1];
  }
  if (mean) {
    // m converts to double exactly, and a double operand spares the x87
    // unit reloading m as a 64-bit integer for every pair of rows.
    const double divisor = static_cast<double>(m);
    s0 /= divisor;
    s1 /= divisor;
  }
  out[r] = static_cast<double>(s0);
  out[r + 1] = static_cast<double>(s1);
}

inline double plain_total_of_row(const double* const* cols, R_xlen_t m,
                                 R_xlen_t r, bool mean) {
  long double s = 0;
  for (R_xlen_t j = 0; j < m; ++j) s += cols[j][r];
  return static_cast<double>(mean ? s / m : s);
}

// The total of a row that holds a missing value (or whose infinities cancel).
inline double total_with_missing(const double* const* cols, R_xlen_t m,
                                 R_xlen_t r, bool mean, bool na_rm) {
  R_xlen_t count;
  const long double s = row_sum_skipping(cols, m, r, count);
  if (count < m && !na_rm) return NA_REAL;
  if (!mean) return static_cast<double>(s);
  return count == 0 ? NA_REAL : static_cast<double>(s / count);
}

// Fills out[0 .. len) with the totals of one block of rows.
//
// A NaN can only come out of the plain total if some value was NaN or two
// infinities cancelled, so the common row (no missing value) needs no test
// per element; only a row whose plain total is NaN is summed again, skipping
// and counting its missing values.
void total_block(const double* const* cols, R_xlen_t m, R_xlen_t len,
                 bool mean, bool na_rm, double* out) {
  R_xlen_t r = 0;
  for (; r + 2 <= len; r += 2) plain_totals_of_two_rows(cols, m, r, mean, out);
  for (; r < len; ++r) out[r] = plain_total_of_row(cols, m, r, mean);
  for (r = 0; r < len; ++r) {
    if (is_missing(out[r])) out[r] = total_with_missing(cols, m, r, mean, na_rm);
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
