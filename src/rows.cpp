#include "rows.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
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
#include "threads.h"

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

// ---- Rows shared between threads ----
//
// Every row is computed by itself, so rows can be split among threads
// anywhere and each still gets the value one thread gives it.  A split
// gives each thread a contiguous range of whole blocks.

// A thread is started for at least this many rows.  With the threads of
// the pool already running, two threads beat one from about 4,096 rows of
// three columns on (bench/rows.R, from one to four threads); the margin
// leaves room for a pool that has yet to start.  The kernels that sort or
// gather each row do several times the work per row.
constexpr R_xlen_t rows_per_thread = 16384;
constexpr R_xlen_t sorted_rows_per_thread = 4096;

// Blocks between polls for an interrupt (65,536 rows).
constexpr R_xlen_t blocks_per_poll = 256;

// Calls work(rows, shared) for contiguous ranges of the n rows, one per
// thread, each beginning on a block boundary.
template <typename Work>
void split_rows(R_xlen_t n, R_xlen_t per_thread, Work work) {
  constexpr R_xlen_t b = RowBlocks::block_rows;
  split_work((n + b - 1) / b, threads_for(n, per_thread), [&](ItemRange blocks, SharedWork& shared) {
    work(ItemRange{blocks.begin * b, std::min(n, blocks.end * b)}, shared);
  });
}

// Calls visit(cols, begin, len) for each block of `rows`, with cols[j]
// pointing at rows [begin, begin + len) of column j as doubles; stops early
// when the split is told to.
template <typename Visit>
void for_each_row_block(const RowColumnSet& set, ItemRange rows, SharedWork& shared,
                        Visit visit) {
  RowBlocks blocks(set);
  R_xlen_t block = 0;
  for (R_xlen_t begin = rows.begin; begin < rows.end; begin += RowBlocks::block_rows) {
    if (++block % blocks_per_poll == 0 && !shared.keep_going()) return;
    const R_xlen_t len = std::min(RowBlocks::block_rows, rows.end - begin);
    visit(blocks.load(begin, len), begin, len);
  }
}

// Sets out[i] to value_of(cols, r, values) for each row i, row r of its
// block, with `values` room for one row's values.
template <typename Out, typename ValueOf>
void fill_each_row(const RowColumnSet& set, Out* out, ValueOf value_of) {
  split_rows(set.row_count, sorted_rows_per_thread, [&](ItemRange rows, SharedWork& shared) {
    std::vector<double> values(set.column_count());
    for_each_row_block(set, rows, shared, [&](const double* const* cols, R_xlen_t begin, R_xlen_t len) {
      for (R_xlen_t r = 0; r < len; ++r) out[begin + r] = value_of(cols, r, values.data());
    });
  });
}

// Which missing values a row holds: R tells NA from any other NaN.
constexpr int holds_nan = 1, holds_na = 2;

// The kind of missing value v is: holds_nan, holds_na, or 0 when it is no
// missing value.  Read off the bits without a branch, so that loops over
// values vectorise and rows holding one at random cost no mispredictions.
inline std::uint64_t kind_of(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const std::uint64_t nan = (bits & 0x7fffffffffffffffULL) > 0x7ff0000000000000ULL;
  const std::uint64_t na = nan & ((bits & 0xffffffffULL) == 1954u);
  return nan + na;
}

// The kinds of missing values row r holds (holds_nan, holds_na, both or 0).
inline int missing_kinds(const double* const* cols, R_xlen_t m, R_xlen_t r) {
  std::uint64_t kinds = 0;
  for (R_xlen_t j = 0; j < m; ++j) kinds |= kind_of(cols[j][r]);
  return static_cast<int>(kinds);
}

// Adds to counts[0 .. len) the NaNs (NA included) of x[0 .. len).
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

