#include "rows.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "compiler.h"
#include "memory.h"
#include "numeric.h"
#include "sums.h"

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

// Out-of-class definition: std::min takes its arguments by reference, which
// needs the constant to live somewhere before C++17.
constexpr R_xlen_t RowBlocks::block_rows;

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

void RowBlocks::prefetch(R_xlen_t begin, R_xlen_t len) const {
  constexpr R_xlen_t doubles_per_line = 8;
  for (const NumericColumn& column : set_.views) {
    if (!column.is_double()) continue;
    for (R_xlen_t r = 0; r < len; r += doubles_per_line) {
      prefetch_read(column.double_data + begin + r);
    }
  }
}

namespace {

// Copies one column of a block with its missing values replaced by +0 and
// counts, per row, the values present.  The instantiation with the fixed
// block length lets the compiler vectorise the loop.
template <typename Len>
ALWAYS_INLINE void clear_missing(const double* __restrict x, Len len,
                                 double* __restrict y, double* __restrict present) {
  for (R_xlen_t r = 0; r < len; ++r) {
    const bool here = x[r] == x[r];
    y[r] = here ? x[r] : 0.0;
    present[r] += here ? 1.0 : 0.0;
  }
}

template <typename Len>
ALWAYS_INLINE void clear_columns_portably(const double* const* cols, R_xlen_t m,
                                          Len len, R_xlen_t stride, double* values,
                                          double* present) {
  for (R_xlen_t j = 0; j < m; ++j) clear_missing(cols[j], len, values + j * stride, present);
}

// Clearing is about half the work of a row total and vectorises well: the
// AVX2 copy runs four lanes.
#ifdef BRISVANE_AVX2
template <typename Len>
AVX2_TARGET void clear_columns_avx2(const double* const* cols, R_xlen_t m, Len len,
                                    R_xlen_t stride, double* values, double* present) {
  clear_columns_portably(cols, m, len, stride, values, present);
}
#endif

template <typename Len>
void clear_columns(const double* const* cols, R_xlen_t m, Len len, R_xlen_t stride,
                   double* values, double* present) {
#ifdef BRISVANE_AVX2
  if (cpu_has_avx2()) return clear_columns_avx2(cols, m, len, stride, values, present);
#endif
  clear_columns_portably(cols, m, len, stride, values, present);
}

// out[r] = NA where fewer than `limit` values of row r are present.  Which
// rows those are is random, so this must be a select, not a branch: the
// fixed-length instantiation vectorises.
template <typename Len>
void na_where_fewer(const double* __restrict present, double limit, Len len,
                    double* __restrict out) {
  const double na = NA_REAL;
  for (R_xlen_t r = 0; r < len; ++r) out[r] = present[r] < limit ? na : out[r];
}

// A block of rows with its missing values replaced by +0, and how many values
// of each row are present (as doubles, so that the mean divides by it
// directly).
//
// Adding +0 in place of skipping a missing value changes nothing: a sum that
// starts at +0 never becomes -0, and s + 0 = s for every other s.  With the
// missing values gone, the extended-precision pass needs no test per element,
// and x87 additions never meet a NaN operand, which costs several times an
// ordinary addition.
class ClearedBlock {
 public:
  ClearedBlock(R_xlen_t m, R_xlen_t rows)
      : present_(rows), values_(m * rows), columns_(m), rows_(rows), m_(m) {
    for (R_xlen_t j = 0; j < m; ++j) columns_[j] = values_.data() + j * rows;
  }

  // Clears rows [0, len) of `cols`; true if any value was missing.
  template <typename Len>
  bool clear(const double* const* cols, Len len) {
    double* present = present_.data();
    for (R_xlen_t r = 0; r < len; ++r) present[r] = 0;
    clear_columns(cols, m_, len, rows_, values_.data(), present);
    const double complete = static_cast<double>(m_);
    bool any_missing = false;
    for (R_xlen_t r = 0; r < len; ++r) any_missing |= present[r] != complete;
    return any_missing;
  }

  const double* const* columns() const { return columns_.data(); }
  const double* present() const { return present_.data(); }

