// Design-based variances of weighted means and totals by domain, by Taylor
// linearisation: the primary sampling units (PSUs) are drawn with
// replacement within strata (or without, at the first stage, where a finite
// population correction scales the stratum), and the variance of a domain's
// estimate is
//
//   sum over strata h of  s_h * n_h / (n_h - 1) * sum over PSUs j of h of
//                         (z_hj - mean_h(z))^2
//
// with z_hj the PSU's total of the linearised scores, n_h the PSUs of the
// stratum and s_h = 1 - f_h its finite population correction.  A domain's
// scores are zero outside it, but every PSU of the design counts: a stratum
// holding none of the domain's rows still has its n_h PSUs (all of total 0),
// which is how domain estimation keeps the whole sample's design.
//
// The scores of the mean are w_i (y_i - m_d) / W_d, of the total w_i y_i.
// Their PSU totals are accumulated per (PSU, domain) in extended precision
// as sum(w y) - m_d sum(w) and sum(w y), one PSU at a time (the rows are
// listed by PSU and the PSUs by stratum); the 1 / W_d^2 of the mean is
// applied to its variance at the end.  A domain absent from a PSU is a zero
// in its stratum's sum of squares, added in closed form.
#include <cpp11.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "brisvane_types.h"
#include "columns.h"
#include "numeric.h"
#include "streams.h"
#include "threads.h"

namespace {

// What a stratum of one PSU contributes (the design's lonely-PSU rule; a
// failing rule was refused before the kernel): nothing, its PSU total as a
// deviation from zero, or the average contribution of the domain's other
// strata.
enum LonelyRule { lonely_nothing = 0, lonely_adjust = 1, lonely_average = 2 };

// One domain's share of one stratum: the sums of squared deviations of its
// PSU totals (scaled by the stratum's factor) and its weight there.  Rounded
// to double, each share is still exact to 1e-16 of itself.
struct StratumShare {
  int group;
  bool lonely;  // a stratum of one PSU that is no certainty PSU
  double mean_ss, total_ss, weight;
};

// Rows and units are listed as 32-bit numbers, half the memory of R_xlen_t:
// the lists take 4 bytes a row.
typedef std::uint32_t Row;
constexpr R_xlen_t most_rows = R_xlen_t(UINT32_MAX);

// Rows of each unit (PSU) and units of each stratum, as offsets into
// ordered lists: counting sorts over the codes, in row order, so that every
// unit meets its rows in ascending order.  The lists are left uninitialised
// until filled: zeroing them first would cost a pass of its own.
struct DesignLayout {
  R_xlen_t units = 0;
  int strata = 0;
  std::vector<R_xlen_t> unit_start;  // units + 1; empty when a row is a unit
  std::unique_ptr<Row[]> row_of;     // rows by unit; null when a row is a unit
  std::vector<R_xlen_t> stratum_start;  // strata + 1
  std::unique_ptr<Row[]> unit_of;       // units by stratum
};

// `stratum` holds the stratum of each unit (null: one stratum).
DesignLayout layout_of(const int* stratum, int strata, const int* psu, R_xlen_t units,
                       R_xlen_t n) {
  DesignLayout d;
  d.units = psu ? units : n;
  d.strata = strata;
  if (psu) {
    d.unit_start.assign(units + 1, 0);
    for (R_xlen_t i = 0; i < n; ++i) ++d.unit_start[psu[i]];
    for (R_xlen_t u = 0; u < units; ++u) d.unit_start[u + 1] += d.unit_start[u];
    d.row_of.reset(new Row[n]);
    std::vector<R_xlen_t> next(d.unit_start.begin(), d.unit_start.end() - 1);
    for (R_xlen_t i = 0; i < n; ++i) d.row_of[next[psu[i] - 1]++] = static_cast<Row>(i);
  }
  d.stratum_start.assign(strata + 1, 0);
  for (R_xlen_t u = 0; u < d.units; ++u) ++d.stratum_start[stratum ? stratum[u] : 1];
  for (int h = 0; h < strata; ++h) d.stratum_start[h + 1] += d.stratum_start[h];
  d.unit_of.reset(new Row[d.units]);
  std::vector<R_xlen_t> next(d.stratum_start.begin(), d.stratum_start.end() - 1);
  for (R_xlen_t u = 0; u < d.units; ++u) {
    d.unit_of[next[(stratum ? stratum[u] : 1) - 1]++] = static_cast<Row>(u);
  }
  return d;
}

// What one thread keeps per domain while it walks its strata: the current
// PSU's sums, and for the current stratum the running mean and sum of
// squared deviations (Welford's update, in extended precision) of the PSU
// totals of the mean's and of the total's scores met so far, with which
// PSU and stratum they belong to.  So no PSU total is stored: a stratum of
// thousands of PSUs and domains needs no more memory than one of two.
struct DomainScratch {
  long double wy = 0, w = 0;  // this PSU
  long double mean_at = 0, mean_ss = 0, total_at = 0, total_ss = 0, weight = 0;
  R_xlen_t psu_mark = -1;
  int stratum_mark = -1;
  int psus = 0;  // PSUs of this stratum that hold the domain

