// Rolling windows over the past periods of panel units: for every row, a
// statistic of its unit's observations whose period s lies within the last
// `window` periods, t - window < s <= t, the row's own included, whatever
// periods are missing.
//
// panel_roll_order sorts the rows with a period by unit and period once per
// call; panel_roll_stats then computes the statistics of one column for
// every row.  The rows of one unit in period order are contiguous, and so
// are the observations of each window: a window is a range of that order,
// found by a pointer that only moves forward.
//
// Exactness is that of the verbs.  A window's sum, mean and standard
// deviation of doubles are computed afresh from the window's values, in
// the order of its periods and in extended precision, so each is what
// sum(), mean() and sd() give on those values: a sum slid along by adding
// the new value and subtracting the old one would differ from it in the last
// bits, and its rounding errors would pile up along the unit.  That costs
// the window's length per row.  Integer and logical values are summed
// exactly in 64-bit integers, so their sums and means (the exact sum over
// the count, as mean() has them) slide along in constant time per row.
//
// Every row's window is computed by one thread, its additions in the order
// one thread alone takes, so results are identical for any thread count.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "brisvane_types.h"
#include "entry.h"
#include "streams.h"
#include "sums.h"
#include "threads.h"

namespace {

// A thread is started for at least this many rows: a row with its gather,
// a window of three periods and the scatter of three statistics costs some
// 35 to 80 nanoseconds, so a thread's share is worth a few tenths of a
// millisecond, far above the cost of starting it; two threads beat one
// from 16,384 rows on (bench/panel_roll.R, and the routine alone on 4,096
// to 65,536 rows).  Threads poll for an interrupt every
// poll_rows rows.
constexpr R_xlen_t roll_rows_per_thread = 8192;
constexpr R_xlen_t poll_rows = 16384;

const char* const bad_rows = "Window rows must order the values.";

enum class RollStat { mean, sum, n, sd, min, max };

RollStat roll_stat(const std::string& name) {
  if (name == "mean") return RollStat::mean;
  if (name == "sum") return RollStat::sum;
  if (name == "n") return RollStat::n;
  if (name == "sd") return RollStat::sd;
  if (name == "min") return RollStat::min;
  if (name == "max") return RollStat::max;
  cpp11::stop("Unknown rolling statistic.");
}

// A period with its row, for sorting a unit's rows into period order.
struct PeriodRow {
  double period;
  int row;
};

// Whole-number periods of a unit spanning at most this many slots per row
// (panels of years, quarters or months with gaps) are placed in a table
// indexed by period, in cache, instead of being sorted.
constexpr double slots_per_row = 4;

// Scratch of the unit sorts, kept by a thread across its units.
struct SortScratch {
  std::vector<PeriodRow> records;
  std::vector<int> slots;
};

// The rows of one unit, rows[0 .. m) (0-based), put into period order with
// their periods in `period`; false when two periods are equal.  The periods
// are finite.
bool sort_unit(const double* p, int* rows, double* period, R_xlen_t m, SortScratch& scratch) {
  bool sorted = true, whole = true;
  double lowest = R_PosInf, highest = R_NegInf;
  for (R_xlen_t j = 0; j < m; ++j) {
    const double t = p[rows[j]];
    period[j] = t;
    sorted &= j == 0 || t > period[j - 1];
    whole &= t == std::trunc(t);
    lowest = std::min(lowest, t);
    highest = std::max(highest, t);
  }
  if (sorted) return true;
  std::vector<PeriodRow>& records = scratch.records;
  records.resize(m);
  for (R_xlen_t j = 0; j < m; ++j) records[j] = {period[j], rows[j]};
  if (whole && highest - lowest < slots_per_row * static_cast<double>(m) + 64) {
    // Slots hold 1-based positions in `records`, 0 for an absent period.
    std::vector<int>& slots = scratch.slots;
    slots.assign(static_cast<std::size_t>(highest - lowest) + 1, 0);
    for (R_xlen_t j = 0; j < m; ++j) {
      int& slot = slots[static_cast<std::size_t>(records[j].period - lowest)];
      if (slot != 0) return false;
      slot = static_cast<int>(j) + 1;
    }
    R_xlen_t j = 0;
    for (const int slot : slots) {
      if (slot == 0) continue;
      period[j] = records[slot - 1].period;
      rows[j++] = records[slot - 1].row;
    }
    return true;
  }
  std::sort(records.begin(), records.end(), [](const PeriodRow& a, const PeriodRow& b) {
    return a.period < b.period || (a.period == b.period && a.row < b.row);
  });
  for (R_xlen_t j = 0; j < m; ++j) {
    if (j > 0 && !(records[j].period > records[j - 1].period)) return false;
    period[j] = records[j].period;
    rows[j] = records[j].row;
  }
  return true;
}

// One unit's rows in period order with what its windows need, in scratch
// kept by a thread across its units: the first position of
// every row's window (a window never reaches into the unit before) and the
// values.  With na_rm only the values that are not missing are kept,
// `kept_before[j]` of them before position j, so that the window of
// positions lo .. j holds the kept values kept_before[lo] ..
// kept_before[j + 1] - 1; without it every value is kept and the windows
// count their missing values (`missing_before`, `na_before`).  The kept
// values below and above 0 are counted too (`below_before`,
// `above_before`, by kept position), and integer values carry exact
// running sums.
struct UnitWindows {
  std::vector<double> kept;
  std::vector<int> start, kept_before, missing_before, na_before, below_before, above_before;
  std::vector<std::int64_t> sum_before;
  bool na_rm = false, whole = false;

