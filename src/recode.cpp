#include "recode.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "compiler.h"
#include "memory.h"
#include "threads.h"

#ifdef BRISVANE_AVX2
#include <immintrin.h>
#endif

namespace {

const char* const wrong_type = "Recode data must be integer or double vectors.";

// Long loops give R a chance to interrupt them once every this many rows.
constexpr R_xlen_t poll_rows = 65536;

// A thread is started for at least this many elements: an element costs a
// few nanoseconds, and with the threads of the pool running two threads
// beat one from about 8,192 elements on (bench/panel_recode.R, from one to
// four threads).
constexpr R_xlen_t elements_per_thread = 16384;

// Calls work(begin, end) for consecutive stretches of at most poll_rows of
// the elements 0 .. n - 1, spread over threads in contiguous ranges, with a
// poll for an interrupt before each stretch.  Each element is recoded by
// itself, so the split changes no result.
template <class Work>
void split_elements(R_xlen_t n, Work work) {
  split_work(n, threads_for(n, elements_per_thread), [&](ItemRange range, SharedWork& shared) {
    for (R_xlen_t start = range.begin; start < range.end; start += poll_rows) {
      if (!shared.keep_going()) return;
      work(start, std::min(range.end, start + poll_rows));
    }
  });
}

// The vector itself, once it is known to be one that a recode can read.
SEXP recode_vector(SEXP x) {
  const int type = TYPEOF(x);
  if (type != INTSXP && type != REALSXP && type != LGLSXP) cpp11::stop(wrong_type);
  return x;
}

// The element of a list with exactly this name (the first, if several
// share it), or NULL.  No partial matching: a rule spells its fields out.
SEXP list_element(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) return R_NilValue;
  const R_xlen_t n = std::min(Rf_xlength(names), Rf_xlength(list));
  for (R_xlen_t i = 0; i < n; ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  }
  return R_NilValue;
}

SEXP double_element(SEXP list, const char* name) {
  SEXP x = list_element(list, name);
  if (TYPEOF(x) != REALSXP) throw cpp11::type_error(REALSXP, TYPEOF(x));
  return x;
}

}  // namespace

LabelledColumn::LabelledColumn(SEXP x)
    : values_(recode_vector(x)), size_(Rf_xlength(x)) {
  if (!cpp11::safe[Rf_inherits](x, "haven_labelled_spss")) return;

  SEXP na_values = Rf_getAttrib(x, cpp11::safe[Rf_install]("na_values"));
  if (na_values != R_NilValue) {
    // Read through a view of their own, so that declared missing values of
    // the attribute itself would apply as well.
    const LabelledColumn declared_values(na_values);
    na_values_.reserve(declared_values.size());
    for (R_xlen_t i = 0; i < declared_values.size(); ++i) {
      // An NA entry equals nothing, so it is left out.
      const double v = declared_values[i];
      if (!is_missing(v)) na_values_.push_back(v);
    }
  }

  SEXP na_range = Rf_getAttrib(x, cpp11::safe[Rf_install]("na_range"));
  if (na_range != R_NilValue && Rf_xlength(na_range) == 2) {
    const LabelledColumn bounds(na_range);
    has_na_range_ = true;
    na_low_ = bounds[0];
    na_high_ = bounds[1];
  }
}

RecodeRule read_recode_rule(SEXP rule) {
  SEXP select = list_element(rule, "select");
  if (TYPEOF(select) != VECSXP) throw cpp11::type_error(VECSXP, TYPEOF(select));
  SEXP values = double_element(select, "values");
  SEXP lower = double_element(select, "lower");
  SEXP upper = double_element(select, "upper");

  RecodeRule r;
  r.matches_missing = cpp11::as_cpp<bool>(list_element(select, "missing"));

  const R_xlen_t value_count = Rf_xlength(values);
  const double* value = read_only_doubles(values);
  if (value_count == 1) {
    r.has_single = true;
    r.single_value = value[0];
  } else if (value_count > 1) {
    r.value_set.max_load_factor(1);
    r.value_set.reserve(value_count);
    for (R_xlen_t i = 0; i < value_count; ++i) {
      if (!is_missing(value[i])) r.value_set.insert(value[i]);
    }
  }

  const R_xlen_t range_count = Rf_xlength(lower);
  if (Rf_xlength(upper) < range_count) {
    cpp11::stop("Recode ranges need an upper bound for every lower bound.");
  }
  const double* low = read_only_doubles(lower);
  const double* high = read_only_doubles(upper);
  r.ranges.reserve(range_count);
  for (R_xlen_t i = 0; i < range_count; ++i) r.ranges.emplace_back(low[i], high[i]);

  const LabelledColumn code(list_element(rule, "code"));
  if (code.size() == 0) cpp11::stop("Recode codes need at least one value.");
  r.code = code[0];
  return r;
}