  void add_psu(long double mean_z, long double total_z) {
    ++psus;
    const long double dm = mean_z - mean_at, dt = total_z - total_at;
    mean_at += dm / psus;
    total_at += dt / psus;
    mean_ss += dm * (mean_z - mean_at);
    total_ss += dt * (total_z - total_at);
    weight += w;
  }

  // The sums of squares about the mean of all n_h PSU totals, those of the
  // PSUs without the domain being 0: Chan's combination of the met PSUs
  // with n_h - psus zeros.
  long double centred(long double ss, long double at, long double n_h) const {
    return ss + at * at * psus * (n_h - psus) / n_h;
  }
};

// The inputs of one call, read on the main thread.
struct SurveyInput {
  NumericColumn y;
  const double* w;  // null: every row weighs 1
  const int* code;
  const double* means;
  const double* scale;
  int k;
  bool na_rm;
  int rule;
};

// Walks strata `first` .. `last` - 1, appending each stratum's shares in
// stratum order and noting the domains that meet a missing value.
// `s` is the thread's record per domain, kept from one call to the next:
// PSU and stratum numbers mark what its sums belong to.
void stratum_shares(const SurveyInput& in, const DesignLayout& d, int first, int last,
                    std::vector<DomainScratch>& s, std::vector<StratumShare>& shares,
                    std::vector<char>& missing, SharedWork& shared) {
  std::vector<int> in_psu, in_stratum;
  R_xlen_t since_poll = 0;
  const bool own = !d.row_of;  // each row is its own unit
  for (int h = first; h < last; ++h) {
    const R_xlen_t u0 = d.stratum_start[h], u1 = d.stratum_start[h + 1];
    in_stratum.clear();
    for (R_xlen_t j = u0; j < u1; ++j) {
      const R_xlen_t u = d.unit_of[j];
      const R_xlen_t r0 = own ? u : d.unit_start[u];
      const R_xlen_t r1 = own ? u + 1 : d.unit_start[u + 1];
      in_psu.clear();
      for (R_xlen_t r = r0; r < r1; ++r) {
        const R_xlen_t i = own ? r : d.row_of[r];
        const double wi = in.w ? in.w[i] : 1.0;
        if (wi == 0) continue;  // a row of weight 0 is no observation
        const double yi = in.y.value(i);
        const int g = in.code[i] - 1;
        if (yi != yi) {
          if (!in.na_rm) missing[g] = 1;
          continue;
        }
        DomainScratch& x = s[g];
        if (x.psu_mark != u) {
          x.psu_mark = u;
          x.wy = x.w = 0;
          in_psu.push_back(g);
        }
        x.wy += static_cast<long double>(wi) * yi;
        x.w += wi;
      }
      for (const int g : in_psu) {
        DomainScratch& x = s[g];
        if (x.stratum_mark != h) {
          x.stratum_mark = h;
          x.mean_at = x.mean_ss = x.total_at = x.total_ss = x.weight = 0;
          x.psus = 0;
          in_stratum.push_back(g);
        }
        x.add_psu(x.wy - static_cast<long double>(in.means[g]) * x.w, x.wy);
      }
      since_poll += r1 - r0;
      if (since_poll >= rows_per_poll) {
        since_poll = 0;
        if (!shared.keep_going()) return;
      }
    }
    const long double n_h = static_cast<long double>(u1 - u0);
    const bool alone = u1 - u0 == 1;
    // A lonely PSU is kept by "adjust" alone, as its total about zero.
    const long double factor = alone ? (in.rule == lonely_adjust ? in.scale[h] : 0.0L)
                                     : in.scale[h] * n_h / (n_h - 1);
    const bool lonely = alone && in.scale[h] > 0;
    for (const int g : in_stratum) {
      const DomainScratch& x = s[g];
      const long double ms = alone ? x.mean_at * x.mean_at : x.centred(x.mean_ss, x.mean_at, n_h);
      const long double ts = alone ? x.total_at * x.total_at : x.centred(x.total_ss, x.total_at, n_h);
      shares.push_back({g, lonely, static_cast<double>(factor * ms),
                        static_cast<double>(factor * ts), static_cast<double>(x.weight)});
    }
  }
}

// A thread is worth starting for this many rows.
constexpr R_xlen_t survey_rows_per_thread = R_xlen_t(1) << 16;

// A round of strata gives each thread about this many PSUs.
constexpr R_xlen_t survey_units_per_round = R_xlen_t(1) << 16;

}  // namespace