  R_xlen_t first(R_xlen_t lo) const { return na_rm ? kept_before[lo] : lo; }
  R_xlen_t last(R_xlen_t j) const { return na_rm ? kept_before[j + 1] : j + 1; }
  // No two kept values a .. b - 1 of opposite signs.
  bool same_sign(R_xlen_t a, R_xlen_t b) const {
    return below_before[b] == below_before[a] || above_before[b] == above_before[a];
  }
};

// Reads the unit of m rows whose periods are period[0 .. m) and values
// value[0 .. m); false when the periods are not what panel_roll_order
// gives: whole numbers within 2^53 that increase strictly.
bool read_unit(const double* value, const double* period, R_xlen_t m, double window,
               UnitWindows& u) {
  u.start.resize(m);
  u.kept.clear();
  u.sum_before.clear();
  u.below_before.assign(1, 0);
  u.above_before.assign(1, 0);
  for (R_xlen_t j = 0; j < m; ++j) {
    const double t = period[j];
    if (!(std::fabs(t) <= 9007199254740992.0 && t == std::trunc(t))) return false;
    if (j > 0 && !(t > period[j - 1])) return false;
  }
  R_xlen_t lo = 0;
  for (R_xlen_t j = 0; j < m; ++j) {
    const double oldest = period[j] - window;  // exact: whole numbers
    while (!(period[lo] > oldest)) ++lo;
    u.start[j] = static_cast<int>(lo);
  }
  if (u.na_rm) {
    u.kept_before.resize(m + 1);
  } else {
    u.missing_before.resize(m + 1);
    u.na_before.resize(m + 1);
    u.missing_before[0] = u.na_before[0] = 0;
  }
  if (u.whole) u.sum_before.push_back(0);
  for (R_xlen_t j = 0; j < m; ++j) {
    const double v = value[j];
    const bool missing = is_missing(v);
    if (u.na_rm) {
      u.kept_before[j] = static_cast<int>(u.kept.size());
      if (missing) continue;
    } else {
      u.missing_before[j + 1] = u.missing_before[j] + missing;
      u.na_before[j + 1] = u.na_before[j] + is_na_real(v);
    }
    u.kept.push_back(v);
    u.below_before.push_back(u.below_before.back() + (v < 0));
    u.above_before.push_back(u.above_before.back() + (v > 0));
    if (u.whole) {
      u.sum_before.push_back(u.sum_before.back() + (missing ? 0 : static_cast<std::int64_t>(v)));
    }
  }
  if (u.na_rm) u.kept_before[m] = static_cast<int>(u.kept.size());
  return true;
}

// The smallest and largest of c >= 1 values without missing ones, as min()
// and max() give them: the first of equal values (0 and -0) is kept.
double window_min(const double* x, R_xlen_t c) {
  double s = x[0];
  for (R_xlen_t i = 1; i < c; ++i) {
    if (x[i] < s) s = x[i];
  }
  return s;
}

double window_max(const double* x, R_xlen_t c) {
  double s = x[0];
  for (R_xlen_t i = 1; i < c; ++i) {
    if (x[i] > s) s = x[i];
  }
  return s;
}

// mean() of c >= 1 values without missing ones whose plain extended sum is
// s: R's two passes, the second spared where it cannot change the double
// (values of one sign whose sum is within the double range; see
// correction_keeps_rounding()), as the grouped means spare it.
double window_mean(const double* x, R_xlen_t c, long double s, bool same_sign) {
  const long double rough = rough_mean(s, Contiguous{x}, c);
  if (!mean_needs_correction(rough) ||
      (same_sign && finite_as_double(s) && correction_keeps_rounding(rough, s, c))) {
    return static_cast<double>(rough);
  }
  return static_cast<double>(corrected_mean(rough, add_deviations(Contiguous{x}, c, rough), c));
}

// sd() of c >= 2 values without missing ones whose plain extended sum is s:
// the squared deviations from var()'s centring mean rounded to double.
double window_sd(const double* x, R_xlen_t c, long double s) {
  const long double centre = static_cast<double>(centring_mean(s, Contiguous{x}, c));
  const long double q = add_squared_deviations(Contiguous{x}, c, centre);
  return std::sqrt(static_cast<double>(q / static_cast<long double>(c - 1)));
}

// The results of one statistic: doubles, or integer counts.
struct StatOutput {
  RollStat stat;
  double* real;
  int* count;
};

// The rows lie anywhere among the n values, so a thread gathers their
// values, and scatters their results, unit by unit in loops of their own
// that announce each access `ahead` rows early along all its rows, so that
// the accesses wait on memory together rather than one after another.
constexpr R_xlen_t ahead = 32;

// x at the 1-based rows row[begin .. end) into out[0 ..), announcing the
// rows up to `last`; false when one is not a row of x.
bool gather_values(const NumericColumn& x, const int* row, R_xlen_t begin, R_xlen_t end,
                   R_xlen_t last, R_xlen_t n, double* out) {
  for (R_xlen_t j = begin; j < end; ++j) {
    if (row[j] < 1 || row[j] > n) return false;
    if (j + ahead < last && row[j + ahead] >= 1 && row[j + ahead] <= n) {
      const R_xlen_t later = row[j + ahead] - 1;
      if (x.is_double()) {
        prefetch_read(x.double_data + later);
      } else {
        prefetch_read(x.int_data + later);
      }
    }
    out[j - begin] = x.value(row[j] - 1);
  }
  return true;
}

// out[row[j] - 1] = results[j - begin] for the rows begin .. end - 1 (rows
// of out, checked by gather_values()), announcing the rows up to `last`.
template <class T>
void scatter_results(const T* results, const int* row, R_xlen_t begin, R_xlen_t end,
                     R_xlen_t last, T* out) {
  for (R_xlen_t j = begin; j < end; ++j) {
    if (j + ahead < last) prefetch_write(out + row[j + ahead] - 1);
    out[row[j] - 1] = results[j - begin];
  }
}

// The statistics of the window of positions lo .. j, written at `at`.
void window_statistics(const UnitWindows& v, R_xlen_t lo, R_xlen_t j, R_xlen_t at,
                       const std::vector<StatOutput>& outputs) {
  const R_xlen_t a = v.first(lo), b = v.last(j), c = b - a;
  const double* x = v.kept.data() + a;
  // Without na_rm a missing value makes the window missing: NA when it
  // holds an NA, else NaN, as sum(), mean(), min() and max() give it.
  double missing = 0;
  bool has_missing = false;
  if (!v.na_rm && v.missing_before[j + 1] != v.missing_before[lo]) {
    has_missing = true;
    missing = v.na_before[j + 1] != v.na_before[lo] ? NA_REAL : R_NaN;
  }
  bool summed = false;
  long double s = 0;
  auto sum = [&]() {
    if (!summed) s = add_values(0, Contiguous{x}, c);
    summed = true;
    return s;
  };
  for (const StatOutput& out : outputs) {
    if (out.stat == RollStat::n) {
      out.count[at] = static_cast<int>(c);
      continue;
    }
    double r;
    if (has_missing) {
      r = out.stat == RollStat::sd ? NA_REAL : missing;
    } else {
      switch (out.stat) {
        case RollStat::sum:
          if (v.whole) {
            r = static_cast<double>(v.sum_before[b] - v.sum_before[a]);
          } else {
            r = sum_as_r(sum(), Contiguous{x}, c);
          }
          break;
        case RollStat::mean:
          if (c == 0) {
            r = R_NaN;
          } else if (v.whole) {
            r = static_cast<double>(static_cast<long double>(v.sum_before[b] - v.sum_before[a]) /
                                    static_cast<long double>(c));
          } else {
            r = window_mean(x, c, sum(), v.same_sign(a, b));
          }
          break;
        case RollStat::sd:
          r = c < 2 ? NA_REAL : window_sd(x, c, sum());
          break;
        case RollStat::min:
          r = c == 0 ? NA_REAL : window_min(x, c);
          break;
        default:
          r = c == 0 ? NA_REAL : window_max(x, c);
          break;
      }
    }
    out.real[at] = r;
  }
}

}  // namespace