// Each row of a block that holds a missing value (kinds[r] != 0) gets the
// one R gives it: NA where it holds an NA, else NaN, as R's arithmetic
// gives them (NA wins), or NA for the statistics R gives NA for whatever
// the kind (`always_na`).  A select per row, so that the loop vectorises.
template <typename Len>
void missing_where_held(const std::uint64_t* __restrict kinds, Len len, bool always_na,
                        double* __restrict out) {
  const double na = NA_REAL, nan = always_na ? NA_REAL : R_NaN;
  for (R_xlen_t r = 0; r < len; ++r) {
    out[r] = kinds[r] == 0 ? out[r] : ((kinds[r] & holds_na) != 0 ? na : nan);
  }
}

// The same for a block whose kinds are yet to be noted, into `kinds`.
void missing_as_r(const double* const* cols, R_xlen_t m, R_xlen_t len, std::uint64_t* kinds,
                  double* out) {
  std::fill(kinds, kinds + len, 0);
  for (R_xlen_t j = 0; j < m; ++j) {
    const double* col = cols[j];
    for (R_xlen_t r = 0; r < len; ++r) kinds[r] |= kind_of(col[r]);
  }
  missing_where_held(kinds, len, false, out);
}

// Results of one value per row, about to be written for the first time.
cpp11::writable::doubles double_per_row(R_xlen_t n) {
  cpp11::writable::doubles result(n);
  advise_huge_pages(REAL(result), n * sizeof(double));
  return result;
}

cpp11::writable::integers integer_per_row(R_xlen_t n) {
  cpp11::writable::integers result(n);
  advise_huge_pages(INTEGER(result), n * sizeof(int));
  return result;
}

}  // namespace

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

// The same, noting per row the kinds of missing values instead of the
// count of present ones, for the statistics as R gives them.
template <typename Len>
ALWAYS_INLINE void clear_missing(const double* __restrict x, Len len, double* __restrict y,
                                 std::uint64_t* __restrict kinds) {
  for (R_xlen_t r = 0; r < len; ++r) {
    const std::uint64_t kind = kind_of(x[r]);
    y[r] = kind == 0 ? x[r] : 0.0;
    kinds[r] |= kind;
  }
}

template <typename Len, typename Notes>
ALWAYS_INLINE void clear_columns_portably(const double* const* cols, R_xlen_t m,
                                          Len len, R_xlen_t stride, double* values,
                                          Notes* notes) {
  for (R_xlen_t j = 0; j < m; ++j) clear_missing(cols[j], len, values + j * stride, notes);
}

// Clearing is about half the work of a row total and vectorises well: the
// AVX2 copy runs four lanes.
#ifdef BRISVANE_AVX2
template <typename Len, typename Notes>
AVX2_TARGET void clear_columns_avx2(const double* const* cols, R_xlen_t m, Len len,
                                    R_xlen_t stride, double* values, Notes* notes) {
  clear_columns_portably(cols, m, len, stride, values, notes);
}
#endif

template <typename Len, typename Notes>
void clear_columns(const double* const* cols, R_xlen_t m, Len len, R_xlen_t stride,
                   double* values, Notes* notes) {
#ifdef BRISVANE_AVX2
  if (cpu_has_avx2()) return clear_columns_avx2(cols, m, len, stride, values, notes);
#endif
  clear_columns_portably(cols, m, len, stride, values, notes);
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
      : present_(rows), kinds_(rows), values_(m * rows), columns_(m), rows_(rows), m_(m) {
    for (R_xlen_t j = 0; j < m; ++j) columns_[j] = values_.data() + j * rows;
  }

  // Clears rows [0, len) of `cols`, counting the values present; true if
  // any value was missing.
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

  // Clears rows [0, len) of `cols`, noting the kinds of missing values of
  // each row; true if any value was missing.
  template <typename Len>
  bool clear_noting_kinds(const double* const* cols, Len len) {
    std::uint64_t* kinds = kinds_.data();
    for (R_xlen_t r = 0; r < len; ++r) kinds[r] = 0;
    clear_columns(cols, m_, len, rows_, values_.data(), kinds);
    std::uint64_t any = 0;
    for (R_xlen_t r = 0; r < len; ++r) any |= kinds[r];
    return any != 0;
  }

  const double* const* columns() const { return columns_.data(); }
  const double* present() const { return present_.data(); }
  const std::uint64_t* kinds() const { return kinds_.data(); }

 private:
  std::vector<double> present_;
  std::vector<std::uint64_t> kinds_;
  std::vector<double> values_;
  std::vector<const double*> columns_;
  R_xlen_t rows_, m_;
};

