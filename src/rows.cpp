#include "rows.h"

#include <algorithm>
#include <type_traits>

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
  // A block never holds more rows than the columns do, so the scratch never
  // outgrows the input however many columns there are.
  widened_.resize(widened_columns * std::min(block_rows, set.row_count));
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
    scratch += len;
  }
  return rows_.data();
}

namespace {

// The loops below run on a whole block at a time; the instantiation with the
// fixed block length lets the compiler vectorise them.

// present[r] = how many values of row r are present.
template <typename Len>
void count_present(const double* const* cols, R_xlen_t m, Len len,
                   double* __restrict present) {
  for (R_xlen_t r = 0; r < len; ++r) present[r] = 0;
  for (R_xlen_t j = 0; j < m; ++j) {
    const double* __restrict x = cols[j];
    for (R_xlen_t r = 0; r < len; ++r) present[r] += x[r] == x[r] ? 1.0 : 0.0;
  }
}

template <typename Len>
void copy_without_missing(const double* __restrict x, Len len, double* __restrict y) {
  for (R_xlen_t r = 0; r < len; ++r) y[r] = x[r] == x[r] ? x[r] : 0.0;
}

// Per-block state of the row totals: how many values of each row are present
// (as doubles, so that the mean divides by it directly), and copies of the
// block's columns with missing values replaced by +0 for `na_rm`.
//
// Adding +0 in place of skipping a missing value changes nothing: a sum that
// starts at +0 never becomes -0, and s + 0 = s for every other s.  With the
// missing values gone, the extended-precision pass needs no test per element.
class TotalScratch {
 public:
  TotalScratch(R_xlen_t m, R_xlen_t rows)
      : present_(rows), cleaned_columns_(m), rows_(rows), m_(m) {}

  const double* present() const { return present_.data(); }

  // Counts the present values of each row and tells whether any is missing.
  template <typename Len>
  bool count(const double* const* cols, Len len) {
    count_present(cols, m_, len, present_.data());
    const double complete = static_cast<double>(m_);
    bool any_missing = false;
    for (R_xlen_t r = 0; r < len; ++r) any_missing |= present_[r] != complete;
    return any_missing;
  }

  template <typename Len>
  const double* const* without_missing(const double* const* cols, Len len) {
    if (cleaned_.empty()) cleaned_.resize(m_ * rows_);
    for (R_xlen_t j = 0; j < m_; ++j) {
      double* column = cleaned_.data() + j * rows_;
      copy_without_missing(cols[j], len, column);
      cleaned_columns_[j] = column;
    }
    return cleaned_columns_.data();
  }

 private:
  std::vector<double> present_;
  std::vector<double> cleaned_;
  std::vector<const double*> cleaned_columns_;
  R_xlen_t rows_, m_;
};

// Extended-precision sums of rows r and r + 1 in column order, each divided
// by its divisor when `mean` is set, rounded to double into out[r], out[r + 1].
// Two independent accumulators stay in x87 registers across all columns, so
// the additions of the two rows overlap (on x86-64 two chains beat one, and
// four cost more in register shuffling than they hide), and each total is
// divided and rounded while still in its register: a round trip of an 80-bit
// value through memory costs more than the additions.
inline void totals_of_two_rows(const double* const* cols, R_xlen_t m, R_xlen_t r,
                               bool mean, const double* divisors, double* out) {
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
    s0 /= divisors[r];
    s1 /= divisors[r + 1];
  }
  out[r] = static_cast<double>(s0);
  out[r + 1] = static_cast<double>(s1);
}

inline double total_of_row(const double* const* cols, R_xlen_t m, R_xlen_t r,
                           bool mean, const double* divisors) {
  long double s = 0;
  for (R_xlen_t j = 0; j < m; ++j) s += cols[j][r];
  return static_cast<double>(mean ? s / divisors[r] : s);
}

// Fills out[0 .. len) with the totals of one block of rows, in three passes:
// count the present values of each row, add up every row in extended
// precision (missing values replaced by +0 under `na_rm`), then write NA
// where a row's missing values decide the result.
template <typename Len>
void total_block(const double* const* cols, R_xlen_t m, Len len, bool mean,
                 bool na_rm, TotalScratch& scratch, double* out) {
  const bool any_missing = scratch.count(cols, len);
  if (na_rm && any_missing) cols = scratch.without_missing(cols, len);

  // Without `na_rm` a row is either complete, so its divisor is m, or NA.
  const double* present = scratch.present();
  R_xlen_t r = 0;
  for (; r + 2 <= static_cast<R_xlen_t>(len); r += 2) {
    totals_of_two_rows(cols, m, r, mean, present, out);
  }
  for (; r < len; ++r) out[r] = total_of_row(cols, m, r, mean, present);
  if (!any_missing) return;

  const double complete = static_cast<double>(m);
  for (r = 0; r < len; ++r) {
    const bool missing_decides = na_rm ? mean && present[r] == 0 : present[r] < complete;
    out[r] = missing_decides ? NA_REAL : out[r];
  }
}

}  // namespace

cpp11::writable::doubles row_total(cpp11::list columns, bool mean, bool na_rm) {
  const RowColumnSet set = row_columns(columns);
  const R_xlen_t n = set.row_count;
  const R_xlen_t m = set.column_count();
  constexpr R_xlen_t block_rows = RowBlocks::block_rows;
  RowBlocks blocks(set);
  TotalScratch scratch(m, std::min(block_rows, n));
  cpp11::writable::doubles result(n);
  double* out = REAL(result);
  for (R_xlen_t begin = 0; begin < n; begin += block_rows) {
    const R_xlen_t len = std::min(block_rows, n - begin);
    const double* const* cols = blocks.load(begin, len);
    if (len == block_rows) {
      total_block(cols, m, std::integral_constant<R_xlen_t, block_rows>(), mean,
                  na_rm, scratch, out + begin);
    } else {
      total_block(cols, m, len, mean, na_rm, scratch, out + begin);
    }
  }
  return result;
}

[[cpp11::register]] cpp11::writable::doubles row_sum_dbl(cpp11::list columns, bool na_rm) {
  return row_total(columns, false, na_rm);
}

[[cpp11::register]] cpp11::writable::doubles row_mean_dbl(cpp11::list columns, bool na_rm) {
  return row_total(columns, true, na_rm);
}