// The rows with a finite period sorted by unit (codes 1..k) and, within a
// unit, by period: list(rows = 1-based rows, periods = their periods,
// sizes = the rows of each unit, fractional = the first row whose period
// is finite but no whole number within 2^53, or 0), or NULL when a unit has
// a period twice (R then names it).
[[cpp11::register]] SEXP panel_roll_order(cpp11::doubles periods, cpp11::integers codes,
                                          int_or_na k) {
  const R_xlen_t n = periods.size();
  const GroupCodes units = checked_codes(codes, k, n);
  if (n > INT_MAX) cpp11::stop("Group keys must have at most 2147483647 rows.");
  const double* p = read_only_doubles(periods);
  auto finite = [p](R_xlen_t i) { return std::isfinite(p[i]) != 0; };
  const GroupSegments segments(units, finite);
  const R_xlen_t m = segments.kept();
  cpp11::writable::integers rows(m), sizes(units.k);
  cpp11::writable::doubles sorted_periods(m);
  int* row = INTEGER(rows);
  double* period = REAL(sorted_periods);
  segments.scatter(
      finite, [row](R_xlen_t i, R_xlen_t slot) { row[slot] = static_cast<int>(i); },
      [row](R_xlen_t slot) { prefetch_write(row + slot); });
  const R_xlen_t* size = segments.sizes();
  std::vector<R_xlen_t> start(units.k + 1, 0);
  for (R_xlen_t g = 0; g < units.k; ++g) {
    start[g + 1] = start[g] + size[g];
    INTEGER(sizes)[g] = static_cast<int>(size[g]);
  }
  // Units are sorted on threads, each unit by one; the first fractional
  // period is the earliest row that any thread finds.
  std::atomic<bool> distinct{true};
  std::atomic<R_xlen_t> fractional{n};
  const int threads = units.k < 2 ? 1 : threads_for(m, roll_rows_per_thread);
  split_work(units.k, threads, [&](ItemRange range, SharedWork& shared) {
    SortScratch scratch;
    R_xlen_t first_fractional = n;
    for (R_xlen_t g = range.begin; g < range.end; ++g) {
      if ((g - range.begin) % 256 == 0 && !shared.keep_going()) return;
      int* unit_rows = row + start[g];
      double* unit_periods = period + start[g];
      if (!sort_unit(p, unit_rows, unit_periods, size[g], scratch)) distinct.store(false);
      for (R_xlen_t j = 0; j < size[g]; ++j) {
        const double t = unit_periods[j];
        if (!(std::fabs(t) <= 9007199254740992.0 && t == std::trunc(t))) {
          first_fractional = std::min<R_xlen_t>(first_fractional, unit_rows[j]);
        }
        ++unit_rows[j];
      }
    }
    R_xlen_t seen = fractional.load();
    while (first_fractional < seen && !fractional.compare_exchange_weak(seen, first_fractional)) {
    }
  });
  if (!distinct.load()) return R_NilValue;
  const R_xlen_t first = fractional.load();
  cpp11::writable::list out(
      {rows, sorted_periods, sizes, cpp11::as_sexp(first == n ? 0 : static_cast<int>(first) + 1)});
  out.names() = {"rows", "periods", "sizes", "fractional"};
  return out;
}