// The result that a row's extended-precision total `s` gives: the
// registered kernels round the sum, or the mean (the sum over the values
// present); R's sum() also makes a total beyond the double range an
// infinity, where rounding would give the largest double.
enum class Total { sum, mean, sum_as_r };

template <Total kind>
inline double total_result(long double s, double present) {
  switch (kind) {
    case Total::sum:
      break;
    case Total::mean:
      s /= present;
      break;
    case Total::sum_as_r:
      return clamped_to_double(s);
  }
  return static_cast<double>(s);
}

// Extended-precision sums of rows r and r + 1 in column order, made into
// results into out[r], out[r + 1].  Two independent accumulators stay in x87
// registers across all columns, so the additions of the two rows overlap (on
// x86-64 two chains beat one, and four cost more in register shuffling than
// they hide, in bench/rows.R), and each total is divided and rounded while
// still in its register: a round trip of an 80-bit value through memory
// costs more than the additions.
template <Total kind>
inline void totals_of_two_rows(const double* const* cols, R_xlen_t m, R_xlen_t r,
                               const double* present, double* out) {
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
  out[r] = total_result<kind>(s0, present[r]);
  out[r + 1] = total_result<kind>(s1, present[r + 1]);
}

template <Total kind>
inline double total_of_row(const double* const* cols, R_xlen_t m, R_xlen_t r,
                           const double* present) {
  long double s = 0;
  for (R_xlen_t j = 0; j < m; ++j) s += cols[j][r];
  return total_result<kind>(s, present[r]);
}

// Fills out[0 .. len) with the totals of one block of rows, in three passes:
// clear the missing values while counting the present ones, add up every row
// in extended precision, then write the missing value where a row's missing
// values decide the result.  The additions touch no memory outside the
// cleared block, so while they run, hint_next(r) asks for row r of the next
// block: the memory system fetches it behind the arithmetic instead of in
// front of it.
template <Total kind, typename Len, typename HintNext>
void total_block(const double* const* cols, R_xlen_t m, Len len, bool na_rm,
                 ClearedBlock& block, double* out, HintNext hint_next) {
  const bool as_r = kind == Total::sum_as_r;
  const bool any_missing = as_r ? block.clear_noting_kinds(cols, len) : block.clear(cols, len);
  const double* const* cleared = block.columns();
  // Without `na_rm` a row is either complete, so its divisor is m, or missing.
  const double* present = block.present();
  R_xlen_t r = 0;
  for (; r + 2 <= static_cast<R_xlen_t>(len); r += 2) {
    if (r % 8 == 0) hint_next(r);  // one cache line of each column
    totals_of_two_rows<kind>(cleared, m, r, present, out);
  }
  for (; r < len; ++r) out[r] = total_of_row<kind>(cleared, m, r, present);
  if (!any_missing || (na_rm && kind != Total::mean)) return;

  // Without na_rm, an incomplete row is missing: NA for the kernels, NA or
  // NaN as R's arithmetic gives it for R's sum(); with na_rm, a mean of no
  // values is NA.
  if (as_r) {
    missing_where_held(block.kinds(), len, false, out);
  } else if (na_rm) {
    na_where_fewer(present, 1.0, len, out);
  } else {
    na_where_fewer(present, static_cast<double>(m), len, out);
  }
}

