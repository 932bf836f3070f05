#include "groups.h"

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// The data pointer of a vector read in place.  Expanding an ALTREP vector
// (a compact 1:n sequence used as a group, say) allocates and may raise an R
// error, so that one case goes through cpp11's unwind protection; an
// ordinary vector costs no more than the plain accessor.
const int* read_only_ints(SEXP x) {
  return ALTREP(x) ? cpp11::safe[INTEGER_RO](x) : INTEGER_RO(x);
}

const double* read_only_doubles(SEXP x) {
  return ALTREP(x) ? cpp11::safe[REAL_RO](x) : REAL_RO(x);
}

// R's own NA test without a call: NA_real_ is the NaN whose low word is
// 1954; any other NaN is "not a number" but not missing in R's sense.
inline bool is_na_real(double x) {
  if (x == x) return false;
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return static_cast<std::uint32_t>(bits) == 1954u;
}

// Location lists make every read a random gather from the values, so the
// reads are announced a few positions ahead to keep several cache misses in
// flight.  A prefetch is only a hint; it is never issued for an unchecked
// position.
constexpr R_xlen_t prefetch_distance = 16;

inline void prefetch_read(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p, 0);
#else
  (void)p;
#endif
}

inline void prefetch_write(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p, 1);
#else
  (void)p;
#endif
}

// One checked group of a location list: positions into a vector of length n.
struct GroupRows {
  const int* positions;
  R_xlen_t size;
};

GroupRows checked_group(const cpp11::list& locations, R_xlen_t g, R_xlen_t n) {
  SEXP element = group_locations(locations, g);
  return {location_indices(element, n), Rf_xlength(element)};
}

// Calls visit(values[p - 1]) for each position p of the group, in order.
template <class Visit>
inline void gather_group(const double* values, GroupRows rows, Visit visit) {
  const int* p = rows.positions;
  const R_xlen_t m = rows.size;
  const R_xlen_t head = m < prefetch_distance ? m : prefetch_distance;
  for (R_xlen_t i = 0; i < head; ++i) prefetch_read(values + (p[i] - 1));
  R_xlen_t i = 0;
  for (; i + prefetch_distance < m; ++i) {
    prefetch_read(values + (p[i + prefetch_distance] - 1));
    visit(values[p[i] - 1]);
  }
  for (; i < m; ++i) visit(values[p[i] - 1]);
}

long double group_total(const double* values, GroupRows rows) {
  long double s = 0;
  gather_group(values, rows, [&s](double x) { s += x; });
  return s;
}

// An extended-precision total beyond the double range becomes an infinity
// rather than relying on the rounding of the conversion, as R's sum does.
double clamped_to_double(long double s) {
  if (s > DBL_MAX) return R_PosInf;
  if (s < -DBL_MAX) return R_NegInf;
  return static_cast<double>(s);
}

// R's mean: the plain extended sum divided by the count, refined by the
// mean deviation from it.  When the plain sum overflows the double range the
// mean may still be finite, so the sum of pre-divided terms is tried
// instead.  An empty group gives 0 / 0, NaN.
double group_mean(const double* values, GroupRows rows) {
  const long double m = static_cast<long double>(rows.size);
  long double s = group_total(values, rows);
  if (R_FINITE(static_cast<double>(s))) {
    s /= m;
  } else {
    const double md = static_cast<double>(rows.size);
    s = 0;
    gather_group(values, rows, [&s, md](double x) { s += x / md; });
  }
  if (R_FINITE(static_cast<double>(s))) {
    long double t = 0;
    gather_group(values, rows, [&t, s](double x) { t += x - s; });
    s += t / m;
  }
  return static_cast<double>(s);
}

// Running sums of one group written at the rows' own positions.  Once an NA
// is met the rest of the group is NA; a NaN makes the rest NaN until an NA
// arrives.  The flags only change on a NaN, so the common path is one add.
void group_running_sum(const double* values, GroupRows rows, double* out) {
  const int* p = rows.positions;
  const R_xlen_t m = rows.size;
  long double s = 0;
  bool na_seen = false, nan_seen = false;
  for (R_xlen_t i = 0; i < m; ++i) {
    if (i + prefetch_distance < m) {
      const R_xlen_t ahead = p[i + prefetch_distance] - 1;
      prefetch_read(values + ahead);
      prefetch_write(out + ahead);
    }
    const R_xlen_t r = p[i] - 1;
    const double x = values[r];
    if (x == x && !nan_seen && !na_seen) {
      s += x;
      out[r] = static_cast<double>(s);
    } else if (na_seen || is_na_real(x)) {
      na_seen = true;
      out[r] = NA_REAL;
    } else {
      nan_seen = true;
      out[r] = R_NaN;
    }
  }
}