// Variances of the weighted mean and of the weighted total of `values` in
// each of the k domains `codes`, given the domains' weighted means; PSUs
// (codes 1..n_psu, NULL when each row is its own PSU), the stratum of each
// PSU (codes 1..H, H = length(stratum_scale); of each row when rows are the
// PSUs; NULL for one stratum) and each stratum's factor
// 1 - f_h; also each domain's total weight.  A domain without positive weight, or holding a missing value
// without na_rm, has NA variances.  Under the rule "average" a domain's
// variance is scaled by S / (S - L), S the strata holding the domain and L
// those of one PSU among them.
[[cpp11::register]] cpp11::writable::list survey_domain_variance(
    SEXP values, SEXP weights, cpp11::integers codes, int_or_na k, cpp11::doubles means,
    SEXP strata, SEXP psu, int_or_na n_psu, cpp11::doubles stratum_scale, int lonely,
    bool na_rm) {
  const NumericColumn y(values);
  const R_xlen_t n = Rf_xlength(values);
  if (n > most_rows) cpp11::stop("Survey designs take at most 4294967295 rows.");
  const GroupCodes groups = checked_codes(codes, k, n);
  if (means.size() != groups.k) cpp11::stop("Group means must match the groups.");
  const double* w = nullptr;
  if (weights != R_NilValue) {
    if (TYPEOF(weights) != REALSXP || Rf_xlength(weights) != n) {
      cpp11::stop("Weights must match the values.");
    }
    w = read_only_doubles(weights);
    for (R_xlen_t i = 0; i < n; ++i) {
      if (!(w[i] >= 0 && w[i] <= largest_double)) cpp11::stop("Weights must be finite and nonnegative.");
    }
  }
  const R_xlen_t n_strata = stratum_scale.size();
  if (n_strata < 1 || n_strata > INT_MAX) cpp11::stop("Strata need one factor each.");
  const double* scale = read_only_doubles(stratum_scale);
  for (R_xlen_t h = 0; h < n_strata; ++h) {
    if (!(scale[h] >= 0 && scale[h] <= 1)) cpp11::stop("Stratum factors must lie between 0 and 1.");
  }
  const int* unit = nullptr;
  if (psu != R_NilValue) {
    if (n_psu > n) cpp11::stop("PSUs must be at most as many as the rows.");
    unit = checked_codes(cpp11::integers(psu), n_psu, n).code;
  }
  const int* stratum = nullptr;
  if (strata != R_NilValue) {
    stratum = checked_codes(cpp11::integers(strata), static_cast<int>(n_strata), unit ? n_psu : n).code;
  } else if (n_strata != 1) {
    cpp11::stop("Strata need one factor each.");
  }
  if (lonely < lonely_nothing || lonely > lonely_average) cpp11::stop("Unknown lonely-PSU rule.");

  const DesignLayout d = layout_of(stratum, static_cast<int>(n_strata), unit, n_psu, n);
  const SurveyInput in{y, w, groups.code, read_only_doubles(means), scale,
                       static_cast<int>(groups.k), na_rm, lonely};

  // Strata are shared between threads, each walked whole by one; each
  // thread keeps a record per domain, so threads are started only where the
  // rows far outnumber those records.
  int threads = threads_for(n, survey_rows_per_thread);
  const R_xlen_t by_records = groups.k > 0 ? n / (32 * groups.k) : n;
  if (threads > by_records) threads = by_records > 1 ? static_cast<int>(by_records) : 1;
  if (threads > d.strata) threads = d.strata;
  std::vector<std::vector<DomainScratch>> scratch(threads);
  std::vector<std::vector<StratumShare>> shares(threads);
  std::vector<std::vector<char>> missing(threads);

  // The strata's shares are added in stratum order, whatever the threads.
  // The strata go in rounds of about survey_units_per_round PSUs a
  // thread, so that the shares waiting to be added stay few (a design of
  // many small strata has a share per domain and stratum).
  std::vector<long double> mean_v(in.k, 0), total_v(in.k, 0), weight(in.k, 0);
  std::vector<int> held(in.k, 0), lonely_held(in.k, 0);
  const R_xlen_t round_units = threads * survey_units_per_round;
  for (int first = 0; first < d.strata;) {
    int last = first;
    while (last < d.strata && d.stratum_start[last] - d.stratum_start[first] < round_units) ++last;
    for_each_block(last - first, threads, threads, [&](int b, ItemRange r, SharedWork& shared) {
      if (scratch[b].empty()) {
        scratch[b].resize(in.k);
        missing[b].assign(in.k, 0);
      }
      stratum_shares(in, d, first + static_cast<int>(r.begin), first + static_cast<int>(r.end),
                     scratch[b], shares[b], missing[b], shared);
    });
    for (std::vector<StratumShare>& part : shares) {
      for (const StratumShare& x : part) {
        mean_v[x.group] += x.mean_ss;
        total_v[x.group] += x.total_ss;
        weight[x.group] += x.weight;
        ++held[x.group];
        lonely_held[x.group] += x.lonely;
      }
      part.clear();
    }
    first = last;
  }
  std::vector<char> is_missing(in.k, 0);
  for (const std::vector<char>& part : missing) {
    for (std::size_t g = 0; g < part.size(); ++g) is_missing[g] |= part[g];
  }
  cpp11::writable::doubles mean_out(in.k), total_out(in.k), weight_out(in.k);
  for (int g = 0; g < in.k; ++g) {
    weight_out[g] = static_cast<double>(weight[g]);
    if (is_missing[g] || weight[g] == 0) {
      mean_out[g] = NA_REAL;
      total_out[g] = NA_REAL;
      continue;
    }
    long double m = mean_v[g] / (weight[g] * weight[g]), t = total_v[g];
    if (lonely == lonely_average && lonely_held[g] > 0) {
      const long double f = held[g] > lonely_held[g]
                                ? static_cast<long double>(held[g]) / (held[g] - lonely_held[g])
                                : NAN;
      m *= f;
      t *= f;
    }
    mean_out[g] = static_cast<double>(m);
    total_out[g] = static_cast<double>(t);
  }
  cpp11::writable::list out({mean_out, total_out, weight_out});
  out.names() = {"mean", "total", "weight"};
  return out;
}