namespace {

// An integer result truncates toward zero; NaN and anything whose
// truncation falls outside -2147483647 .. 2147483647 (infinities included)
// is NA.  The value is clamped before the conversion, which is undefined for
// a double out of range, so the compiler can select without a branch.
inline int to_result_int(double v) {
  const bool fits = v > -2147483648.0 && v < 2147483648.0;
  const int t = static_cast<int>(fits ? v : 0.0);
  return fits ? t : NA_INTEGER;
}

// What an element becomes, as a small number: 0 keeps the element's own
// value (or takes its fallback element, when the fallback has one per
// element); any other outcome is a constant of the call: a rule's code, NA
// for a declared missing value that nothing recodes, or a fallback of
// length 1.
//
// The outcome depends on the stored value alone.  Beyond the smallest and
// the largest finite number that any rule or declared missing value names,
// nothing is named any more, so every finite value above them has one
// outcome, as has every finite value below them, and NaN has one too.
// In between, the outcome of each whole number is precomputed when there are
// not too many of them (see WholeNumberTable); other values (fractions,
// infinities) take the full scan of the rules.
class RecodePlan {
 public:
  enum class Fallback { none, constant, per_element };

  RecodePlan(const std::vector<RecodeRule>& rules, const LabelledColumn& data,
             Fallback fallback, double fallback_value)
      : rules_(rules), data_(data), fallback_(fallback) {
    const size_t m = rules.size();
    values_.resize(m + 3);
    for (size_t r = 0; r < m; ++r) values_[r + 1] = rules[r].code;
    na_outcome_ = static_cast<int>(m + 1);
    values_[m + 1] = NA_REAL;
    fallback_outcome_ = static_cast<int>(m + 2);
    values_[m + 2] = fallback_value;
    ints_.resize(values_.size());
    for (size_t k = 0; k < values_.size(); ++k) ints_[k] = to_result_int(values_[k]);

    auto widen = [this](double v) {
      if (std::isfinite(v)) {
        low_ = std::min(low_, v);
        high_ = std::max(high_, v);
      }
    };
    for (const RecodeRule& rule : rules) rule.visit_bounds(widen);
    data.visit_bounds(widen);

    missing_ = evaluate(NA_REAL);
    if (low_ > high_) {  // nothing named: every finite value alike
      above_ = below_ = evaluate(0.0);
    } else {
      above_ = evaluate(std::nextafter(high_, R_PosInf));
      below_ = evaluate(std::nextafter(low_, R_NegInf));
    }
  }

  // The outcome of a stored value, by region or by the full scan.
  int outcome(double v) const {
    if (v > high_) {
      if (v < R_PosInf) return above_;
    } else if (v < low_) {
      if (v > R_NegInf) return below_;
    } else if (is_missing(v)) {
      return missing_;
    }
    return evaluate(v);
  }

  int outcome(int c) const { return outcome(c == NA_INTEGER ? NA_REAL : static_cast<double>(c)); }

  // The full rule: the data's declared missing values, then the first
  // matching rule, then the fallback.
  int evaluate(double v) const {
    const double w = data_.declared(v);
    for (size_t r = 0; r < rules_.size(); ++r) {
      if (rules_[r].matches(w)) return static_cast<int>(r + 1);
    }
    if (fallback_ == Fallback::constant) return fallback_outcome_;
    // A declared missing value that nothing recodes stays NA, unlike a
    // stored NaN, which is kept as it is.
    if (fallback_ == Fallback::none && is_missing(w) && !is_missing(v)) return na_outcome_;
    return 0;
  }

  const double* values() const { return values_.data(); }
  const int* ints() const { return ints_.data(); }
  double low() const { return low_; }
  double high() const { return high_; }
  int missing() const { return missing_; }
  int above() const { return above_; }
  int below() const { return below_; }