// Exact extreme of a nonempty segment, R's rules: an NA stays once met, a
// NaN gives way to any later NaN or NA, and a number never replaces a NaN.
// On a tie the value met first stays.
template <bool is_max>
double segment_extreme_exact(const double* x, R_xlen_t m) {
  double s = x[0];
  for (R_xlen_t i = 1; i < m; ++i) {
    const double v = x[i];
    if (v != v) {
      if (!is_na_real(s)) s = v;
    } else if (s == s && (is_max ? v > s : v < s)) {
      s = v;
    }
  }
  return s;
}

// The common segment holds no NaN and its extreme is not a zero: then the
// extreme is one value whatever the order of comparison, so four
// independent running extremes give the exact result without a dependency
// chain through every element.  Otherwise the exact scan decides.
template <bool is_max>
double segment_extreme(const double* x, R_xlen_t m) {
  auto better = [](double v, double s) { return is_max ? (v > s ? v : s) : (v < s ? v : s); };
  double s0 = x[0], s1 = x[0], s2 = x[0], s3 = x[0];
  bool unordered = false;
  R_xlen_t i = 0;
  for (; i + 4 <= m; i += 4) {
    s0 = better(x[i], s0);
    s1 = better(x[i + 1], s1);
    s2 = better(x[i + 2], s2);
    s3 = better(x[i + 3], s3);
    unordered |= (x[i] != x[i]) | (x[i + 1] != x[i + 1]) | (x[i + 2] != x[i + 2]) |
                 (x[i + 3] != x[i + 3]);
  }
  for (; i < m; ++i) {
    s0 = better(x[i], s0);
    unordered |= x[i] != x[i];
  }
  const double s = better(better(s0, s1), better(s2, s3));
  if (unordered || s == 0) return segment_extreme_exact<is_max>(x, m);
  return s;
}

// Sample variance of one segment as R's var: NA for a segment with a
// missing value or fewer than two values, else the squared deviations from
// R's two-pass mean over m - 1.  A NaN anywhere makes the plain sum NaN, so
// the scan for missing values is only needed when the sum is NaN (which
// +Inf and -Inf together also give).
double segment_variance(const double* x, R_xlen_t m) {
  if (m == 0) return NA_REAL;
  long double s = 0;
  for (R_xlen_t i = 0; i < m; ++i) s += x[i];
  if (s != s) {
    for (R_xlen_t i = 0; i < m; ++i) {
      if (x[i] != x[i]) return NA_REAL;
    }
  }
  if (m == 1) return NA_REAL;
  const long double count = static_cast<long double>(m);
  s /= count;
  if (R_FINITE(static_cast<double>(s))) {
    long double t = 0;
    for (R_xlen_t i = 0; i < m; ++i) t += x[i] - s;
    s += t / count;
  }
  const long double mean = static_cast<double>(s);
  long double q = 0;
  for (R_xlen_t i = 0; i < m; ++i) {
    const long double d = x[i] - mean;
    q += d * d;
  }
  return static_cast<double>(q / (count - 1));
}

template <class Reduce>
cpp11::writable::doubles reduce_segments(const cpp11::doubles& values,
                                         const cpp11::integers& sizes, Reduce reduce) {
  const int* size = segment_sizes(values, sizes);
  const double* x = read_only_doubles(values);
  const R_xlen_t k = sizes.size();
  cpp11::writable::doubles result(k);
  double* out = REAL(result);
  R_xlen_t start = 0;
  for (R_xlen_t g = 0; g < k; ++g) {
    out[g] = reduce(x + start, static_cast<R_xlen_t>(size[g]));
    start += size[g];
  }
  return result;
}

}  // namespace

SEXP group_locations(const cpp11::list& locations, R_xlen_t g) {
  SEXP element = locations[g];
  if (TYPEOF(element) != INTSXP) cpp11::stop("Group locations must be integer vectors.");
  return element;
}

const int* location_indices(SEXP element, R_xlen_t n) {
  if (TYPEOF(element) != INTSXP) cpp11::stop("Group locations must be integer vectors.");
  const int* v = read_only_ints(element);
  const R_xlen_t m = Rf_xlength(element);
  // 1 <= v <= n as one unsigned comparison: v - 1 wraps to a huge value for
  // 0, negatives and NA (the most negative int).  Every positive int is
  // below a limit of INT_MAX, so a longer input needs no upper bound.
  const std::uint32_t limit = n < INT_MAX ? static_cast<std::uint32_t>(n) : INT_MAX;
  bool outside = false;
  for (R_xlen_t i = 0; i < m; ++i) {
    outside |= static_cast<std::uint32_t>(v[i]) - 1u >= limit;
  }
  if (outside) cpp11::stop("Group locations must index the input.");
  return v;
}

const int* segment_sizes(const cpp11::doubles& values, const cpp11::integers& sizes) {
  const int* size = read_only_ints(sizes);
  const R_xlen_t k = sizes.size();
  // 64-bit total: many large groups overflow 32 bits, and a wrapped total
  // could falsely match the number of values.
  std::int64_t total = 0;
  for (R_xlen_t g = 0; g < k; ++g) {
    if (size[g] < 0) cpp11::stop("Group sizes must be nonnegative.");  // NA too
    total += size[g];
  }
  if (total != values.size()) cpp11::stop("Group sizes must add up to the number of values.");
  return size;
}