template <Total kind>
cpp11::writable::doubles row_total(cpp11::list columns, bool na_rm) {
  const RowColumnSet set = row_columns(columns);
  const R_xlen_t n = set.row_count;
  const R_xlen_t m = set.column_count();
  constexpr R_xlen_t block_rows = RowBlocks::block_rows;
  cpp11::writable::doubles result = double_per_row(n);
  double* out = REAL(result);
  split_rows(n, rows_per_thread, [&](ItemRange rows, SharedWork& shared) {
    RowBlocks blocks(set);
    ClearedBlock block(m, std::min(block_rows, rows.end - rows.begin));
    R_xlen_t count = 0;
    for (R_xlen_t begin = rows.begin; begin < rows.end; begin += block_rows) {
      if (++count % blocks_per_poll == 0 && !shared.keep_going()) return;
      const R_xlen_t len = std::min(block_rows, rows.end - begin);
      const double* const* cols = blocks.load(begin, len);
      const R_xlen_t next = begin + len;
      auto hint_next = [&](R_xlen_t r) {
        if (next + r < rows.end) blocks.prefetch(next + r, 1);
      };
      if (len == block_rows) {
        total_block<kind>(cols, m, std::integral_constant<R_xlen_t, block_rows>(), na_rm, block,
                          out + begin, hint_next);
      } else {
        total_block<kind>(cols, m, len, na_rm, block, out + begin, hint_next);
      }
    }
  });
  return result;
}

}  // namespace

[[cpp11::register]] cpp11::writable::doubles row_sum_dbl(cpp11::list columns, bool na_rm) {
  return row_total<Total::sum>(columns, na_rm);
}

[[cpp11::register]] cpp11::writable::doubles row_mean_dbl(cpp11::list columns, bool na_rm) {
  return row_total<Total::mean>(columns, na_rm);
}

namespace {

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

// The extremes of every row; with `as_r`, a row holding a missing value
// gets R's missing value instead, as min() and max() give without na.rm.
template <bool is_max>
void row_extreme_into(const RowColumnSet& set, bool as_r, double* out) {
  const R_xlen_t m = set.column_count();
  constexpr R_xlen_t block_rows = RowBlocks::block_rows;
  split_rows(set.row_count, rows_per_thread, [&](ItemRange rows, SharedWork& shared) {
    std::vector<std::uint64_t> kinds(as_r ? block_rows : 0);
    for_each_row_block(set, rows, shared, [&](const double* const* cols, R_xlen_t begin, R_xlen_t len) {
      if (len == block_rows) {
        extreme_block<is_max>(cols, m, block_rows, out + begin);
      } else {
        extreme_block<is_max>(cols, m, len, out + begin);
      }
      if (as_r) missing_as_r(cols, m, len, kinds.data(), out + begin);
    });
  });
}

cpp11::writable::doubles row_extreme(cpp11::list columns, bool is_max, bool as_r) {
  const RowColumnSet set = row_columns(columns);
  cpp11::writable::doubles result = double_per_row(set.row_count);
  if (is_max) {
    row_extreme_into<true>(set, as_r, REAL(result));
  } else {
    row_extreme_into<false>(set, as_r, REAL(result));
  }
  return result;
}

}  // namespace

[[cpp11::register]] cpp11::writable::doubles row_max_dbl(cpp11::list columns) {
  return row_extreme(columns, true, false);
}

