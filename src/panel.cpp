// Panel lag index: for every observation of one unit, the row whose period
// lies exactly `lag` periods back (forward for a negative lag), or NA when
// that period is absent.  Gaps are honoured: a missing period gives no
// partner rather than the nearest earlier one.
//
// The answer is NULL, never an error, when the periods are not strictly
// increasing in time order: repeated periods, NaN or NA among two or more
// periods, or a supplied order that does not sort them.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "entry.h"

namespace {

const char* const bad_order = "`order` must be an integer permutation of the periods.";

// The result, n rows about to be written for the first time.
SEXP index_vector(R_xlen_t n) {
  SEXP result = cpp11::safe[Rf_allocVector](INTSXP, n);
  advise_huge_pages(INTEGER(result), n * sizeof(int));
  return result;
}

// Time order r_0 .. r_{n-1} as 0-based rows; the identity costs no storage.
struct IdentityOrder {
  R_xlen_t operator()(R_xlen_t j) const { return j; }
};

struct RowOrder {
  const int* rows;
  R_xlen_t operator()(R_xlen_t j) const { return rows[j]; }
};

// A period with its row, for sorting rows into time order.  Once sorted, the
// sweep reads the periods from here in sequence rather than gathering them.
struct PeriodRow {
  double period;
  int row;
};

template <class Order>
bool strictly_increasing(const double* p, Order order, R_xlen_t n) {
  for (R_xlen_t j = 1; j < n; ++j) {
    // Written as "not greater" so that a NaN, which compares false, fails.
    if (!(p[order(j)] > p[order(j - 1)])) return false;
  }
  return true;
}

// The sweep with two indices: targets never decrease along the time order,
// so the partner index k only moves forward.  `period(k)` is the period of
// the k-th observation in time order, `row(k)` its 0-based row.
template <class Period, class Row>
void lag_sweep(Period period, Row row, R_xlen_t n, double lag, int* out) {
  R_xlen_t k = 0;
  for (R_xlen_t j = 0; j < n; ++j) {
    const double t = period(j) - lag;
    while (k < n && t > period(k)) ++k;
    // Exact equality: a lag that does not land on a stored period is a gap.
    out[row(j)] = (k < n && t == period(k)) ? static_cast<int>(row(k)) + 1 : NA_INTEGER;
  }
}

// Whole-number periods within this many slots per observation are placed in
// a table indexed by period instead of being sorted: panels of years,
// quarters or months with a few gaps are the common unsorted input, and one
// pass of placement is several times cheaper than a comparison sort.
constexpr double slots_per_row = 4;

// Beyond 2^53 not every whole number is a double, and the conversions to a
// 64-bit integer below would overflow.
constexpr double exact_integer_limit = 9007199254740992.0;

// Lags through a table of rows indexed by period - lowest, for unsorted
// periods that are all whole numbers of a modest range.  The periods are
// distinct exactly when no slot is taken twice, and then the unique row
// whose period equals a target is the table entry at the target, so the
// answer is the sweep's.  Returns false when the periods do not qualify (the
// caller sorts instead) and sets `tie` when two periods are equal.
bool lag_by_period_table(const double* p, R_xlen_t n, double lowest, double highest, double lag,
                         cpp11::sexp& result, bool& tie) {
  if (!(lowest >= -exact_integer_limit && highest <= exact_integer_limit)) return false;
  // The table spans the whole numbers from the lowest to the highest period.
  // Only when both ends are whole numbers does every period (and every hint
  // below) truncate to a slot inside it: above a fractional lowest period of
  // 0.5, the period 1 would truncate to one slot past a table of span 1.
  if (lowest != std::trunc(lowest) || highest != std::trunc(highest)) return false;
  const double span = highest - lowest + 1;
  if (span > slots_per_row * static_cast<double>(n)) return false;

  const auto base = static_cast<std::int64_t>(lowest);
  // Slot entries are 1-based rows, 0 for an absent period; n < 2^31 here.
  const auto slots = static_cast<size_t>(span);
  std::unique_ptr<int[]> slot(new int[slots]);
  advise_huge_pages(slot.get(), slots * sizeof(int));
  std::fill(slot.get(), slot.get() + slots, 0);
  // Placing and looking up are random accesses into a table larger than
  // the cache, so the slot needed `ahead` rows later is announced now.
  constexpr R_xlen_t ahead = 32;
  int* table = slot.get();
  for (R_xlen_t i = 0; i < n; ++i) {
    if (i + ahead < n) {
      // Every period lies between the lowest and the highest, so the hinted
      // slot is inside the table even before the period is checked.
      prefetch_write(table + (static_cast<std::int64_t>(p[i + ahead]) - base));
    }
    const auto k = static_cast<std::int64_t>(p[i]);
    if (static_cast<double>(k) != p[i]) return false;  // not a whole number
    int& s = table[k - base];
    if (s != 0) {
      tie = true;
      return false;
    }
    s = static_cast<int>(i) + 1;
  }

  result = index_vector(n);
  int* out = INTEGER(result);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (i + ahead < n) {
      const double t = p[i + ahead] - lag;
      if (t >= lowest && t <= highest) prefetch_read(table + (static_cast<std::int64_t>(t) - base));
    }
    const double t = p[i] - lag;
    int partner = 0;
    // NaN fails the range test; a target within range that is not a whole
    // number equals no period.
    if (t >= lowest && t <= highest) {
      const auto k = static_cast<std::int64_t>(t);
      if (static_cast<double>(k) == t) partner = table[k - base];
    }
    out[i] = partner == 0 ? NA_INTEGER : partner;
  }
  return true;
}

