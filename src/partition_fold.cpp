// Combining the per-partition results of groups spread over partitions.
//
// partitions() summarises every partition on its own; a group found in
// several of them has one row of statistics in each.  The main process
// stacks those rows in partition order and groups them again; these
// routines fold the rows of each spread group, in partition order, into the
// group's statistics.  The fold works on the partitions' public results in
// double arithmetic, one pairwise step per partition, written as the R
// expressions of its help would be evaluated (each operation in that
// order): what the bounds in the help of the verbs promise.
//
// The spread groups are given by the grouping of the stack: group g's rows
// are row_order[start[g] - 1 + j] for j < sizes[g] (1-based rows of the
// stack), in partition order.  Groups are independent, so they are split
// over threads, each group folded by one thread.
#include "columns.h"
#include "numeric.h"
#include "threads.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// A thread folds at least this many groups: one thread folds 16,384 groups
// of three parts in about 2 ms (random reads of the stack), and four threads
// take half the time of one on 65,536.
constexpr R_xlen_t groups_per_thread = R_xlen_t(1) << 14;
constexpr R_xlen_t groups_per_poll = R_xlen_t(1) << 16;

struct SpreadGroups {
  const int* row_order;
  const int* start;
  const int* sizes;
  R_xlen_t n;
  // the j-th row of group g, 0-based
  R_xlen_t row(R_xlen_t g, int j) const { return row_order[start[g] - 1 + j] - 1; }
};

// The spread groups, checked against the stack of `rows` rows.
SpreadGroups spread_groups(SEXP row_order, SEXP start, SEXP sizes, R_xlen_t rows) {
  if (TYPEOF(row_order) != INTSXP || TYPEOF(start) != INTSXP || TYPEOF(sizes) != INTSXP) {
    cpp11::stop("Group locations must be integer vectors.");
  }
  const R_xlen_t n = Rf_xlength(start), m = Rf_xlength(row_order);
  if (Rf_xlength(sizes) != n) cpp11::stop("Spread groups must index the row order.");
  SpreadGroups groups{read_only_ints(row_order), read_only_ints(start), read_only_ints(sizes), n};
  for (R_xlen_t i = 0; i < m; ++i) {
    if (groups.row_order[i] < 1 || groups.row_order[i] > rows) {
      cpp11::stop("Group locations must index the input.");
    }
  }
  for (R_xlen_t g = 0; g < n; ++g) {
    const int from = groups.start[g], size = groups.sizes[g];
    if (from < 1 || size < 1 || from > m || size > m - from + 1) {
      cpp11::stop("Spread groups must index the row order.");
    }
  }
  return groups;
}

// Every column of the stack holds numbers, as long as the first column read
// (`rows` is -1 until then).
NumericColumn stacked_numbers(SEXP x, R_xlen_t& rows) {
  const int type = TYPEOF(x);
  if (type != REALSXP && type != INTSXP && type != LGLSXP) {
    cpp11::stop("Numeric kernels require logical, integer or double vectors.");
  }
  if (rows < 0) rows = Rf_xlength(x);
  if (Rf_xlength(x) != rows) cpp11::stop("Partition statistics must have one length.");
  return NumericColumn(x);
}

// A column of the stack: NULL when absent, else numbers of one length.
NumericColumn* stack_column(cpp11::list parts, const char* name, R_xlen_t& rows,
                            std::vector<NumericColumn>& store) {
  SEXP names = Rf_getAttrib(parts, R_NamesSymbol);
  if (names == R_NilValue) return nullptr;
  for (R_xlen_t j = 0; j < parts.size(); ++j) {
    if (std::string(CHAR(STRING_ELT(names, j))) != name) continue;
    store.push_back(stacked_numbers(parts[j], rows));
    return &store.back();
  }
  return nullptr;
}

// The rule of sums and means of parts with missing values, as sum() and
// mean() combine rows: NA wins over NaN, in whichever part it lies.
inline double na_first(double combined, double a, double b, double na) {
  return is_missing(combined) && (is_na_real(a) || is_na_real(b)) ? na : combined;
}

// As the kernels find extremes, a missing value wins, the later one first;
// between equal values the earlier stays.
inline double merged_min(double a, double b) {
  if (is_missing(a) || is_missing(b)) return is_missing(b) ? b : a;
  return b < a ? b : a;
}