// Statistics (`stats`: "mean", "sum", "n", "sd", "min", "max") of the
// rolling windows of one column of logical, integer or double values, in
// the order that panel_roll_order gave (`rows`, `periods`, `sizes`: whole
// periods), over a whole `window` of periods from 1 up; with na_rm missing
// values are left out of the windows.  A list of one vector per statistic,
// NA for the rows without a period.
[[cpp11::register]] SEXP panel_roll_stats(SEXP values, cpp11::doubles periods,
                                          cpp11::integers rows, cpp11::integers sizes,
                                          double window, cpp11::strings stats, bool na_rm) {
  const int type = TYPEOF(values);
  if (type != REALSXP && type != INTSXP && type != LGLSXP) {
    cpp11::stop("Numeric kernels require logical, integer or double vectors.");
  }
  const R_xlen_t n = Rf_xlength(values), m = rows.size(), k = sizes.size();
  if (periods.size() != m) cpp11::stop("Window periods must match the rows.");
  if (!(window >= 1 && window == std::trunc(window) && window <= 9007199254740992.0)) {
    cpp11::stop("The window must be a whole number of periods from 1 up.");
  }
  const double* p = read_only_doubles(periods);
  const int* row = read_only_ints(rows);
  const int* size = read_only_ints(sizes);
  // The order must be what panel_roll_order gives (each unit's rows are
  // checked as they are read): runs of rows, one per unit.  Every result is
  // filled with NA first, for the rows without a period.
  R_xlen_t total = 0;
  for (R_xlen_t g = 0; g < k; ++g) {
    if (size[g] < 0) cpp11::stop("Group sizes must be nonnegative.");  // NA too
    total += size[g];
  }
  if (total != m) cpp11::stop("Group sizes must add up to the number of values.");
  std::vector<RollStat> wanted;
  for (R_xlen_t s = 0; s < stats.size(); ++s) wanted.push_back(roll_stat(std::string(stats[s])));

  cpp11::writable::list result(stats.size());
  std::vector<StatOutput> outputs;
  bool exact_sums = false;
  for (R_xlen_t s = 0; s < stats.size(); ++s) {
    const bool counts = wanted[s] == RollStat::n;
    SEXP out = cpp11::safe[Rf_allocVector](counts ? INTSXP : REALSXP, n);
    result[s] = out;
    StatOutput o{wanted[s], counts ? nullptr : REAL(out), counts ? INTEGER(out) : nullptr};
    if (counts) {
      std::fill(o.count, o.count + n, NA_INTEGER);
    } else {
      std::fill(o.real, o.real + n, NA_REAL);
    }
    outputs.push_back(o);
    exact_sums |= wanted[s] == RollStat::sum || wanted[s] == RollStat::mean;
  }
  result.names() = stats;
  if (m == 0 || outputs.empty()) return result;

  // Each unit is computed by the thread whose share of the rows holds its
  // first row, so that threads get near-equal numbers of rows.
  std::vector<R_xlen_t> unit_start(k + 1, 0);
  for (R_xlen_t g = 0; g < k; ++g) unit_start[g + 1] = unit_start[g] + size[g];
  const NumericColumn x(values);
  const bool whole = !x.is_double() && exact_sums;
  split_work(m, threads_for(m, roll_rows_per_thread), [&](ItemRange range, SharedWork& shared) {
    const R_xlen_t g_begin =
        std::lower_bound(unit_start.begin(), unit_start.end() - 1, range.begin) - unit_start.begin();
    R_xlen_t g_end = g_begin;
    while (g_end < k && unit_start[g_end] < range.end) ++g_end;
    // The thread's units hold the positions up to `last`; a unit's values
    // and results are kept in scratch of the thread's own.
    const R_xlen_t last = unit_start[g_end];
    std::vector<double> value;
    std::vector<std::vector<double>> reals;
    std::vector<std::vector<int>> counts;
    std::vector<StatOutput> own(outputs);
    reals.reserve(own.size());
    counts.reserve(own.size());
    for (const StatOutput& o : outputs) {
      if (o.real != nullptr) {
        reals.emplace_back();
      } else {
        counts.emplace_back();
      }
    }
    UnitWindows u;
    u.na_rm = na_rm;
    u.whole = whole;
    R_xlen_t since_poll = 0;
    for (R_xlen_t g = g_begin; g < g_end; ++g) {
      const R_xlen_t begin = unit_start[g], m_g = size[g], end = begin + m_g;
      value.resize(m_g);
      if (!gather_values(x, row, begin, end, last, n, value.data()) ||
          !read_unit(value.data(), p + begin, m_g, window, u)) {
        shared.fail(bad_rows);
        return;
      }
      for (std::size_t s = 0, r = 0, c = 0; s < own.size(); ++s) {
        if (outputs[s].real != nullptr) {
          reals[r].resize(m_g);
          own[s].real = reals[r++].data();
        } else {
          counts[c].resize(m_g);
          own[s].count = counts[c++].data();
        }
      }
      for (R_xlen_t j = 0; j < m_g; ++j) {
        window_statistics(u, u.start[j], j, j, own);
        if (++since_poll >= poll_rows) {
          if (!shared.keep_going()) return;
          since_poll = 0;
        }
      }
      for (std::size_t s = 0; s < own.size(); ++s) {
        if (outputs[s].real != nullptr) {
          scatter_results(own[s].real, row, begin, end, last, outputs[s].real);
        } else {
          scatter_results(own[s].count, row, begin, end, last, outputs[s].count);
        }
      }
      // a unit of no rows costs a check too
      if (++since_poll >= poll_rows) {
        if (!shared.keep_going()) return;
        since_poll = 0;
      }
    }
  });
  return result;
}