 private:
  std::vector<double> present_;
  std::vector<double> values_;
  std::vector<const double*> columns_;
  R_xlen_t rows_, m_;
};

// Extended-precision sums of rows r and r + 1 in column order, each divided
// by its divisor when `mean` is set, rounded to double into out[r], out[r + 1].
// Two independent accumulators stay in x87 registers across all columns, so
// the additions of the two rows overlap (on x86-64 two chains beat one, and
// four cost more in register shuffling than they hide, in bench/rows.R), and
// each total is divided and rounded while still in its register: a round
// trip of an 80-bit value through memory costs more than the additions.
inline void totals_of_two_rows(const double* const* cols, R_xlen_t m, R_xlen_t r,
                               bool mean, const double* divisors, double* out) {
  long double s0 = 0, s1 = 0;
  R_xlen_t j = 0;
  for (; j + 2 <= m; j += 2) {
    const double* x = cols[j] + r;
    const double* y = cols[j + 1] + r;
    s0 += x[0];
    s1 += x[1];
    s0 += y[0];
    s1 += y[1];
  }
  if (j < m) {
    s0 += cols[j][r];
    s1 += cols[j][r + 1];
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
// clear the missing values while counting the present ones, add up every row
// in extended precision, then write NA where a row's missing values decide
// the result.  The additions touch no memory outside the cleared block, so
// while they run, hint_next(r) asks for row r of the next block: the memory
// system fetches it behind the arithmetic instead of in front of it.
template <typename Len, typename HintNext>
void total_block(const double* const* cols, R_xlen_t m, Len len, bool mean,
                 bool na_rm, ClearedBlock& block, double* out, HintNext hint_next) {
  const bool any_missing = block.clear(cols, len);
  cols = block.columns();
  // Without `na_rm` a row is either complete, so its divisor is m, or NA.
  const double* present = block.present();
  R_xlen_t r = 0;
  for (; r + 2 <= static_cast<R_xlen_t>(len); r += 2) {
    if (r % 8 == 0) hint_next(r);  // one cache line of each column
    totals_of_two_rows(cols, m, r, mean, present, out);
  }
  for (; r < len; ++r) out[r] = total_of_row(cols, m, r, mean, present);
  if (!any_missing) return;

  // Without na_rm, an incomplete row is NA; with it, a mean of no values.
  if (!na_rm) {
    na_where_fewer(present, static_cast<double>(m), len, out);
  } else if (mean) {
    na_where_fewer(present, 1.0, len, out);
  }
}

}  // namespace

cpp11::writable::doubles row_total(cpp11::list columns, bool mean, bool na_rm) {
  const RowColumnSet set = row_columns(columns);
  const R_xlen_t n = set.row_count;
  const R_xlen_t m = set.column_count();
  constexpr R_xlen_t block_rows = RowBlocks::block_rows;
  RowBlocks blocks(set);
  ClearedBlock block(m, std::min(block_rows, n));
  cpp11::writable::doubles result(n);
  double* out = REAL(result);
  for (R_xlen_t begin = 0; begin < n; begin += block_rows) {
    const R_xlen_t len = std::min(block_rows, n - begin);
    const double* const* cols = blocks.load(begin, len);
    const R_xlen_t next = begin + len;
    auto hint_next = [&](R_xlen_t r) {
      if (next + r < n) blocks.prefetch(next + r, 1);
    };
    if (len == block_rows) {
      total_block(cols, m, std::integral_constant<R_xlen_t, block_rows>(), mean,
                  na_rm, block, out + begin, hint_next);
    } else {
      total_block(cols, m, len, mean, na_rm, block, out + begin, hint_next);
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

namespace {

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

// Sets out[i] to value_of(cols, r, values) for each row i, row r of its
// block, with `values` room for one row's values.
template <typename Out, typename ValueOf>
void fill_each_row(const RowColumnSet& set, Out* out, ValueOf value_of) {
  std::vector<double> values(set.column_count());
  for_each_row_block(set, [&](const double* const* cols, R_xlen_t begin, R_xlen_t len) {
    for (R_xlen_t r = 0; r < len; ++r) out[begin + r] = value_of(cols, r, values.data());
  });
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
  const double na = NA_REAL;
  for (R_xlen_t r = 0; r < len; ++r) out[r] = is_missing(out[r]) ? na : out[r];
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
  cpp11::writable::doubles result(set.row_count);
  fill_each_row(set, REAL(result), [&](const double* const* cols, R_xlen_t r, double* values) {
    const GatheredRow row = gather_row(cols, m, r, values);
    return row_dispersion_value(values, row, m, sd, na_rm);
  });
  return result;
}

[[cpp11::register]] cpp11::writable::doubles row_var_dbl(cpp11::list columns, bool na_rm) {
  return row_dispersion(columns, false, na_rm);
}

[[cpp11::register]] cpp11::writable::doubles row_sd_dbl(cpp11::list columns, bool na_rm) {
  return row_dispersion(columns, true, na_rm);
}

// ---- Row median and distinct count ----

namespace {

// Stores the non-missing values of row r in column order; returns how many.
inline R_xlen_t gather_values(const double* const* cols, R_xlen_t m, R_xlen_t r,
                              double* values) {
  R_xlen_t count = 0;
  for (R_xlen_t j = 0; j < m; ++j) {
    const double v = cols[j][r];
    values[count] = v;
    count += !is_missing(v);
  }
  return count;
}

// Pairs (lower, upper) of a sorting network for `size` inputs: Batcher's
// odd-even merge sort, with the comparators that would touch inputs beyond
// `size` left out (as if those inputs were +Inf, which never moves).
std::vector<std::pair<R_xlen_t, R_xlen_t>> sorting_network(R_xlen_t size) {
  std::vector<std::pair<R_xlen_t, R_xlen_t>> pairs;
  for (R_xlen_t p = 1; p < size; p *= 2) {
    for (R_xlen_t k = p; k >= 1; k /= 2) {
      for (R_xlen_t j = k % p; j + k < size; j += 2 * k) {
        for (R_xlen_t i = 0; i < std::min(k, size - j - k); ++i) {
          if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) pairs.emplace_back(i + j, i + j + k);
        }
      }
    }
  }
  return pairs;
}

// Sorts every row of a block at once: a fixed sorting network applied to
// whole columns of the block is a series of branch-free min/max passes over
// contiguous rows, which vectorise, where sorting row by row branches
// unpredictably on every compare.  The network grows as m log^2 m, yet on
// random data it stayed ahead of per-row selection and sorting up to 512
// columns (2x for the median there, more for the distinct count); wider rows
// are handled one at a time.  bench/rows.R times both, with its column count
// `m` raised for wide rows.
//
// A missing value is stored as +Inf so that it sorts last, and count(r) is
// the number of non-missing values of row r: ranks 0 .. count(r) - 1 then
// hold exactly the row's values in ascending order (a genuine +Inf is
// indistinguishable from the padding, and always ranks after every finite
// value).  The compare-exchange swaps or keeps whole values, so the signs
// of zeros are preserved.
class SortedRows {
 public:
  static constexpr R_xlen_t max_columns = 512;
  static constexpr R_xlen_t block_rows = RowBlocks::block_rows;
  static_assert(block_rows % 2 == 0, "rows are compared two at a time");

  explicit SortedRows(R_xlen_t m)
      : m_(m), network_(sorting_network(m)), ranks_(m * block_rows), counts_(block_rows) {}

  void sort(const double* const* cols, R_xlen_t len) {
    std::fill(counts_.begin(), counts_.end(), 0);
    for (R_xlen_t j = 0; j < m_; ++j) load_column(cols[j], len, rank_data(j), counts_.data());
    // Over the whole block, also rows past the end of a short last block:
    // they hold leftovers of the previous block, and sorting them is harmless.
    for (const auto& pair : network_) {
      compare_exchange(rank_data(pair.first), rank_data(pair.second));
    }
  }

  double at(R_xlen_t rank, R_xlen_t r) const { return ranks_[rank * block_rows + r]; }
  const double* ranked(R_xlen_t rank) const { return ranks_.data() + rank * block_rows; }
  // Counts are kept as doubles so that one vector mask adds them.
  R_xlen_t count(R_xlen_t r) const { return static_cast<R_xlen_t>(counts_[r]); }

 private:
  double* rank_data(R_xlen_t rank) { return ranks_.data() + rank * block_rows; }

  static void load_column(const double* col, R_xlen_t len, double* dst, double* counts) {
    R_xlen_t r = 0;
#if defined(__SSE2__)
    const __m128d inf = _mm_set1_pd(R_PosInf), one = _mm_set1_pd(1);
    for (; r + 2 <= len; r += 2) {
      const __m128d v = _mm_loadu_pd(col + r);
      const __m128d present = _mm_cmpord_pd(v, v);
      _mm_storeu_pd(dst + r, _mm_or_pd(_mm_and_pd(present, v), _mm_andnot_pd(present, inf)));
      _mm_storeu_pd(counts + r, _mm_add_pd(_mm_loadu_pd(counts + r), _mm_and_pd(present, one)));
    }
#endif
    for (; r < len; ++r) {
      const bool missing = is_missing(col[r]);
      dst[r] = missing ? R_PosInf : col[r];
      counts[r] += !missing;
    }
  }

  // Puts the smaller value of each row in `low`, the larger in `high`.  The
  // pair is swapped or kept whole, so of 0 and -0 neither is lost.
  static void compare_exchange(double* low, double* high) {
#if defined(__SSE2__)
    // minpd(b, a) is (b < a ? b : a) and maxpd(a, b) is (a > b ? a : b),
    // lane by lane: the same swap-or-keep, without a branch.
    for (R_xlen_t r = 0; r < block_rows; r += 2) {
      const __m128d a = _mm_loadu_pd(low + r), b = _mm_loadu_pd(high + r);
      _mm_storeu_pd(low + r, _mm_min_pd(b, a));
      _mm_storeu_pd(high + r, _mm_max_pd(a, b));
    }
#else
    for (R_xlen_t r = 0; r < block_rows; ++r) {
      const double a = low[r], b = high[r];
      const bool swap = b < a;
      low[r] = swap ? b : a;
      high[r] = swap ? a : b;
    }
#endif
  }

  R_xlen_t m_;
  std::vector<std::pair<R_xlen_t, R_xlen_t>> network_;
  std::vector<double> ranks_;
  std::vector<double> counts_;
};

inline bool median_is_na(R_xlen_t k, R_xlen_t m, bool na_rm) {
  return k == 0 || (k < m && !na_rm);
}

void median_sorted_rows(const RowColumnSet& set, bool na_rm, double* out) {
  const R_xlen_t m = set.column_count();
  SortedRows sorted(m);
  for_each_row_block(set, [&](const double* const* cols, R_xlen_t begin, R_xlen_t len) {
    sorted.sort(cols, len);
    for (R_xlen_t r = 0; r < len; ++r) {
      const R_xlen_t k = sorted.count(r);
      double median = NA_REAL;
      if (!median_is_na(k, m, na_rm)) {
        const double upper = sorted.at(k / 2, r);
        median = k % 2 == 1 ? upper : midpoint(sorted.at(k / 2 - 1, r), upper);
      }
      out[begin + r] = median;
    }
  });
}

void median_selected_rows(const RowColumnSet& set, bool na_rm, double* out) {
  const R_xlen_t m = set.column_count();
  fill_each_row(set, out, [&](const double* const* cols, R_xlen_t r, double* values) {
    const R_xlen_t k = gather_values(cols, m, r, values);
    return median_is_na(k, m, na_rm) ? NA_REAL : selected_median(values, k, midpoint);
  });
}

// All missing values of a row count as one more distinct value.
inline int distinct_count(R_xlen_t changes, R_xlen_t k, R_xlen_t m) {
  return static_cast<int>((k > 0) + changes + (k < m));
}

// Counts, column by column over the block, the ranks whose value differs
// from the rank before, within each row's non-missing values.
void unique_sorted_rows(const RowColumnSet& set, int* out) {
  const R_xlen_t m = set.column_count();
  SortedRows sorted(m);
  std::vector<R_xlen_t> changes(SortedRows::block_rows);
  for_each_row_block(set, [&](const double* const* cols, R_xlen_t begin, R_xlen_t len) {
    sorted.sort(cols, len);
    std::fill(changes.begin(), changes.end(), 0);
    for (R_xlen_t j = 1; j < m; ++j) {
      const double* previous = sorted.ranked(j - 1);
      const double* current = sorted.ranked(j);
      for (R_xlen_t r = 0; r < len; ++r) {
        changes[r] += (j < sorted.count(r)) & (current[r] != previous[r]);
      }
    }
    for (R_xlen_t r = 0; r < len; ++r) {
      out[begin + r] = distinct_count(changes[r], sorted.count(r), m);
    }
  });
}

void unique_selected_rows(const RowColumnSet& set, int* out) {
  const R_xlen_t m = set.column_count();
  fill_each_row(set, out, [&](const double* const* cols, R_xlen_t r, double* values) {
    const R_xlen_t k = gather_values(cols, m, r, values);
    std::sort(values, values + k);
    R_xlen_t changed = 0;
    for (R_xlen_t j = 1; j < k; ++j) changed += values[j] != values[j - 1];
    return distinct_count(changed, k, m);
  });
}

}  // namespace

[[cpp11::register]] cpp11::writable::doubles row_median_dbl(cpp11::list columns, bool na_rm) {
  const RowColumnSet set = row_columns(columns);
  cpp11::writable::doubles result(set.row_count);
  if (set.column_count() <= SortedRows::max_columns) {
    median_sorted_rows(set, na_rm, REAL(result));
  } else {
    median_selected_rows(set, na_rm, REAL(result));
  }
  return result;
}

[[cpp11::register]] cpp11::writable::integers row_unique_dbl(cpp11::list columns) {
  const RowColumnSet set = row_columns(columns);
  cpp11::writable::integers result(set.row_count);
  if (set.column_count() <= SortedRows::max_columns) {
    unique_sorted_rows(set, INTEGER(result));
  } else {
    unique_selected_rows(set, INTEGER(result));
  }
  return result;
}

// ---- Row statistics as base R computes them ----
//
// The verbs give on each row what sum(), mean(), min(), max(), median(),
// var() and sd() give on the row's values, where the registered kernels have
// rules of their own (every missing value NA, a one-pass mean, a scaled
// variance, the midpoint median of quantile(type = 2)).

namespace {

// Which missing values a row holds: R tells NA from any other NaN.
constexpr int holds_nan = 1, holds_na = 2;

// The missing value that R's arithmetic gives a row holding `kinds`: NA wins.
inline double missing_of(int kinds) { return (kinds & holds_na) ? NA_REAL : R_NaN; }

// Stores the non-missing values of row r in column order, and the kinds of
// its missing values; returns how many values it stored.
inline R_xlen_t gather_row_values(const double* const* cols, R_xlen_t m, R_xlen_t r,
                                  double* values, int* kinds) {
  R_xlen_t count = 0;
  int found = 0;
  for (R_xlen_t j = 0; j < m; ++j) {
    const double v = cols[j][r];
    if (v == v) {
      values[count++] = v;
    } else {
      found |= is_na_real(v) ? holds_na : holds_nan;
    }
  }
  *kinds = found;
  return count;
}

// R's median(): the middle value, or mean() of the middle two.
double median_as_r(double* x, R_xlen_t k) {
  return selected_median(x, k, [](double lower, double upper) {
    const double pair[2] = {lower, upper};
    return static_cast<double>(two_pass_mean(add_values(0, Contiguous{pair}, 2), Contiguous{pair}, 2));
  });
}

enum class RowStat { mean, var, median };

// One of "mean", "var" or "median" of k values x (k < m when some of the m
// columns are missing), as R computes it on the row.  Without na_rm a
// missing value decides: mean() propagates it (NA over NaN), var() and
// median() give NA.
double row_value_as_r(RowStat stat, double* x, R_xlen_t k, R_xlen_t m, int kinds, bool na_rm) {
  const bool missing = k < m && !na_rm;
  switch (stat) {
    case RowStat::mean:  // of no values 0 / 0
      if (missing) return missing_of(kinds);
      return static_cast<double>(two_pass_mean(add_values(0, Contiguous{x}, k), Contiguous{x}, k));
    case RowStat::var: {  // squared deviations from var()'s centring mean, over k - 1
      if (missing || k < 2) return NA_REAL;
      const long double centre = static_cast<double>(
          centring_mean(add_values(0, Contiguous{x}, k), Contiguous{x}, k));
      return static_cast<double>(add_squared_deviations(Contiguous{x}, k, centre) /
                                 static_cast<long double>(k - 1));
    }
    case RowStat::median:
      break;
  }
  if (missing || k == 0) return NA_REAL;
  return median_as_r(x, k);
}

}  // namespace

namespace {

// The kinds of missing values row r holds (holds_nan, holds_na, both or 0).
inline int missing_kinds(const double* const* cols, R_xlen_t m, R_xlen_t r) {
  int kinds = 0;
  for (R_xlen_t j = 0; j < m; ++j) {
    const double v = cols[j][r];
    if (v != v) kinds |= is_na_real(v) ? holds_na : holds_nan;
  }
  return kinds;
}

// Calls fix(i, kinds) for each row i that holds a missing value.
template <typename Fix>
void each_row_with_missing(const RowColumnSet& set, R_xlen_t result_length, Fix fix) {
  if (result_length != set.row_count) cpp11::stop("The result must have one value per row.");
  const R_xlen_t m = set.column_count();
  for_each_row_block(set, [&](const double* const* cols, R_xlen_t begin, R_xlen_t len) {
    for (R_xlen_t r = 0; r < len; ++r) {
      const int kinds = missing_kinds(cols, m, r);
      if (kinds) fix(begin + r, kinds);
    }
  });
}

}  // namespace

// `result` with each row that holds a missing value set to the one R's
// sum(), min() and max() give it: NA where it holds an NA, else NaN.
[[cpp11::register]] cpp11::writable::doubles row_missing_as_r(cpp11::doubles result,
                                                              cpp11::list columns) {
  const RowColumnSet set = row_columns(columns);
  cpp11::writable::doubles out(result.size());
  double* values = REAL(out);
  std::copy(result.begin(), result.end(), values);
  each_row_with_missing(set, out.size(), [&](R_xlen_t i, int kinds) { values[i] = missing_of(kinds); });
  return out;
}

// `distinct`, the kernel's distinct counts (all missing values of a row one
// value), as length(unique()) counts them: NA and NaN one value each, or,
// with na_rm, neither.
[[cpp11::register]] cpp11::writable::integers row_distinct_as_r(cpp11::integers distinct,
                                                                cpp11::list columns, bool na_rm) {
  const RowColumnSet set = row_columns(columns);
  cpp11::writable::integers out(distinct.size());
  int* counts = INTEGER(out);
  std::copy(distinct.begin(), distinct.end(), counts);
  each_row_with_missing(set, out.size(), [&](R_xlen_t i, int kinds) {
    if (counts[i] == NA_INTEGER) return;
    counts[i] += na_rm ? -1 : (kinds == (holds_na | holds_nan));
  });
  return out;
}

// The mean, variance or median of each row as mean(), var() and median()
// give it on the row's values.
[[cpp11::register]] cpp11::writable::doubles row_stat_as_r(cpp11::list columns,
                                                           cpp11::strings stat, bool na_rm) {
  if (stat.size() != 1) cpp11::stop("Unknown row statistic.");
  const std::string name = stat[0];
  if (name != "mean" && name != "var" && name != "median") cpp11::stop("Unknown row statistic.");
  const RowStat which = name == "mean"  ? RowStat::mean
                       : name == "var" ? RowStat::var
                                       : RowStat::median;
  const RowColumnSet set = row_columns(columns);
  const R_xlen_t m = set.column_count();
  cpp11::writable::doubles result(set.row_count);
  fill_each_row(set, REAL(result), [&](const double* const* cols, R_xlen_t r, double* values) {
    int kinds = 0;
    const R_xlen_t k = gather_row_values(cols, m, r, values, &kinds);
    return row_value_as_r(which, values, k, m, kinds, na_rm);
  });
  return result;
}

// ---- Row missing-value count ----

namespace {

// One column of a missing-value count, read through the one pointer that its
// storage type (or its mask flag) calls for.
struct MissingIndicator {
  const double* doubles = nullptr;  // a double column: NaN is missing
  const int* codes = nullptr;       // an integer or logical column: the NA code
  const SEXP* strings = nullptr;    // a character column: NA_character_
  const int* flags = nullptr;       // a masked column: TRUE marks a missing value
};

MissingIndicator missing_indicator(SEXP column, bool masked) {
  constexpr const char* unsupported = "Unsupported column type for counting missing values.";
  MissingIndicator indicator;
  if (masked) {
    if (TYPEOF(column) != LGLSXP) cpp11::stop(unsupported);
    indicator.flags = read_only_logicals(column);
    return indicator;
  }
  switch (TYPEOF(column)) {
    case REALSXP:
      indicator.doubles = read_only_doubles(column);
      break;
    case INTSXP:  // factors too
      indicator.codes = read_only_ints(column);
      break;
    case LGLSXP:
      indicator.codes = read_only_logicals(column);
      break;
    case STRSXP:
      indicator.strings = read_only_strings(column);
      break;
    default:
      cpp11::stop(unsupported);
  }
  return indicator;
}

// R reads any logical code other than 0 and NA as TRUE.
inline bool is_true(int code) { return (code != 0) & (code != NA_LOGICAL); }

void count_nan(const double* x, R_xlen_t len, int* counts) {
  R_xlen_t r = 0;
#if defined(__SSE2__)
  // Four rows at a time: two unordered compares give 64-bit all-ones masks
  // for the NaNs, narrowed to four 32-bit -1s and subtracted from the counts.
  for (; r + 4 <= len; r += 4) {
    const __m128d a = _mm_loadu_pd(x + r), b = _mm_loadu_pd(x + r + 2);
    const __m128 nan = _mm_shuffle_ps(_mm_castpd_ps(_mm_cmpunord_pd(a, a)),
                                      _mm_castpd_ps(_mm_cmpunord_pd(b, b)),
                                      _MM_SHUFFLE(2, 0, 2, 0));
    __m128i* out = reinterpret_cast<__m128i*>(counts + r);
    _mm_storeu_si128(out, _mm_sub_epi32(_mm_loadu_si128(out), _mm_castps_si128(nan)));
  }
#endif
  for (; r < len; ++r) counts[r] += is_missing(x[r]);
}

// Adds to counts[0 .. len) the missing values of rows [begin, begin + len).
void count_missing_block(const MissingIndicator& column, R_xlen_t begin, R_xlen_t len,
                         int* __restrict__ counts) {
  if (column.doubles != nullptr) {
    count_nan(column.doubles + begin, len, counts);
  } else if (column.codes != nullptr) {
    const int* __restrict__ x = column.codes + begin;
    for (R_xlen_t r = 0; r < len; ++r) counts[r] += x[r] == NA_INTEGER;
  } else if (column.flags != nullptr) {
    const int* __restrict__ x = column.flags + begin;
    for (R_xlen_t r = 0; r < len; ++r) counts[r] += is_true(x[r]);
  } else {
    const SEXP* x = column.strings + begin;
    for (R_xlen_t r = 0; r < len; ++r) counts[r] += x[r] == NA_STRING;
  }
}

}  // namespace

[[cpp11::register]] cpp11::writable::integers row_na_count(cpp11::list columns,
                                                          cpp11::logicals mask) {
  const R_xlen_t k = columns.size();
  if (mask.size() != k) cpp11::stop("Each column needs a mask flag.");
  const R_xlen_t n = k > 0 ? Rf_xlength(columns[0]) : 0;
  const int* flags = read_only_logicals(mask);
  // Every column is checked, in list order, before anything is counted.
  std::vector<MissingIndicator> indicators;
  indicators.reserve(k);
  for (R_xlen_t j = 0; j < k; ++j) {
    SEXP column = columns[j];
    if (Rf_xlength(column) != n) cpp11::stop("Row kernels require equal-length columns.");
    indicators.push_back(missing_indicator(column, is_true(flags[j])));
  }
  cpp11::writable::integers result(n);
  int* counts = INTEGER(result);
  std::fill(counts, counts + n, 0);
  // Column by column within blocks of rows, so the counts of a block stay in
  // cache while every column adds to them (size tuned with bench/rows.R).
  constexpr R_xlen_t block_rows = 4096;
  for (R_xlen_t begin = 0; begin < n; begin += block_rows) {
    const R_xlen_t len = std::min(block_rows, n - begin);
    for (const MissingIndicator& indicator : indicators) {
      count_missing_block(indicator, begin, len, counts + begin);
    }
  }
  return result;
}