inline double merged_max(double a, double b) {
  if (is_missing(a) || is_missing(b)) return is_missing(b) ? b : a;
  return b > a ? b : a;
}

// Whether a part holds a value that leaves the group's standard deviation
// NA whatever its other rows are: an NA or a NaN (its mean is then missing
// and its standard deviation NA, where Inf and -Inf alone give NaN for
// both).
inline bool is_nan_not_na(double x) { return is_missing(x) && !is_na_real(x); }

inline bool holds_missing(double mean, double sd) {
  return is_missing(mean) && !(is_nan_not_na(mean) && is_nan_not_na(sd));
}

// The running state of one spread group: `w` the number of observations
// (or their weight total) with their `mean` and `m2`, the sum of squared
// deviations from it; `missing`, whether a part holds a missing value; the
// sum and extremes.
struct FoldState {
  double w, mean, m2, sum, min, max;
  bool missing;
};

// The statistics of the partitions, by name; absent ones are null.
struct PartColumns {
  const NumericColumn *n, *mean, *sd, *sum, *min, *max;
  const NumericColumn *total, *rows, *spread;  // weighted only
  bool weighted;
};

FoldState part_state(const PartColumns& c, R_xlen_t i) {
  FoldState s{};
  s.w = c.weighted ? c.total->value(i) : c.n->value(i);
  if (c.mean != nullptr) s.mean = c.mean->value(i);
  if (c.sd != nullptr) {
    if (c.weighted) {
      // the weighted population variance from the sampling-weights
      // standard deviation of the part's rows
      const double rows = c.rows->value(i), spread = c.spread->value(i);
      const double sigma2 = rows <= 1 ? 0 : spread * spread * (rows - 1) / rows;
      s.m2 = sigma2 * s.w;
      s.missing = holds_missing(s.mean, spread);
    } else {
      const double sd = c.sd->value(i);
      s.m2 = s.w <= 1 ? 0 : sd * sd * (s.w - 1);
      s.missing = holds_missing(s.mean, sd);
    }
  }
  if (c.sum != nullptr) s.sum = c.sum->value(i);
  if (c.min != nullptr) s.min = c.min->value(i);
  if (c.max != nullptr) s.max = c.max->value(i);
  return s;
}

// Pairwise combination of parts that both hold observations (Chan, Golub
// and LeVeque): the mean moves towards the new part by its share of the
// weight, and m2 gains the spread between the two means.  Infinite means
// combine as weighted sums, which keeps an infinite mean infinite; finite
// means whose difference overflows take the formula as it is.
void merge_state(FoldState& a, const FoldState& b, const PartColumns& c, double na) {
  const double w = a.w + b.w;
  if (c.mean != nullptr) {
    const double share = b.w / w;
    const double delta = b.mean - a.mean;
    double mean = a.mean + delta * share;
    if (!std::isfinite(delta) && !(std::isfinite(a.mean) && std::isfinite(b.mean))) {
      mean = na_first((a.mean * a.w + b.mean * b.w) / w, a.mean, b.mean, na);
    }
    if (c.sd != nullptr) a.m2 = a.m2 + b.m2 + delta * delta * a.w * share;
    a.mean = mean;
  }
  a.w = w;
  a.missing = a.missing || b.missing;
  if (c.sum != nullptr) a.sum = na_first(a.sum + b.sum, a.sum, b.sum, na);
  if (c.min != nullptr) a.min = merged_min(a.min, b.min);
  if (c.max != nullptr) a.max = merged_max(a.max, b.max);
}

inline double part_weight(const PartColumns& c, R_xlen_t i) {
  return c.weighted ? c.total->value(i) : c.n->value(i);
}

// Group g folded: its parts with observations (w != 0) in partition order,
// or its first part when none has any.
FoldState folded_group(const SpreadGroups& groups, R_xlen_t g, const PartColumns& c, double na) {
  const int size = groups.sizes[g];
  int j = 0;
  while (j < size && part_weight(c, groups.row(g, j)) == 0) ++j;
  if (j == size) return part_state(c, groups.row(g, 0));
  FoldState state = part_state(c, groups.row(g, j));
  for (++j; j < size; ++j) {
    const R_xlen_t i = groups.row(g, j);
    if (part_weight(c, i) != 0) merge_state(state, part_state(c, i), c, na);
  }
  return state;
}