[[cpp11::register]] cpp11::writable::doubles row_min_dbl(cpp11::list columns) {
  return row_extreme(columns, false, false);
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
  cpp11::writable::doubles result = double_per_row(set.row_count);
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

// The medians of rows of up to SortedRows::max_columns values, the middle
// two of an even count made one by average(lower, upper).
template <typename Average>
void median_sorted_rows(const RowColumnSet& set, bool na_rm, Average average, double* out) {
  const R_xlen_t m = set.column_count();
  split_rows(set.row_count, sorted_rows_per_thread, [&](ItemRange rows, SharedWork& shared) {
    SortedRows sorted(m);
    for_each_row_block(set, rows, shared, [&](const double* const* cols, R_xlen_t begin, R_xlen_t len) {
      sorted.sort(cols, len);
      for (R_xlen_t r = 0; r < len; ++r) {
        const R_xlen_t k = sorted.count(r);
        double median = NA_REAL;
        if (!median_is_na(k, m, na_rm)) {
          const double upper = sorted.at(k / 2, r);
          median = k % 2 == 1 ? upper : average(sorted.at(k / 2 - 1, r), upper);
        }
        out[begin + r] = median;
      }
    });
  });
}

template <typename Average>
void median_selected_rows(const RowColumnSet& set, bool na_rm, Average average, double* out) {
  const R_xlen_t m = set.column_count();
  fill_each_row(set, out, [&](const double* const* cols, R_xlen_t r, double* values) {
    const R_xlen_t k = gather_values(cols, m, r, values);
    return median_is_na(k, m, na_rm) ? NA_REAL : selected_median(values, k, average);
  });
}

template <typename Average>
cpp11::writable::doubles row_median(cpp11::list columns, bool na_rm, Average average) {
  const RowColumnSet set = row_columns(columns);
  cpp11::writable::doubles result = double_per_row(set.row_count);
  if (set.column_count() <= SortedRows::max_columns) {
    median_sorted_rows(set, na_rm, average, REAL(result));
  } else {
    median_selected_rows(set, na_rm, average, REAL(result));
  }
  return result;
}

// How many distinct values the missing values of row r add when k of its m
// values are present: the kernel counts all of them as one.
struct MissingAsOne {
  R_xlen_t m;
  int operator()(const double* const*, R_xlen_t, R_xlen_t k) const { return k < m; }
};

// length(unique()) counts NA and NaN as one value each; na.rm drops both.
struct MissingAsR {
  R_xlen_t m;
  bool na_rm;
  int operator()(const double* const* cols, R_xlen_t r, R_xlen_t k) const {
    if (na_rm || k == m) return 0;
    const int kinds = missing_kinds(cols, m, r);
    return ((kinds & holds_na) != 0) + ((kinds & holds_nan) != 0);
  }
};

inline int distinct_count(R_xlen_t changes, R_xlen_t k, int missing_values) {
  return static_cast<int>((k > 0) + changes + missing_values);
}

// Counts, column by column over the block, the ranks whose value differs
// from the rank before, within each row's non-missing values.
template <typename Missing>
void unique_sorted_rows(const RowColumnSet& set, Missing missing, int* out) {
  const R_xlen_t m = set.column_count();
  split_rows(set.row_count, sorted_rows_per_thread, [&](ItemRange rows, SharedWork& shared) {
    SortedRows sorted(m);
    std::vector<R_xlen_t> changes(SortedRows::block_rows);
    for_each_row_block(set, rows, shared, [&](const double* const* cols, R_xlen_t begin, R_xlen_t len) {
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
        const R_xlen_t k = sorted.count(r);
        out[begin + r] = distinct_count(changes[r], k, missing(cols, r, k));
      }
    });
  });
}

template <typename Missing>
void unique_selected_rows(const RowColumnSet& set, Missing missing, int* out) {
  const R_xlen_t m = set.column_count();
  fill_each_row(set, out, [&](const double* const* cols, R_xlen_t r, double* values) {
    const R_xlen_t k = gather_values(cols, m, r, values);
    std::sort(values, values + k);
    R_xlen_t changed = 0;
    for (R_xlen_t j = 1; j < k; ++j) changed += values[j] != values[j - 1];
    return distinct_count(changed, k, missing(cols, r, k));
  });
}

template <typename Missing>
cpp11::writable::integers row_unique(const RowColumnSet& set, Missing missing) {
  cpp11::writable::integers result = integer_per_row(set.row_count);
  if (set.column_count() <= SortedRows::max_columns) {
    unique_sorted_rows(set, missing, INTEGER(result));
  } else {
    unique_selected_rows(set, missing, INTEGER(result));
  }
  return result;
}

}  // namespace

[[cpp11::register]] cpp11::writable::doubles row_median_dbl(cpp11::list columns, bool na_rm) {
  return row_median(columns, na_rm, midpoint);
}