[[cpp11::register]] cpp11::writable::doubles group_sum_dbl(cpp11::doubles values,
                                                           cpp11::list locations) {
  const double* x = read_only_doubles(values);
  const R_xlen_t n = values.size();
  const R_xlen_t k = locations.size();
  cpp11::writable::doubles result(k);
  double* out = REAL(result);
  for (R_xlen_t g = 0; g < k; ++g) {
    out[g] = clamped_to_double(group_total(x, checked_group(locations, g, n)));
  }
  return result;
}

[[cpp11::register]] cpp11::writable::doubles group_mean_dbl(cpp11::doubles values,
                                                            cpp11::list locations) {
  const double* x = read_only_doubles(values);
  const R_xlen_t n = values.size();
  const R_xlen_t k = locations.size();
  cpp11::writable::doubles result(k);
  double* out = REAL(result);
  for (R_xlen_t g = 0; g < k; ++g) {
    out[g] = group_mean(x, checked_group(locations, g, n));
  }
  return result;
}

[[cpp11::register]] cpp11::writable::doubles group_cumsum_dbl(cpp11::doubles values,
                                                              cpp11::list locations) {
  const double* x = read_only_doubles(values);
  const R_xlen_t n = values.size();
  const R_xlen_t k = locations.size();
  cpp11::writable::doubles result(n);
  double* out = REAL(result);
  std::fill(out, out + n, NA_REAL);  // rows in no group stay NA
  for (R_xlen_t g = 0; g < k; ++g) {
    group_running_sum(x, checked_group(locations, g, n), out);
  }
  return result;
}

cpp11::writable::doubles group_extreme(cpp11::doubles values, cpp11::integers sizes,
                                       bool is_max) {
  // An empty group has no extreme; NA rather than R's +-Inf with a warning.
  if (is_max) {
    return reduce_segments(values, sizes, [](const double* x, R_xlen_t m) {
      return m == 0 ? NA_REAL : segment_extreme<true>(x, m);
    });
  }
  return reduce_segments(values, sizes, [](const double* x, R_xlen_t m) {
    return m == 0 ? NA_REAL : segment_extreme<false>(x, m);
  });
}

[[cpp11::register]] cpp11::writable::doubles group_min_dbl(cpp11::doubles values,
                                                           cpp11::integers sizes) {
  return group_extreme(values, sizes, false);
}

[[cpp11::register]] cpp11::writable::doubles group_max_dbl(cpp11::doubles values,
                                                           cpp11::integers sizes) {
  return group_extreme(values, sizes, true);
}

[[cpp11::register]] cpp11::writable::doubles group_var_dbl(cpp11::doubles values,
                                                           cpp11::integers sizes) {
  return reduce_segments(values, sizes, segment_variance);
}

namespace {

// Largest identity, after checking that each lies in 1..n: dense codes
// never exceed the number of rows, so the mark table stays within n + 1.
R_xlen_t largest_identity(const int* id, R_xlen_t n) {
  R_xlen_t largest = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    const R_xlen_t c = id[i];
    if (c == NA_INTEGER || c < 1 || c > n) cpp11::stop("Invalid category identity.");
    if (c > largest) largest = c;
  }
  return largest;
}

// Distinct identities among the group's rows.  mark[c] holds the last group
// that counted c, so the table never needs clearing between groups.
int distinct_in_group(const int* id, GroupRows rows, std::int64_t g, std::int64_t* mark) {
  const int* p = rows.positions;
  const R_xlen_t m = rows.size;
  int count = 0;
  for (R_xlen_t i = 0; i < m; ++i) {
    if (i + prefetch_distance < m) prefetch_read(id + (p[i + prefetch_distance] - 1));
    const int c = id[p[i] - 1];
    if (mark[c] != g) {
      mark[c] = g;
      ++count;
    }
  }
  return count;
}

}  // namespace

[[cpp11::register]] cpp11::writable::integers group_unique_id(cpp11::integers ids,
                                                              cpp11::list locations) {
  const int* id = read_only_ints(ids);
  const R_xlen_t n = ids.size();
  const R_xlen_t largest = largest_identity(id, n);
  // A vector, so that an interrupt unwinding through the loop frees it.
  std::vector<std::int64_t> mark(largest + 1, -1);
  const R_xlen_t k = locations.size();
  cpp11::writable::integers result(k);
  int* out = INTEGER(result);
  for (R_xlen_t g = 0; g < k; ++g) {
    if (g % 256 == 0) cpp11::check_user_interrupt();
    SEXP element = locations[g];
    const GroupRows rows = {location_indices(element, n), Rf_xlength(element)};
    out[g] = distinct_in_group(id, rows, g, mark.data());
  }
  return result;
}