// Lags along a supplied time order (1-based rows), checked element by
// element before any period is read; NULL when it does not sort the periods
// strictly.
SEXP lag_in_given_order(const double* p, const int* given, R_xlen_t n, double lag) {
  std::vector<int> rows(n);
  for (R_xlen_t j = 0; j < n; ++j) {
    // Tested before subtracting: NA - 1 would overflow.
    if (given[j] < 1 || given[j] > n) cpp11::stop(bad_order);
    rows[j] = given[j] - 1;
  }
  const RowOrder time{rows.data()};
  if (!strictly_increasing(p, time, n)) return R_NilValue;
  cpp11::sexp result = index_vector(n);
  lag_sweep([p, time](R_xlen_t k) { return p[time(k)]; }, time, n, lag, INTEGER(result));
  return result;
}

// Lags of periods already strictly increasing in row order: no sort, no copy.
SEXP lag_in_row_order(const double* p, R_xlen_t n, double lag) {
  cpp11::sexp result = index_vector(n);
  lag_sweep([p](R_xlen_t k) { return p[k]; }, IdentityOrder{}, n, lag, INTEGER(result));
  return result;
}

// Lags of unsorted periods of any kind, through a sort of (period, row)
// records; NULL when two periods are equal.  The periods hold no NaN: with
// them less-than is no strict weak order and the sort would be undefined.
SEXP lag_by_sorting(const double* p, R_xlen_t n, double lag) {
  std::vector<PeriodRow> sorted(n);
  for (R_xlen_t i = 0; i < n; ++i) sorted[i] = {p[i], static_cast<int>(i)};
  std::sort(sorted.begin(), sorted.end(), [](const PeriodRow& a, const PeriodRow& b) {
    return a.period < b.period || (a.period == b.period && a.row < b.row);
  });
  for (R_xlen_t j = 1; j < n; ++j) {
    if (!(sorted[j].period > sorted[j - 1].period)) return R_NilValue;
  }
  cpp11::sexp result = index_vector(n);
  const PeriodRow* s = sorted.data();
  lag_sweep([s](R_xlen_t k) { return s[k].period; }, [s](R_xlen_t k) { return s[k].row; }, n,
            lag, INTEGER(result));
  return result;
}

// What one pass over the periods in row order tells: is the identity already
// strictly increasing, does it descend anywhere, is any period NaN or NA,
// and (for unsorted periods, saving them a pass) the lowest and highest.
struct PeriodScan {
  bool strict, descends, missing;
  double lowest, highest;
};

PeriodScan scan_periods(const double* p, R_xlen_t n) {
  PeriodScan scan{true, false, n > 0 && is_missing(p[0]), n > 0 ? p[0] : 0, n > 0 ? p[0] : 0};
  for (R_xlen_t i = 1; i < n; ++i) {
    scan.strict &= p[i] > p[i - 1];
    scan.descends |= p[i - 1] > p[i];
    scan.missing |= is_missing(p[i]);
    scan.lowest = std::min(scan.lowest, p[i]);
    scan.highest = std::max(scan.highest, p[i]);
  }
  return scan;
}

}  // namespace

[[cpp11::register]] SEXP panel_lag_index(cpp11::doubles periods, SEXP order, double lag) {
  const R_xlen_t n = periods.size();
  if (order != R_NilValue && (TYPEOF(order) != INTSXP || Rf_xlength(order) != n)) {
    cpp11::stop(bad_order);
  }
  // Rows are stored as 32-bit integers; beyond that many periods the row
  // numbers would wrap.  (An integer order that long cannot be a permutation
  // either.)
  if (n > INT_MAX) return R_NilValue;
  const double* p = read_only_doubles(periods);
  if (order != R_NilValue) return lag_in_given_order(p, read_only_ints(order), n, lag);

  const PeriodScan scan = scan_periods(p, n);
  if (scan.strict) return lag_in_row_order(p, n, lag);
  // Among two or more periods a NaN always breaks strictness, so the answer
  // is known without sorting.  Periods that never descend but are not
  // strictly increasing hold a tie.
  if (scan.missing || !scan.descends) return R_NilValue;

  bool tie = false;
  cpp11::sexp result;
  if (lag_by_period_table(p, n, scan.lowest, scan.highest, lag, result, tie)) return result;
  if (tie) return R_NilValue;
  return lag_by_sorting(p, n, lag);
}
