// Panel lag index: for every observation of one unit, the row whose period
// lies exactly `lag` periods back (forward for a negative lag), or NA when
// that period is absent.  Gaps are honoured: a missing period gives no
// partner rather than the nearest earlier one.
//
// The answer is NULL, never an error, when the periods are not strictly
// increasing in time order: repeated periods, NaN or NA among two or more
// periods, or a supplied order that does not sort them.
//
// panel_lag_rows is the fast path of panel_lag() and panel_lead(): the same
// index for all units of a panel at once, read from the units' dense codes,
// where calling panel_lag_index once per unit cost an R loop over a location
// list.  Its answer for each unit is the one panel_lag_index gives on that
// unit's periods (see the routine for how whole-number periods are kept
// exact).  panel_lag_values then gathers plain columns at those rows, and
// panel_lag_rounding tells whether fractional periods came out of it only
// by the rounding of doubles.

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "brisvane_types.h"
#include "entry.h"
#include "streams.h"
#include "threads.h"

namespace {

const char* const bad_order = "`order` must be an integer permutation of the periods.";

// A thread is started for at least this many rows: a row costs a few
// nanoseconds, and with the threads of the pool running two threads beat
// one from about 16,384 rows on (bench/panel_recode.R, from one to four
// threads).  Threads poll for an interrupt every poll_rows rows, or every
// units_per_poll units.
constexpr R_xlen_t rows_per_thread = 16384;
constexpr R_xlen_t poll_rows = 65536;
constexpr R_xlen_t units_per_poll = 256;

// Calls work(begin, end) for consecutive stretches of at most poll_rows of
// the rows 0 .. n - 1, spread over `threads` threads in contiguous ranges,
// with a poll for an interrupt before each stretch.
template <class Work>
void split_stretches(R_xlen_t n, int threads, Work work) {
  split_work(n, threads, [&](ItemRange range, SharedWork& shared) {
    for (R_xlen_t start = range.begin; start < range.end; start += poll_rows) {
      if (!shared.keep_going()) return;
      work(start, std::min(range.end, start + poll_rows));
    }
  });
}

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

// The strategies for one series read its i-th period (in row order) through
// a reader: periods stored in a vector, or the positions of a whole panel on
// one time axis (below), computed as they are read rather than stored.
struct StoredPeriods {
  const double* p;
  double operator()(R_xlen_t i) const { return p[i]; }
};

// A period with its row, for sorting rows into time order.  Once sorted, the
// sweep reads the periods from here in sequence rather than gathering them.
struct PeriodRow {
  double period;
  int row;
};

// Scratch of the strategies below, kept across the units of one call so
// that a panel of many small units does not allocate for each of them.
struct LagScratch {
  Scratch<int> slots;
  Scratch<PeriodRow> records;
  Scratch<int> unit_lags;
};

template <class Periods, class Order>
bool strictly_increasing(Periods p, Order order, R_xlen_t n) {
  for (R_xlen_t j = 1; j < n; ++j) {
    // Written as "not greater" so that a NaN, which compares false, fails.
    if (!(p(order(j)) > p(order(j - 1)))) return false;
  }
  return true;
}

// The same for periods in row order, on `threads` threads: each checks its
// rows against the row before them, and the first descent stops them all.
template <class Periods>
bool strictly_increasing_rows(Periods p, R_xlen_t n, int threads) {
  std::atomic<bool> increasing{true};
  split_stretches(n, threads, [&](R_xlen_t begin, R_xlen_t end) {
    if (!increasing.load(std::memory_order_relaxed)) return;
    for (R_xlen_t j = std::max<R_xlen_t>(begin, 1); j < end; ++j) {
      if (!(p(j) > p(j - 1))) {
        increasing.store(false, std::memory_order_relaxed);
        return;
      }
    }
  });
  return increasing.load();
}

// The sweep with two indices: targets never decrease along the time order,
// so the partner index k only moves forward.  `period(k)` is the period of
// the k-th observation in time order, `row(k)` its 0-based row.
//
// Observations begin .. end - 1 of n, with k the partner index to start
// from: any index at or below the first period not below the first target.
template <class Period, class Row>
void lag_sweep(Period period, Row row, R_xlen_t n, double lag, int* out, R_xlen_t begin = 0,
               R_xlen_t end = -1, R_xlen_t k = 0) {
  if (end < 0) end = n;
  for (R_xlen_t j = begin; j < end; ++j) {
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
// answer is the sweep's.  Returns false, with `out` not yet written, when the
// periods do not qualify (the caller sorts instead) and sets `tie` when two
// periods are equal.
template <class Periods>
bool lag_by_period_table(Periods p, R_xlen_t n, double lowest, double highest, double lag,
                         int* out, Scratch<int>& slot_scratch, bool& tie) {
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
  const auto slots = static_cast<R_xlen_t>(span);
  int* table = slot_scratch.at_least(slots);
  advise_huge_pages(table, static_cast<std::size_t>(slots) * sizeof(int));
  std::fill(table, table + slots, 0);
  // Placing writes at random into a table larger than the cache, so the
  // slot needed `ahead` rows later is announced now.
  constexpr R_xlen_t ahead = 32;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (i + ahead < n) {
      // Every period lies between the lowest and the highest, so the hinted
      // slot is inside the table even before the period is checked.
      prefetch_write(table + (static_cast<std::int64_t>(p(i + ahead)) - base));
    }
    const double v = p(i);
    const auto k = static_cast<std::int64_t>(v);
    if (static_cast<double>(k) != v) return false;  // not a whole number
    int& s = table[k - base];
    if (s != 0) {
      tie = true;
      return false;
    }
    s = static_cast<int>(i) + 1;
  }

  // The lags are read off the table in period order: a taken slot's
  // partner lies `lag` slots away, so the table is read in sequence and only
  // the writes to the result land at random.  Looking up each row's partner
  // in row order instead waited for a random read per row, three times as
  // long on a table larger than the cache.  The period of slot s is
  // lowest + s exactly, so the target is the double that p - lag gives for
  // the period stored there.
  int sink;  // the write of an empty slot, without a branch on it
  for (R_xlen_t s = 0; s < slots; ++s) {
    if (s + ahead < slots) {
      const int later = table[s + ahead];
      prefetch_write(out + (later - (later > 0)));  // an empty slot hints at out[0]
    }
    const int row = table[s];
    const double t = (lowest + static_cast<double>(s)) - lag;
    int partner = 0;
    // NaN fails the range test; a target within range that is not a whole
    // number equals no period.
    if (t >= lowest && t <= highest) {
      const auto k = static_cast<std::int64_t>(t);
      if (static_cast<double>(k) == t) partner = table[k - base];
    }
    *(row == 0 ? &sink : out + row - 1) = partner == 0 ? NA_INTEGER : partner;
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
  if (!strictly_increasing(StoredPeriods{p}, time, n)) return R_NilValue;
  cpp11::sexp result = index_vector(n);
  lag_sweep([p, time](R_xlen_t k) { return p[time(k)]; }, time, n, lag, INTEGER(result));
  return result;
}

// Lags of periods already strictly increasing in row order: no sort, no
// copy.  On several threads each range of rows starts its sweep from the
// first period not below its first target, found by bisection: where the
// single sweep's partner index stands when it reaches that row, so every
// row gets the same partner.
template <class Periods>
void lag_in_row_order(Periods p, R_xlen_t n, double lag, int* out, int threads = 1) {
  split_stretches(n, threads, [&](R_xlen_t begin, R_xlen_t end) {
    const double t = p(begin) - lag;
    R_xlen_t low = 0, high = n;  // the first k with !(t > p(k)) lies in low .. high
    while (low < high) {
      const R_xlen_t mid = low + (high - low) / 2;
      if (t > p(mid)) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    lag_sweep(p, IdentityOrder{}, n, lag, out, begin, end, low);
  });
}

// Lags of unsorted periods of any kind, through a sort of (period, row)
// records; false, with `out` not written, when two periods are equal.  The
// periods hold no NaN: with them less-than is no strict weak order and the
// sort would be undefined.
template <class Periods>
bool lag_by_sorting(Periods p, R_xlen_t n, double lag, int* out, Scratch<PeriodRow>& records) {
  PeriodRow* sorted = records.at_least(n);
  for (R_xlen_t i = 0; i < n; ++i) sorted[i] = {p(i), static_cast<int>(i)};
  std::sort(sorted, sorted + n, [](const PeriodRow& a, const PeriodRow& b) {
    return a.period < b.period || (a.period == b.period && a.row < b.row);
  });
  for (R_xlen_t j = 1; j < n; ++j) {
    if (!(sorted[j].period > sorted[j - 1].period)) return false;
  }
  const PeriodRow* s = sorted;
  lag_sweep([s](R_xlen_t k) { return s[k].period; }, [s](R_xlen_t k) { return s[k].row; }, n,
            lag, out);
  return true;
}

// What one pass over the periods in row order tells: is the identity already
// strictly increasing, does it descend anywhere, is any period NaN or NA,
// and (for unsorted periods, saving them a pass) the lowest and highest.
struct PeriodScan {
  bool strict, descends, missing;
  double lowest, highest;
};

template <class Periods>
PeriodScan scan_periods(Periods p, R_xlen_t n) {
  if (n == 0) return {true, false, false, 0, 0};
  double previous = p(0);
  PeriodScan scan{true, false, is_missing(previous), previous, previous};
  for (R_xlen_t i = 1; i < n; ++i) {
    const double v = p(i);
    scan.strict &= v > previous;
    scan.descends |= previous > v;
    scan.missing |= is_missing(v);
    scan.lowest = std::min(scan.lowest, v);
    scan.highest = std::max(scan.highest, v);
    previous = v;
  }
  return scan;
}

// Lags of one series of periods, in row order, by the cheapest strategy
// that applies; false when the periods are not distinct numbers (a tie, or a
// NaN among two or more).  Periods in order are lagged on `threads` threads.
template <class Periods>
bool lag_of_series(Periods p, R_xlen_t n, double lag, int* out, LagScratch& scratch,
                   int threads = 1) {
  const PeriodScan scan = scan_periods(p, n);
  if (scan.strict) {
    lag_in_row_order(p, n, lag, out, threads);
    return true;
  }
  // Among two or more periods a NaN always breaks strictness, so the answer
  // is known without sorting.  Periods that never descend but are not
  // strictly increasing hold a tie.
  if (scan.missing || !scan.descends) return false;
  bool tie = false;
  if (lag_by_period_table(p, n, scan.lowest, scan.highest, lag, out, scratch.slots, tie)) {
    return true;
  }
  return !tie && lag_by_sorting(p, n, lag, out, scratch.records);
}

// ---------------------------------------------------------------------------
// All units of a panel at once, from their dense codes.

// What one pass over all rows tells about the finite periods, the only ones
// that take part: how many there are, whether all are whole numbers, and
// the lowest and highest.
struct FinitePeriods {
  R_xlen_t count;
  bool whole;
  double lowest, highest;
};

// Kept out of line (as the group runs are): inlined into the routine, GCC
// kept the four totals in memory and reloaded them for every row, which
// took three times as long.
GROUP_RUN_LOOP FinitePeriods scan_finite_periods(const double* p, R_xlen_t begin, R_xlen_t end) {
  R_xlen_t count = 0;
  bool whole = true;
  double lowest = R_PosInf, highest = R_NegInf;
  for (R_xlen_t i = begin; i < end; ++i) {
    const double v = p[i];
    if (!std::isfinite(v)) continue;
    ++count;
    whole &= v == std::trunc(v);
    lowest = std::min(lowest, v);
    highest = std::max(highest, v);
  }
  return {count, whole, lowest, highest};
}

// The scan of all n rows, in ranges on threads of their own, combined in
// range order with the rules of one pass (the earliest of equal extremes
// is kept), so that it is the single pass's result.
FinitePeriods scan_finite_periods(const double* p, R_xlen_t n) {
  std::vector<std::pair<R_xlen_t, FinitePeriods>> parts;
  std::mutex parts_lock;
  split_work(n, threads_for(n, rows_per_thread), [&](ItemRange range, SharedWork&) {
    const FinitePeriods part = scan_finite_periods(p, range.begin, range.end);
    std::lock_guard<std::mutex> hold(parts_lock);
    parts.emplace_back(range.begin, part);
  });
  std::sort(parts.begin(), parts.end(),
            [](const std::pair<R_xlen_t, FinitePeriods>& a,
               const std::pair<R_xlen_t, FinitePeriods>& b) { return a.first < b.first; });
  FinitePeriods all{0, true, R_PosInf, R_NegInf};
  for (const auto& part : parts) {
    all.count += part.second.count;
    all.whole &= part.second.whole;
    all.lowest = std::min(all.lowest, part.second.lowest);
    all.highest = std::max(all.highest, part.second.highest);
  }
  return all;
}

// Whole-number periods of all units can share one time axis: unit c (a
// 1-based code) lies on its own stretch, where period t sits at
// (c - 1) * gap + (t - lowest).  The gap exceeds the range of the periods by
// more than the lag, so no lag reaches from one unit into the next, and
// while the axis stays below 2^52 every position and every position minus
// the lag is an exact whole number: a lag then matches only within its
// unit, and only where the earlier period is exactly t - lag.  Gives the
// gap, or 0 when the periods or the lag are not whole numbers or the axis
// would be too long.
double shared_axis_gap(const FinitePeriods& finite, double lag, R_xlen_t units) {
  if (finite.count == 0 || !finite.whole || lag != std::trunc(lag)) return 0;  // NaN too
  const double gap = finite.highest - finite.lowest + std::fabs(lag) + 1;
  return gap * static_cast<double>(units) < 4503599627370496.0 ? gap : 0;
}

// Row lags from lags among a subset of rows: `lags[j]` is the 1-based
// position within `rows` (0-based rows) of the partner of rows[j], or NA.
void place_lags(const int* lags, const int* rows, R_xlen_t m, int* out) {
  for (R_xlen_t j = 0; j < m; ++j) {
    out[rows[j]] = lags[j] == NA_INTEGER ? NA_INTEGER : rows[lags[j] - 1] + 1;
  }
}

// The position on the shared axis of row i.
struct AxisPositions {
  const double* p;
  const int* code;
  double gap, lowest;
  double operator()(R_xlen_t i) const {
    return static_cast<double>(code[i] - 1) * gap + (p[i] - lowest);
  }
};

// ... of the j-th of the rows with a finite period, `kept`.
struct KeptAxisPositions {
  AxisPositions axis;
  const int* kept;
  double operator()(R_xlen_t j) const { return axis(kept[j]); }
};

// Lags of positions on the shared axis.  A panel stored by unit and time is
// in order on the axis already (and any other gives up the check at its
// first descent); otherwise a table by position spans the axis from 0 to
// `last`, the end of the last unit's stretch, bounds known without a pass
// to find them.  The table takes every axis short enough to come here, and
// declines it only on a tie; any other refusal falls back to the general
// strategies.
template <class Positions>
bool lag_on_axis(Positions axis, R_xlen_t m, double last, double lag, int* out,
                 LagScratch& scratch, int threads) {
  if (strictly_increasing_rows(axis, m, threads)) {
    lag_in_row_order(axis, m, lag, out, threads);
    return true;
  }
  bool tie = false;
  if (lag_by_period_table(axis, m, 0, last, lag, out, scratch.slots, tie)) return true;
  return !tie && lag_of_series(axis, m, lag, out, scratch);
}

// Lags of all units as one series of positions on the shared axis, for an
// axis short enough for a table by position: one pass, however many units,
// and the positions are computed as they are read rather than stored.
bool lag_on_shared_axis(const double* p, const GroupCodes& units, const FinitePeriods& finite,
                        double gap, double lag, int* out) {
  const R_xlen_t n = units.n, m = finite.count;
  const AxisPositions axis{p, units.code, gap, finite.lowest};
  const double last = static_cast<double>(units.k - 1) * gap + (finite.highest - finite.lowest);
  const int threads = threads_for(m, rows_per_thread);
  LagScratch scratch;
  if (m == n) return lag_on_axis(axis, n, last, lag, out, scratch, threads);
  // Only the rows with a finite period take part.
  std::unique_ptr<int[]> kept(new int[m]);
  R_xlen_t j = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (std::isfinite(p[i])) kept[j++] = static_cast<int>(i);
  }
  int* lags = scratch.unit_lags.at_least(m);
  if (!lag_on_axis(KeptAxisPositions{axis, kept.get()}, m, last, lag, lags, scratch, threads)) {
    return false;
  }
  std::fill(out, out + n, NA_INTEGER);
  place_lags(lags, kept.get(), m, out);
  return true;
}

// Lags unit by unit: the rows with a finite period are sorted by unit (a
// stable counting sort, so each unit's rows keep their order) and each unit's
// periods, less `origin`, go through the single-series strategies.  An
// origin of 0 leaves the periods as they are; the lowest period of the
// shared axis makes whole-number periods of any size exact differences.
bool lag_within_units(const double* p, const GroupCodes& units, double origin, double lag,
                      int* out) {
  auto finite = [p](R_xlen_t i) { return std::isfinite(p[i]); };
  const GroupSegments segments(units, finite);
  const R_xlen_t m = segments.kept();
  std::unique_ptr<double[]> unit_periods(new double[m]);
  std::unique_ptr<int[]> unit_rows(new int[m]);
  double* period = unit_periods.get();
  int* row = unit_rows.get();
  segments.scatter(
      finite,
      [p, origin, period, row](R_xlen_t i, R_xlen_t slot) {
        period[slot] = p[i] - origin;
        row[slot] = static_cast<int>(i);
      },
      [period, row](R_xlen_t slot) {
        prefetch_write(period + slot);
        prefetch_write(row + slot);
      });
  std::fill(out, out + units.n, NA_INTEGER);
  // Units are split among threads, each lagged by one thread, whole; a
  // unit with a period twice stops them all.
  const R_xlen_t* size = segments.sizes();
  std::vector<R_xlen_t> start(units.k + 1, 0);
  for (R_xlen_t g = 0; g < units.k; ++g) start[g + 1] = start[g] + size[g];
  const int threads = units.k < 2 ? 1 : threads_for(m, rows_per_thread);
  std::atomic<bool> distinct{true};
  split_work(units.k, threads, [&](ItemRange range, SharedWork& shared) {
    LagScratch scratch;
    for (R_xlen_t g = range.begin; g < range.end; ++g) {
      if ((g - range.begin) % units_per_poll == 0 &&
          (!shared.keep_going() || !distinct.load(std::memory_order_relaxed))) {
        return;
      }
      int* lags = scratch.unit_lags.at_least(size[g]);
      if (!lag_of_series(StoredPeriods{period + start[g]}, size[g], lag, lags, scratch)) {
        distinct.store(false, std::memory_order_relaxed);
        return;
      }
      place_lags(lags, row + start[g], size[g], out);
    }
  });
  return distinct.load();
}

// The 0-based position of a 1-based row, and 0 for NA, computed without a
// branch: the NA rows of a lag come at random and would be mispredicted.
inline std::uint32_t position_of(int row) {
  const std::uint32_t keep = 0u - static_cast<std::uint32_t>(row != NA_INTEGER);
  return (static_cast<std::uint32_t>(row) - 1u) & keep;
}

// x[rows] for rows that are NA or in 1..m, m the length of x, for the three
// types that panel_lag_values takes.  The reads land at random in x, so
// each is announced `ahead` rows early; an NA row reads x[0] and then takes
// `missing` instead, so that no branch depends on it (an empty x has only
// NA rows).  Kept out of line for the reason given at scan_finite_periods
// (here the result pointer was reloaded for every row).
template <class T>
GROUP_RUN_LOOP void gather_rows(const T* x, R_xlen_t m, const int* rows, R_xlen_t begin,
                                R_xlen_t end, T missing, T* out) {
  if (m == 0) {
    std::fill(out + begin, out + end, missing);
    return;
  }
  constexpr R_xlen_t ahead = 32;
  for (R_xlen_t i = begin; i < end; ++i) {
    if (i + ahead < end) prefetch_read(x + position_of(rows[i + ahead]));
    const T v = x[position_of(rows[i])];
    out[i] = rows[i] == NA_INTEGER ? missing : v;
  }
}

// x[rows] for all n rows, on threads that each gather a range of them.
template <class T>
void gather_all_rows(const T* x, R_xlen_t m, const int* rows, R_xlen_t n, T missing, T* out) {
  split_stretches(n, threads_for(n, rows_per_thread), [&](R_xlen_t begin, R_xlen_t end) {
    gather_rows(x, m, rows, begin, end, missing, out);
  });
}

// Whether every row is NA or lies in 1..m.  The test is written without
// branches, on unsigned words (row - 1 wraps past m for 0 and below), so
// that the compiler vectorises it.
bool rows_within(const int* row, R_xlen_t begin, R_xlen_t end, R_xlen_t m) {
  const std::uint32_t limit = m > INT_MAX ? std::uint32_t(INT_MAX) : static_cast<std::uint32_t>(m);
  std::uint32_t outside = 0;
  for (R_xlen_t i = begin; i < end; ++i) {
    const std::uint32_t r = static_cast<std::uint32_t>(row[i]) - 1u;
    outside |= (row[i] != NA_INTEGER) & (r >= limit);
  }
  return outside == 0;
}

// The same for all n rows, on threads that each check a range of them.
bool all_rows_within(const int* row, R_xlen_t n, R_xlen_t m) {
  std::atomic<bool> within{true};
  split_stretches(n, threads_for(n, rows_per_thread), [&](R_xlen_t begin, R_xlen_t end) {
    if (!rows_within(row, begin, end, m)) within.store(false, std::memory_order_relaxed);
  });
  return within.load();
}

// Two doubles within this many units in the last place of the larger
// magnitude differ only by rounding, for the check of fractional periods:
// 0.3 - 0.1 misses 0.2 by one unit, and times built as 2024 + m / 12 or by
// seq(by = 0.1) by a few.  Time data is never that fine: a POSIXct time of
// this century has a unit in the last place of 2.4e-7 seconds.
constexpr double rounding_ulps = 64;

// Whether a and b are distinct doubles that differ only by rounding, on the
// scale of the largest magnitude of a, b and `scale`.
bool differ_by_rounding(double a, double b, double scale) {
  const double magnitude = std::max(std::max(std::fabs(a), std::fabs(b)), std::fabs(scale));
  return a != b && std::fabs(a - b) <= rounding_ulps * DBL_EPSILON * magnitude;
}

// A finite period of a unit, for the rounding check.
struct UnitPeriod {
  int code;
  double period;
  int row;
};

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
  cpp11::sexp result = index_vector(n);
  LagScratch scratch;
  if (!lag_of_series(StoredPeriods{p}, n, lag, INTEGER(result), scratch,
                     threads_for(n, rows_per_thread))) {
    return R_NilValue;
  }
  return result;
}

// The fast path of panel_lag(): for every row, the 1-based row of the same
// unit (codes 1..k) whose period lies exactly `lag` periods back, or NA.
// Rows whose period is missing or infinite get NA and are nobody's lag.
// The answer is NULL when a unit has a period twice; R then finds and names
// that unit.  For each unit it is what panel_lag_index gives on that unit's
// finite periods, except that whole-number periods and lags are compared as
// exact whole numbers on the shared axis even where a double subtraction
// would round.
[[cpp11::register]] SEXP panel_lag_rows(cpp11::doubles periods, cpp11::integers codes, int_or_na k,
                                        double lag) {
  const R_xlen_t n = periods.size();
  const GroupCodes units = checked_codes(codes, k, n);
  // Grouping codes exist for no more rows than this, and rows are stored as
  // 32-bit integers below.
  if (n > INT_MAX) cpp11::stop("Group keys must have at most 2147483647 rows.");
  const double* p = read_only_doubles(periods);
  const FinitePeriods finite = scan_finite_periods(p, n);
  cpp11::sexp result = index_vector(n);
  int* out = INTEGER(result);
  const double gap = shared_axis_gap(finite, lag, units.k);
  bool distinct;
  if (gap == 0) {
    distinct = lag_within_units(p, units, 0, lag, out);
  } else if (static_cast<double>(units.k) * gap <= slots_per_row * static_cast<double>(finite.count)) {
    distinct = lag_on_shared_axis(p, units, finite, gap, lag, out);
  } else {
    distinct = lag_within_units(p, units, finite.lowest, lag, out);
  }
  return distinct ? static_cast<SEXP>(result) : R_NilValue;
}

// The other half of panel_lag()'s fast path: the values of a plain double,
// integer or logical vector at the rows that panel_lag_rows gave, NA where
// the row is NA; what x[rows] gives in R for a vector without attributes,
// with the random reads announced ahead.
[[cpp11::register]] SEXP panel_lag_values(SEXP values, cpp11::integers rows) {
  const int type = TYPEOF(values);
  if (type != REALSXP && type != INTSXP && type != LGLSXP) {
    cpp11::stop("Numeric kernels require logical, integer or double vectors.");
  }
  const R_xlen_t n = rows.size(), m = Rf_xlength(values);
  const int* row = read_only_ints(rows);
  if (!all_rows_within(row, n, m)) cpp11::stop("Lag rows must index the values.");
  cpp11::sexp result = cpp11::safe[Rf_allocVector](type, n);
  if (type == REALSXP) {
    double* out = REAL(result);
    advise_huge_pages(out, n * sizeof(double));
    gather_all_rows(read_only_doubles(values), m, row, n, NA_REAL, out);
  } else {
    int* out = type == INTSXP ? INTEGER(result) : LOGICAL(result);
    advise_huge_pages(out, n * sizeof(int));
    const int* x = type == INTSXP ? read_only_ints(values) : read_only_logicals(values);
    gather_all_rows(x, m, row, n, NA_INTEGER, out);
  }
  return result;
}

// Whether the lags that panel_lag_rows gave (`rows`) depend on rounding:
// integer(0) when they cannot, else the 1-based rows c(i, j) of the first
// unit, in code and period order, where they do.  Whole-number periods and
// lags are exact differences and take one pass to clear.  Fractional ones
// are checked within each unit: two periods that differ only by rounding
// (j is i's neighbour), or a row without a lag whose period less `lag` is
// within rounding of a period j that it does not equal, as 0.3 - 0.1 is of
// 0.2.  Rows without a finite period take no part.
[[cpp11::register]] SEXP panel_lag_rounding(cpp11::doubles periods, cpp11::integers codes,
                                            int_or_na k, double lag, cpp11::integers rows) {
  const R_xlen_t n = periods.size();
  if (rows.size() != n) cpp11::stop("Lag rows must index the values.");
  const double* p = read_only_doubles(periods);
  const FinitePeriods finite = scan_finite_periods(p, n);
  cpp11::writable::integers found(static_cast<R_xlen_t>(0));
  // Whole periods need neither the codes nor the rows: they are checked
  // only for the units' pass.
  if (finite.whole && lag == std::trunc(lag)) return found;
  const GroupCodes units = checked_codes(codes, k, n);
  if (n > INT_MAX) cpp11::stop("Group keys must have at most 2147483647 rows.");
  const int* lagged = read_only_ints(rows);

  std::vector<UnitPeriod> sorted;
  sorted.reserve(finite.count);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (std::isfinite(p[i])) sorted.push_back({units.code[i], p[i], static_cast<int>(i)});
  }
  std::sort(sorted.begin(), sorted.end(), [](const UnitPeriod& a, const UnitPeriod& b) {
    return a.code < b.code || (a.code == b.code && a.period < b.period);
  });
  const R_xlen_t m = finite.count;
  for (R_xlen_t start = 0, end; start < m; start = end) {
    end = start + 1;
    while (end < m && sorted[end].code == sorted[start].code) ++end;
    // The targets period - lag increase with the periods: the index of the
    // first period not below the target only moves forward.
    R_xlen_t next = start;
    for (R_xlen_t j = start; j < end; ++j) {
      const UnitPeriod& here = sorted[j];
      if (j > start && differ_by_rounding(sorted[j - 1].period, here.period, 0)) {
        found.push_back(sorted[j - 1].row + 1);
        found.push_back(here.row + 1);
        return found;
      }
      const double target = here.period - lag;
      while (next < end && sorted[next].period < target) ++next;
      if (lagged[here.row] != NA_INTEGER) continue;
      // The target is rounded on the scale of the period and the lag it
      // was computed from.
      const double scale = std::max(std::fabs(here.period), std::fabs(lag));
      for (R_xlen_t near : {next, next - 1}) {
        if (near >= start && near < end && differ_by_rounding(sorted[near].period, target, scale)) {
          found.push_back(here.row + 1);
          found.push_back(sorted[near].row + 1);
          return found;
        }
      }
    }
  }
  return found;
}
