#include "recode.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

namespace {

const char* const wrong_type = "Recode data must be integer or double vectors.";

// Long loops give R a chance to interrupt them once every this many rows.
constexpr R_xlen_t poll_rows = 65536;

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
// The outcome depends on the stored value alone, so it is precomputed for
// the whole numbers between the smallest and the largest finite number that
// any rule or declared missing value names, when there are not too many of
// them: survey codes are small whole numbers, and one table lookup then
// replaces a scan of the rules with its hash lookups.  Beyond those numbers
// nothing is named any more, so every finite value above them has one
// outcome, as has every finite value below them.  Other values (fractions
// between them, infinities) take the full scan.
class RecodePlan {
 public:
  enum class Fallback { none, constant, per_element };

  RecodePlan(const std::vector<RecodeRule>& rules, const LabelledColumn& data,
             Fallback fallback, double fallback_value, R_xlen_t n)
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
      return;
    }
    above_ = evaluate(std::nextafter(high_, R_PosInf));
    below_ = evaluate(std::nextafter(low_, R_NegInf));

    // The table pays for itself only when the data is much longer; its size
    // is also capped so that it stays in cache.
    constexpr double table_limit = 65536;
    const double first = std::ceil(low_), last = std::floor(high_);
    const double span = last - first + 1;
    constexpr double exact_integer_limit = 9007199254740992.0;  // 2^53
    if (span >= 1 && span <= table_limit && 2 * span <= static_cast<double>(n) &&
        std::fabs(first) <= exact_integer_limit && std::fabs(last) <= exact_integer_limit) {
      table_first_ = first;
      table_last_ = last;
      table_base_ = static_cast<std::int64_t>(first);
      table_.resize(static_cast<size_t>(span));
      for (size_t k = 0; k < table_.size(); ++k) {
        table_[k] = evaluate(static_cast<double>(table_base_ + static_cast<std::int64_t>(k)));
      }
    }
  }

  // The outcome of a stored double.
  int outcome(double v) const {
    if (v >= table_first_ && v <= table_last_) {
      // The table's bounds are whole numbers within 2^53, so the conversion
      // is defined and exact for whole v.
      const auto k = static_cast<std::int64_t>(v);
      if (static_cast<double>(k) == v) return table_[k - table_base_];
    } else if (v > high_) {
      if (v < R_PosInf) return above_;
    } else if (v < low_) {
      if (v > R_NegInf) return below_;
    } else if (is_missing(v)) {
      return missing_;
    }
    return evaluate(v);
  }

  // The outcome of a stored integer or logical.
  int outcome(int c) const {
    const std::int64_t k = static_cast<std::int64_t>(c) - table_base_;
    // The NA code is a whole number too, and could lie within the table.
    if (k >= 0 && k < static_cast<std::int64_t>(table_.size()) && c != NA_INTEGER) {
      return table_[k];
    }
    return c == NA_INTEGER ? missing_ : outcome(static_cast<double>(c));
  }

  const double* values() const { return values_.data(); }
  const int* ints() const { return ints_.data(); }

 private:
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

  const std::vector<RecodeRule>& rules_;
  const LabelledColumn& data_;
  const Fallback fallback_;
  std::vector<double> values_;  // by outcome; entry 0 unused
  std::vector<int> ints_;       // the same as integer results
  int na_outcome_ = 0, fallback_outcome_ = 0;
  int missing_ = 0, above_ = 0, below_ = 0;
  double low_ = R_PosInf, high_ = R_NegInf;
  // An empty table: no double lies in [+Inf, -Inf].
  double table_first_ = R_PosInf, table_last_ = R_NegInf;
  std::int64_t table_base_ = 0;
  std::vector<int> table_;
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

// The element loop, in blocks between interrupt polls.  The kept value is
// computed for every element and selected without a branch; a fallback
// element is read only when it is needed.
template <class Stored, class Keep>
void recode_elements(const RecodePlan& plan, const Stored* x, Keep keep, SEXP result,
                     R_xlen_t n) {
  constexpr bool cheap_keep = std::is_same<Keep, KeepOwn>::value;
  const bool to_int = TYPEOF(result) == INTSXP;
  for (R_xlen_t start = 0; start < n; start += poll_rows) {
    cpp11::check_user_interrupt();
    const R_xlen_t end = std::min(n, start + poll_rows);
    if (to_int) {
      int* out = INTEGER(result);
      const int* code = plan.ints();
      for (R_xlen_t i = start; i < end; ++i) {
        const int o = plan.outcome(x[i]);
        if (cheap_keep) {
          const int kept = to_result_int(keep(i, as_double(x[i])));
          out[i] = o != 0 ? code[o] : kept;
        } else {
          out[i] = o != 0 ? code[o] : to_result_int(keep(i, as_double(x[i])));
        }
      }
    } else {
      double* out = REAL(result);
      const double* code = plan.values();
      for (R_xlen_t i = start; i < end; ++i) {
        const int o = plan.outcome(x[i]);
        if (cheap_keep) {
          const double kept = keep(i, as_double(x[i]));
          out[i] = o != 0 ? code[o] : kept;
        } else {
          out[i] = o != 0 ? code[o] : keep(i, as_double(x[i]));
        }
      }
    }
  }
}

template <class Keep>
void recode_column(const RecodePlan& plan, const LabelledColumn& data, Keep keep, SEXP result) {
  const NumericColumn& stored = data.values();
  if (stored.is_double()) {
    recode_elements(plan, stored.double_data, keep, result, data.size());
  } else {
    recode_elements(plan, stored.int_data, keep, result, data.size());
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

  const RecodePlan plan(rule_list, column, kind, fallback_value, n);
  cpp11::sexp result = cpp11::safe[Rf_allocVector](result_kind, n);
  if (kind == RecodePlan::Fallback::per_element) {
    recode_column(plan, column, TakeFallback{*fallback_column}, result);
  } else {
    recode_column(plan, column, KeepOwn{}, result);
  }
  return result;
}