// The statistics of a folded group by the verb's formulas: the standard
// deviation with denominator n - 1, or with weights the population standard
// deviation over sqrt((n - 1) / n) for the weighted count n (the weight
// total, or the number of observations when rescaled).  A group without
// observations follows R's rule, as in one process.
struct Finished {
  double n, mean, sum, min, max, sd, se;
};

Finished finished_group(const FoldState& s, double n, const PartColumns& c, double na) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Finished out{n, s.mean, s.sum, s.min, s.max, na, na};
  if (c.sd != nullptr) {
    const double variance = c.weighted ? s.m2 / s.w / ((n - 1) / n) : s.m2 / (n - 1);
    // below two observations (or a weight total of 1) there is no spread
    double sd = na;
    if (n > 1) sd = std::sqrt(variance);
    if (c.weighted && std::isinf(n)) sd = std::sqrt(s.m2 / s.w);
    // a value that is not finite leaves no finite spread: NaN, as sd()
    // gives for Inf, or NA where a part holds a missing value
    if (!std::isfinite(s.mean) && n > 1) sd = nan;
    if (s.missing) sd = na;
    out.sd = sd;
    out.se = sd / std::sqrt(n);
  }
  if (s.w == 0) out = Finished{0, nan, 0, na, na, na, na};
  return out;
}

// The sum of column x over the rows of group g, added in partition order as
// R adds them (`na_rule`: NA wins over NaN, as sum() has it).
inline double added_rows(const NumericColumn& x, const SpreadGroups& groups, R_xlen_t g,
                         bool na_rule, double na) {
  double total = x.value(groups.row(g, 0));
  for (int j = 1; j < groups.sizes[g]; ++j) {
    const double v = x.value(groups.row(g, j));
    total = na_rule ? na_first(total + v, total, v, na) : total + v;
  }
  return total;
}

}  // namespace

// group_summary() of spread groups: `parts` holds the partitions'
// statistics of the stack by name, "n" and some of "mean", "sd", "sum",
// "min", "max"; with weights also "total" (each part's weight total) and,
// with "sd", "rows" and "spread" (its number of rows and sampling-weights
// standard deviation).  Returns the folded statistics of each spread group
// (those of `parts`, and "se" with "sd") as doubles.
[[cpp11::register]] cpp11::writable::list partition_fold_summary(SEXP row_order, SEXP start,
                                                                 SEXP sizes, cpp11::list parts,
                                                                 bool weighted) {
  R_xlen_t rows = -1;
  std::vector<NumericColumn> store;
  store.reserve(9);
  PartColumns c{};
  c.weighted = weighted;
  c.n = stack_column(parts, "n", rows, store);
  c.mean = stack_column(parts, "mean", rows, store);
  c.sd = stack_column(parts, "sd", rows, store);
  c.sum = stack_column(parts, "sum", rows, store);
  c.min = stack_column(parts, "min", rows, store);
  c.max = stack_column(parts, "max", rows, store);
  if (weighted) {
    c.total = stack_column(parts, "total", rows, store);
    c.rows = stack_column(parts, "rows", rows, store);
    c.spread = stack_column(parts, "spread", rows, store);
  }
  const bool complete = c.n != nullptr && (c.sd == nullptr || c.mean != nullptr) &&
                        (!weighted || (c.total != nullptr &&
                                       (c.sd == nullptr || (c.rows != nullptr && c.spread != nullptr))));
  if (!complete) cpp11::stop("Partition statistics must include what the fold needs.");
  const SpreadGroups groups = spread_groups(row_order, start, sizes, rows);
  const R_xlen_t n = groups.n;
  const double na = NA_REAL;

  std::vector<std::pair<const char*, bool>> wanted = {
      {"n", true}, {"mean", c.mean != nullptr}, {"sum", c.sum != nullptr},
      {"min", c.min != nullptr}, {"max", c.max != nullptr}, {"sd", c.sd != nullptr},
      {"se", c.sd != nullptr}};
  std::vector<cpp11::sexp> columns;
  std::vector<double*> out;
  cpp11::writable::strings names;
  for (const auto& w : wanted) {
    if (!w.second) continue;
    columns.emplace_back(cpp11::safe[Rf_allocVector](REALSXP, n));
    out.push_back(REAL(columns.back()));
    names.push_back(w.first);
  }
  split_work(n, threads_for(n, groups_per_thread), [&](ItemRange r, SharedWork& shared) {
    for (R_xlen_t from = r.begin; from < r.end && shared.keep_going(); from += groups_per_poll) {
      const R_xlen_t to = std::min(r.end, from + groups_per_poll);
      for (R_xlen_t g = from; g < to; ++g) {
        const FoldState s = folded_group(groups, g, c, na);
        // with weights, the count adds over all parts (the rows of zero
        // weights count for sampling weights)
        const double count = weighted ? added_rows(*c.n, groups, g, false, na) : s.w;
        const Finished f = finished_group(s, count, c, na);
        std::size_t k = 0;
        out[k++][g] = f.n;
        if (c.mean != nullptr) out[k++][g] = f.mean;
        if (c.sum != nullptr) out[k++][g] = f.sum;
        if (c.min != nullptr) out[k++][g] = f.min;
        if (c.max != nullptr) out[k++][g] = f.max;
        if (c.sd != nullptr) {
          out[k++][g] = f.sd;
          out[k++][g] = f.se;
        }
      }
    }
  });
  cpp11::writable::list result(columns.size());
  for (std::size_t k = 0; k < columns.size(); ++k) result[k] = columns[k];
  result.names() = names;
  return result;
}