 private:
  const std::vector<RecodeRule>& rules_;
  const LabelledColumn& data_;
  const Fallback fallback_;
  std::vector<double> values_;  // by outcome; entry 0 unused
  std::vector<int> ints_;       // the same as integer results
  int na_outcome_ = 0, fallback_outcome_ = 0;
  int missing_ = 0, above_ = 0, below_ = 0;
  double low_ = R_PosInf, high_ = R_NegInf;
};

// Outcomes without the table.
struct ScanLookup {
  const RecodePlan& plan;
  int operator()(double v) const { return plan.outcome(v); }
  int operator()(int c) const { return plan.outcome(c); }
};

// The outcomes of the whole numbers first .. last (the named range rounded
// inwards) in slots 1 .. size, with the outcome below them in slot 0, above
// them in slot size + 1 and of NaN in slot size + 2.  A value is clamped to
// first - 1 .. last + 1 and used as a slot number, so a survey code costs a
// few arithmetic instructions and one load, with no branch that random data
// could mispredict; only a fraction or an infinity takes the full scan.
class WholeNumberTable {
 public:
  // Whether a table is worth building: it pays for itself only when the
  // data is much longer, and it is capped so that it stays in cache (both
  // limits tuned with bench/panel_recode.R).  Its
  // bounds stay within 2^30, so that every clamped value and slot number
  // is a 32-bit integer (the vector loop converts four at a time).
  static bool worth_it(const RecodePlan& plan, R_xlen_t n) {
    constexpr double table_limit = 65536, bound_limit = 1073741824.0;  // 2^30
    const double first = std::ceil(plan.low()), last = std::floor(plan.high());
    const double span = last - first + 1;
    return span >= 1 && span <= table_limit && 2 * span <= static_cast<double>(n) &&
           std::fabs(first) <= bound_limit && std::fabs(last) <= bound_limit;
  }

  WholeNumberTable(const RecodePlan& plan, std::vector<int>& slots) : plan_(plan) {
    const double first = std::ceil(plan.low()), last = std::floor(plan.high());
    clamp_low = first - 1;
    clamp_high = last + 1;
    offset = static_cast<int>(first) - 1;
    const int size = static_cast<int>(last - first + 1);
    above_at = size + 1;
    missing_at = size + 2;
    slots.resize(size + 3);
    slots[0] = plan.below();
    for (int k = 1; k <= size; ++k) slots[k] = plan.evaluate(static_cast<double>(offset + k));
    slots[above_at] = plan.above();
    slots[missing_at] = plan.missing();
    slot = slots.data();
  }

  ALWAYS_INLINE int operator()(double v) const {
    // NaN fails the first comparison and is clamped to first - 1 as well;
    // its own slot is chosen after.
    double c = v > clamp_low ? v : clamp_low;
    c = c < clamp_high ? c : clamp_high;
    const int k = static_cast<int>(c);
    const int s = slot[v != v ? missing_at : k - offset];
    constexpr double infinity = std::numeric_limits<double>::infinity();
    const bool by_slot = static_cast<double>(k) == c && std::fabs(v) != infinity;
    return by_slot ? s : plan_.evaluate(v);
  }

  ALWAYS_INLINE int operator()(int c) const {
    std::int64_t at = static_cast<std::int64_t>(c) - offset;
    at = at < 0 ? 0 : at;
    at = at > above_at ? above_at : at;
    // The NA code is a whole number too, and could lie within the table.
    return slot[c == NA_INTEGER ? missing_at : at];
  }

  const int* slot = nullptr;
  double clamp_low = 0, clamp_high = 0;
  int offset = 0, above_at = 0, missing_at = 0;