[[cpp11::register]] cpp11::writable::integers row_unique_dbl(cpp11::list columns) {
  const RowColumnSet set = row_columns(columns);
  return row_unique(set, MissingAsOne{set.column_count()});
}

// ---- Row statistics as base R computes them ----
//
// The verbs give on each row what sum(), mean(), min(), max(), median(),
// var(), sd() and length(unique()) give on the row's values, where the
// registered kernels have rules of their own (every missing value NA, a
// one-pass mean, a scaled variance, the midpoint median of
// quantile(type = 2), all missing values one distinct value).  Which rows
// hold a missing value, and of which kind, is found inside each kernel's
// own pass over a block, while the block is in cache.

namespace {

// R's mean() of k values.
inline double mean_as_r(const double* x, R_xlen_t k) {
  return static_cast<double>(two_pass_mean(add_values(0, Contiguous{x}, k), Contiguous{x}, k));
}

// R's median() takes mean() of the middle two of an even count.
double mean_as_r_of_two(double lower, double upper) {
  const double pair[2] = {lower, upper};
  return mean_as_r(pair, 2);
}

// var() of k >= 2 values: the squared deviations from var()'s centring
// mean, rounded to double, over k - 1.
inline double var_as_r(const double* x, R_xlen_t k) {
  const long double centre =
      static_cast<double>(centring_mean(add_values(0, Contiguous{x}, k), Contiguous{x}, k));
  return static_cast<double>(add_squared_deviations(Contiguous{x}, k, centre) /
                             static_cast<long double>(k - 1));
}

// mean() of `rows` complete rows from row r on (m values each, none
// missing): the two passes of two_pass_mean(), read in place, with the
// additions of the rows side by side so that they overlap.  A sum beyond
// the double range (or NaN) takes the general path, which tries again with
// pre-divided terms; below it the first estimate s / m is finite too and is
// always corrected.
template <int rows>
ALWAYS_INLINE void means_of_complete_rows(const double* const* cols, R_xlen_t m, R_xlen_t r,
                                   double* values, double* out) {
  long double s[rows] = {};
  for (R_xlen_t j = 0; j < m; ++j) {
    for (int i = 0; i < rows; ++i) s[i] += cols[j][r + i];
  }
  bool finite = true;
  for (int i = 0; i < rows; ++i) finite &= finite_as_double(s[i]);
  if (!finite) {
    for (int i = 0; i < rows; ++i) {
      for (R_xlen_t j = 0; j < m; ++j) values[j] = cols[j][r + i];
      out[r + i] = mean_as_r(values, m);
    }
    return;
  }
  // m as a double divides exactly as it would as a long double, from
  // memory, leaving the x87 registers to the rows.
  const double n = static_cast<double>(m);
  long double t[rows] = {};
  for (int i = 0; i < rows; ++i) s[i] /= n;
  for (R_xlen_t j = 0; j < m; ++j) {
    for (int i = 0; i < rows; ++i) t[i] += cols[j][r + i] - s[i];
  }
  for (int i = 0; i < rows; ++i) out[r + i] = static_cast<double>(s[i] + t[i] / n);
}

// mean() of every row of a block taken as complete, two rows at a time as
// means_of_complete_rows() computes them, software-pipelined: the first
// pass over rows r + 2 and r + 3 runs in the loop of the second pass over
// rows r and r + 1, whose start waits for the division s / m, so the
// additions of both pairs overlap.  Seven values then live in the eight
// x87 registers.
template <typename Len>
void means_of_complete_block(const double* const* cols, R_xlen_t m, Len len, double* values,
                             double* out) {
  const R_xlen_t rows = len;
  if (rows < 2) {
    if (rows == 1) means_of_complete_rows<1>(cols, m, 0, values, out);
    return;
  }
  const double n = static_cast<double>(m);
  long double s0 = 0, s1 = 0;
  for (R_xlen_t j = 0; j < m; ++j) {
    s0 += cols[j][0];
    s1 += cols[j][1];
  }
  R_xlen_t r = 0;
  for (; r + 2 <= rows; r += 2) {
    const bool next = r + 4 <= rows;
    long double u0 = 0, u1 = 0;  // the sums of rows r + 2 and r + 3
    if (!finite_as_double(s0) || !finite_as_double(s1)) {
      means_of_complete_rows<2>(cols, m, r, values, out);
      for (R_xlen_t j = 0; next && j < m; ++j) {
        u0 += cols[j][r + 2];
        u1 += cols[j][r + 3];
      }
    } else {
      s0 /= n;
      s1 /= n;
      long double t0 = 0, t1 = 0;
      if (next) {
        for (R_xlen_t j = 0; j < m; ++j) {
          const double* x = cols[j] + r;
          t0 += x[0] - s0;
          t1 += x[1] - s1;
          u0 += x[2];
          u1 += x[3];
        }
      } else {
        for (R_xlen_t j = 0; j < m; ++j) {
          t0 += cols[j][r] - s0;
          t1 += cols[j][r + 1] - s1;
        }
      }
      out[r] = static_cast<double>(s0 + t0 / n);
      out[r + 1] = static_cast<double>(s1 + t1 / n);
    }
    s0 = u0;
    s1 = u1;
  }
  if (r < rows) means_of_complete_rows<1>(cols, m, r, values, out);
}

// var() of a complete row, read in place: centring_mean() rounded to
// double, then the squared deviations from it, as var_as_r() computes them.
inline double var_of_complete_row(const double* const* cols, R_xlen_t m, R_xlen_t r) {
  if (m < 2) return NA_REAL;
  long double s = 0;
  for (R_xlen_t j = 0; j < m; ++j) s += cols[j][r];
  const long double n = static_cast<long double>(m);
  long double estimate = s / n;
  if (mean_needs_correction(estimate)) {
    long double t = 0;
    for (R_xlen_t j = 0; j < m; ++j) t += cols[j][r] - estimate;
    estimate = corrected_mean(estimate, t, m);
  }
  const long double centre = static_cast<double>(estimate);
  long double q = 0;
  for (R_xlen_t j = 0; j < m; ++j) {
    const long double d = cols[j][r] - centre;
    q += d * d;
  }
  return static_cast<double>(q / static_cast<long double>(m - 1));
}

enum class Moment { mean, var, sd };

// sd() is sqrt() of var(); a missing variance stays as it is.
inline double sd_of_var(double v) { return v == v ? std::sqrt(v) : v; }

// The moment of the values of row r that are not missing, gathered into
// `values`.
template <Moment moment>
double moment_with_missing_left_out(const double* const* cols, R_xlen_t m, R_xlen_t r,
                                    double* values) {
  const R_xlen_t k = gather_values(cols, m, r, values);
  if (moment == Moment::mean) return mean_as_r(values, k);  // of no values 0 / 0, NaN
  if (k < 2) return NA_REAL;
  const double v = var_as_r(values, k);
  return moment == Moment::sd ? sd_of_var(v) : v;
}

// The moments of one block of rows.  Every row is first taken as complete,
// over the block with its missing values cleared to +0: the arithmetic
// then meets no NaN, which x87 units take several times as long over, and
// no branch on which rows are complete, which come at random.  Without
// na_rm a missing value then decides: mean() propagates it (NA over NaN),
// var() and sd() give NA; with it, the rows that hold one are done again
// from their other values.
template <Moment moment, typename Len>
void moment_block_as_r(const double* const* cols, R_xlen_t m, Len len, bool na_rm,
                       ClearedBlock& block, double* values, double* out) {
  const bool any_missing = block.clear_noting_kinds(cols, len);
  const double* const* cleared = block.columns();
  R_xlen_t r = 0;
  if (moment == Moment::mean) {
    means_of_complete_block(cleared, m, len, values, out);
  } else {
    for (; r < len; ++r) {
      const double v = var_of_complete_row(cleared, m, r);
      out[r] = moment == Moment::sd ? sd_of_var(v) : v;
    }
  }
  if (!any_missing) return;
  const std::uint64_t* kinds = block.kinds();
  if (!na_rm) return missing_where_held(kinds, len, moment != Moment::mean, out);
  for (r = 0; r < len; ++r) {
    if (kinds[r] != 0) out[r] = moment_with_missing_left_out<moment>(cols, m, r, values);
  }
}

template <Moment moment>
void row_moment_as_r(const RowColumnSet& set, bool na_rm, double* out) {
  const R_xlen_t m = set.column_count();
  split_rows(set.row_count, rows_per_thread, [&](ItemRange rows, SharedWork& shared) {
    ClearedBlock block(m, std::min(RowBlocks::block_rows, rows.end - rows.begin));
    std::vector<double> values(m);
    for_each_row_block(set, rows, shared, [&](const double* const* cols, R_xlen_t begin, R_xlen_t len) {
      if (len == RowBlocks::block_rows) {
        moment_block_as_r<moment>(cols, m, std::integral_constant<R_xlen_t, RowBlocks::block_rows>(),
                                  na_rm, block, values.data(), out + begin);
      } else {
        moment_block_as_r<moment>(cols, m, len, na_rm, block, values.data(), out + begin);
      }
    });
  });
}

template <Moment moment>
cpp11::writable::doubles row_moment_as_r(cpp11::list columns, bool na_rm) {
  const RowColumnSet set = row_columns(columns);
  cpp11::writable::doubles result = double_per_row(set.row_count);
  row_moment_as_r<moment>(set, na_rm, REAL(result));
  return result;
}

}  // namespace