// Sums of spread groups (group_sum(), the cells of freq_table()): each
// column of `parts` added over each group's rows in partition order;
// `na_rule` makes NA win over NaN, as sum() has it.  Integer and logical
// columns add exactly, into integers while the totals fit.
[[cpp11::register]] cpp11::writable::list partition_fold_sums(SEXP row_order, SEXP start,
                                                              SEXP sizes, cpp11::list parts,
                                                              bool na_rule) {
  R_xlen_t rows = -1;
  std::vector<NumericColumn> columns;
  columns.reserve(parts.size());
  for (R_xlen_t j = 0; j < parts.size(); ++j) {
    columns.push_back(stacked_numbers(parts[j], rows));
  }
  const SpreadGroups groups = spread_groups(row_order, start, sizes, rows < 0 ? 0 : rows);
  const R_xlen_t n = groups.n;
  const double na = NA_REAL;
  cpp11::writable::list result(parts.size());
  for (std::size_t j = 0; j < columns.size(); ++j) {
    const NumericColumn& x = columns[j];
    const int threads = threads_for(n, groups_per_thread);
    if (x.is_double()) {
      cpp11::writable::doubles sums(n);
      double* out = REAL(sums);
      split_work(n, threads, [&](ItemRange r, SharedWork& shared) {
        for (R_xlen_t from = r.begin; from < r.end && shared.keep_going(); from += groups_per_poll) {
          const R_xlen_t to = std::min(r.end, from + groups_per_poll);
          for (R_xlen_t g = from; g < to; ++g) out[g] = added_rows(x, groups, g, na_rule, na);
        }
      });
      result[j] = sums;
      continue;
    }
    // exact totals: NA where a row is NA, else the 64-bit sum
    std::vector<double> totals(n);
    split_work(n, threads, [&](ItemRange r, SharedWork& shared) {
      for (R_xlen_t from = r.begin; from < r.end && shared.keep_going(); from += groups_per_poll) {
        const R_xlen_t to = std::min(r.end, from + groups_per_poll);
        for (R_xlen_t g = from; g < to; ++g) {
          std::int64_t total = 0;
          bool missing = false;
          for (int k = 0; k < groups.sizes[g]; ++k) {
            const int v = x.int_data[groups.row(g, k)];
            if (v == NA_INTEGER) missing = true; else total += v;
          }
          totals[g] = missing ? na : static_cast<double>(total);
        }
      }
    });
    bool fits = true;
    for (R_xlen_t g = 0; g < n && fits; ++g) {
      fits = is_missing(totals[g]) || std::fabs(totals[g]) <= INT_MAX;
    }
    if (fits) {
      cpp11::writable::integers sums(n);
      int* out = INTEGER(sums);
      for (R_xlen_t g = 0; g < n; ++g) {
        out[g] = is_missing(totals[g]) ? NA_INTEGER : static_cast<int>(totals[g]);
      }
      result[j] = sums;
    } else {
      cpp11::writable::doubles sums(n);
      std::copy(totals.begin(), totals.end(), REAL(sums));
      result[j] = sums;
    }
  }
  SEXP names = Rf_getAttrib(parts, R_NamesSymbol);
  if (names != R_NilValue) result.attr(R_NamesSymbol) = names;
  return result;
}