 private:
  const RecodePlan& plan_;
};

// A stored element as a number: integer and logical NA become NA_real_.
inline double as_double(double v) { return v; }
inline double as_double(int c) { return c == NA_INTEGER ? NA_REAL : static_cast<double>(c); }

// Unmatched elements keep their own value, or take the fallback's element.
struct KeepOwn {
  double operator()(R_xlen_t, double v) const { return v; }
};

struct TakeFallback {
  const LabelledColumn& fallback;
  double operator()(R_xlen_t i, double) const { return fallback[i]; }
};

// The element loop, split among threads.  An element's own value is
// computed for every element and selected without a branch; a fallback
// element is read only when it is needed.
template <class Lookup, class Stored, class Keep>
void recode_elements(Lookup lookup, const RecodePlan& plan, const Stored* x, Keep keep,
                     SEXP result, R_xlen_t n) {
  constexpr bool cheap_keep = std::is_same<Keep, KeepOwn>::value;
  if (TYPEOF(result) == INTSXP) {
    int* out = INTEGER(result);
    const int* code = plan.ints();
    split_elements(n, [&](R_xlen_t start, R_xlen_t end) {
      for (R_xlen_t i = start; i < end; ++i) {
        const int o = lookup(x[i]);
        if (cheap_keep) {
          const int kept = to_result_int(keep(i, as_double(x[i])));
          out[i] = o != 0 ? code[o] : kept;
        } else {
          out[i] = o != 0 ? code[o] : to_result_int(keep(i, as_double(x[i])));
        }
      }
    });
  } else {
    double* out = REAL(result);
    const double* code = plan.values();
    split_elements(n, [&](R_xlen_t start, R_xlen_t end) {
      for (R_xlen_t i = start; i < end; ++i) {
        const int o = lookup(x[i]);
        if (cheap_keep) {
          const double kept = keep(i, as_double(x[i]));
          out[i] = o != 0 ? code[o] : kept;
        } else {
          out[i] = o != 0 ? code[o] : keep(i, as_double(x[i]));
        }
      }
    });
  }
}

template <class Lookup, class Keep>
void recode_column(Lookup lookup, const RecodePlan& plan, const LabelledColumn& data, Keep keep,
                   SEXP result) {
  const NumericColumn& stored = data.values();
  if (stored.is_double()) {
    recode_elements(lookup, plan, stored.double_data, keep, result, data.size());
  } else {
    recode_elements(lookup, plan, stored.int_data, keep, result, data.size());
  }
}

// Doubles kept as they are, through the table, four at a time where the
// processor has AVX2: the table is read with a gather, and the conversion
// to a 32-bit integer gives NA_integer_'s bit pattern for NaN and for every
// value whose truncation lies outside the 32-bit range, exactly the integer
// result's rule.  A group of four that holds a fraction or an infinity is
// done one by one as elsewhere, so the results are the same either way.
#ifdef BRISVANE_AVX2
template <class Out>
AVX2_TARGET void recode_by_table_avx2(const WholeNumberTable& table, const RecodePlan& plan,
                                      const double* x, R_xlen_t begin, R_xlen_t end,
                                      Out* out) {
  constexpr bool to_int = std::is_same<Out, int>::value;
  const __m256d low = _mm256_set1_pd(table.clamp_low);
  const __m256d high = _mm256_set1_pd(table.clamp_high);
  // NaN is moved one past the clamped range, to the slot of NaN.
  const __m256d missing = _mm256_set1_pd(table.clamp_high + 1);
  const __m128i offset = _mm_set1_epi32(table.offset);
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
  const __m256d infinity = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  const __m128i zero = _mm_setzero_si128();
  const int* slot = table.slot;
  const int* int_code = plan.ints();
  const double* double_code = plan.values();
  R_xlen_t i = begin;
  for (; i + 4 <= end; i += 4) {
    const __m256d v = _mm256_loadu_pd(x + i);
    const __m256d nan = _mm256_cmp_pd(v, v, _CMP_UNORD_Q);
    // max returns its second operand when the first is NaN.
    __m256d c = _mm256_min_pd(_mm256_max_pd(v, low), high);
    c = _mm256_blendv_pd(c, missing, nan);
    const __m128i k = _mm256_cvttpd_epi32(c);
    const __m256d whole = _mm256_cmp_pd(_mm256_cvtepi32_pd(k), c, _CMP_EQ_OQ);
    const __m256d infinite = _mm256_cmp_pd(_mm256_and_pd(v, magnitude), infinity, _CMP_EQ_OQ);
    if (_mm256_movemask_pd(_mm256_andnot_pd(infinite, whole)) != 0xf) {
      for (R_xlen_t j = i; j < i + 4; ++j) {
        const int o = table(x[j]);
        if (to_int) {
          out[j] = o != 0 ? int_code[o] : to_result_int(x[j]);
        } else {
          out[j] = o != 0 ? double_code[o] : x[j];
        }
      }
      continue;
    }
    const __m128i o = _mm_i32gather_epi32(slot, _mm_sub_epi32(k, offset), 4);
    const __m128i kept_code = _mm_cmpeq_epi32(o, zero);
    if (to_int) {
      const __m128i code = _mm_i32gather_epi32(int_code, o, 4);
      const __m128i own = _mm256_cvttpd_epi32(v);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_blendv_epi8(code, own, kept_code));
    } else {
      // The masked form, with every lane taken: the plain one starts from an
      // undefined vector, which GCC warns about.
      const __m256d every = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
      const __m256d code = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), double_code, o, every, 8);
      const __m256d keep = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(kept_code));
      _mm256_storeu_pd(reinterpret_cast<double*>(out) + i, _mm256_blendv_pd(code, v, keep));
    }
  }
  for (; i < end; ++i) {
    const int o = table(x[i]);
    if (to_int) {
      out[i] = o != 0 ? int_code[o] : to_result_int(x[i]);
    } else {
      out[i] = o != 0 ? double_code[o] : x[i];
    }
  }
}