// One of "sum", "mean", "min", "max", "var", "sd" or "median" of each row as
// R's function of that name gives it on the row's values.
[[cpp11::register]] cpp11::writable::doubles row_stat_as_r(cpp11::list columns,
                                                           cpp11::strings stat, bool na_rm) {
  const std::string name = stat.size() == 1 ? std::string(stat[0]) : std::string();
  if (name == "sum") return row_total<Total::sum_as_r>(columns, na_rm);
  if (name == "mean") return row_moment_as_r<Moment::mean>(columns, na_rm);
  if (name == "var") return row_moment_as_r<Moment::var>(columns, na_rm);
  if (name == "sd") return row_moment_as_r<Moment::sd>(columns, na_rm);
  if (name == "median") return row_median(columns, na_rm, mean_as_r_of_two);
  // The extremes always leave missing values out; without na_rm a row
  // holding one gets R's missing value.  With it, a row of none is NA.
  if (name == "min") return row_extreme(columns, false, !na_rm);
  if (name == "max") return row_extreme(columns, true, !na_rm);
  cpp11::stop("Unknown row statistic.");
}

// The distinct values of each row as length(unique()) counts them: NA and
// NaN one value each, or, with na_rm, neither.
[[cpp11::register]] cpp11::writable::integers row_distinct_as_r(cpp11::list columns, bool na_rm) {
  const RowColumnSet set = row_columns(columns);
  return row_unique(set, MissingAsR{set.column_count(), na_rm});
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
  cpp11::writable::integers result = integer_per_row(n);
  int* counts = INTEGER(result);
  // Column by column within blocks of rows, so the counts of a block stay in
  // cache while every column adds to them (size tuned with bench/rows.R).
  constexpr R_xlen_t block_rows = 4096;
  const R_xlen_t blocks = (n + block_rows - 1) / block_rows;
  split_work(blocks, threads_for(n, rows_per_thread), [&](ItemRange range, SharedWork& shared) {
    for (R_xlen_t b = range.begin; b < range.end; ++b) {
      if ((b - range.begin) % 16 == 15 && !shared.keep_going()) return;
      const R_xlen_t begin = b * block_rows, len = std::min(block_rows, n - begin);
      std::fill(counts + begin, counts + begin + len, 0);
      for (const MissingIndicator& indicator : indicators) {
        count_missing_block(indicator, begin, len, counts + begin);
      }
    }
  });
  return result;
}