// Whether the AVX2 loop can do this recode, and if so, doing it.
bool recoded_by_avx2(const WholeNumberTable& table, const RecodePlan& plan,
                     const LabelledColumn& data, SEXP result) {
  const NumericColumn& stored = data.values();
  if (!cpu_has_avx2() || !stored.is_double()) return false;
  const R_xlen_t n = data.size();
  const double* x = stored.double_data;
  if (TYPEOF(result) == INTSXP) {
    int* out = INTEGER(result);
    split_elements(n, [&](R_xlen_t start, R_xlen_t end) {
      recode_by_table_avx2(table, plan, x, start, end, out);
    });
  } else {
    double* out = REAL(result);
    split_elements(n, [&](R_xlen_t start, R_xlen_t end) {
      recode_by_table_avx2(table, plan, x, start, end, out);
    });
  }
  return true;
}
#else
bool recoded_by_avx2(const WholeNumberTable&, const RecodePlan&, const LabelledColumn&, SEXP) {
  return false;
}
#endif

template <class Keep>
void recode_all(const RecodePlan& plan, const LabelledColumn& data, Keep keep, SEXP result) {
  if (WholeNumberTable::worth_it(plan, data.size())) {
    std::vector<int> slots;
    const WholeNumberTable table(plan, slots);
    if (std::is_same<Keep, KeepOwn>::value && recoded_by_avx2(table, plan, data, result)) return;
    recode_column(table, plan, data, keep, result);
  } else {
    recode_column(ScanLookup{plan}, plan, data, keep, result);
  }
}

}  // namespace

[[cpp11::register]] SEXP recode_apply(SEXP data, cpp11::list rules, SEXP fallback,
                                      SEXP result_type) {
  // All rules are read, and so checked, before the data is looked at.
  std::vector<RecodeRule> rule_list;
  rule_list.reserve(rules.size());
  for (R_xlen_t r = 0; r < rules.size(); ++r) {
    SEXP rule = rules[r];
    if (TYPEOF(rule) != VECSXP) throw cpp11::type_error(VECSXP, TYPEOF(rule));
    rule_list.push_back(read_recode_rule(rule));
  }
  const SEXPTYPE result_kind = TYPEOF(result_type) == INTSXP ? INTSXP : REALSXP;

  const LabelledColumn column(data);
  const R_xlen_t n = column.size();
  std::unique_ptr<LabelledColumn> fallback_column;
  RecodePlan::Fallback kind = RecodePlan::Fallback::none;
  double fallback_value = NA_REAL;
  if (fallback != R_NilValue) {
    fallback_column.reset(new LabelledColumn(fallback));
    const R_xlen_t length = fallback_column->size();
    if (length == 1) {
      kind = RecodePlan::Fallback::constant;
      fallback_value = (*fallback_column)[0];
    } else if (length >= n) {
      kind = RecodePlan::Fallback::per_element;
    } else {
      // Element i of a shorter fallback does not exist.
      cpp11::stop("Recode fallback must have length 1 or the length of the data.");
    }
  }

  const RecodePlan plan(rule_list, column, kind, fallback_value);
  cpp11::sexp result = cpp11::safe[Rf_allocVector](result_kind, n);
  if (result_kind == INTSXP) {
    advise_huge_pages(INTEGER(result), n * sizeof(int));
  } else {
    advise_huge_pages(REAL(result), n * sizeof(double));
  }
  if (kind == RecodePlan::Fallback::per_element) {
    recode_all(plan, column, TakeFallback{*fallback_column}, result);
  } else {
    recode_all(plan, column, KeepOwn{}, result);
  }
  return result;
}
