// Recoding of numeric values by ordered rules, honouring the declared
// missing values of SPSS-style labelled vectors.
#pragma once

#include <cpp11.hpp>

#include <functional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "columns.h"
#include "numeric.h"

// A read-only view of an integer, double or logical vector that applies the
// declared missing values of class `haven_labelled_spss`: its `na_values`
// and its `na_range` (closed at both ends) read as NA_real_.  A vector of
// any other class has no declared missing values, whatever attributes it
// carries.  The vector must outlive the view.
class LabelledColumn {
 public:
  // Raises "Recode data must be integer or double vectors." for any other
  // type, NULL included, and likewise for a declared-missing attribute of
  // another type.
  explicit LabelledColumn(SEXP x);

  R_xlen_t size() const { return size_; }

  // Element i as stored: integer and logical NA become NA_real_.
  double stored(R_xlen_t i) const { return values_.value(i); }

  // A stored value with the declared missing values applied; NaN and NA
  // pass through unchanged.
  double declared(double v) const {
    if (is_missing(v)) return v;
    // A range with an NA bound matches nothing: the comparisons fail.
    if (has_na_range_ && na_low_ <= v && v <= na_high_) return NA_REAL;
    for (double m : na_values_) {
      if (v == m) return NA_REAL;
    }
    return v;
  }

  double operator[](R_xlen_t i) const { return declared(stored(i)); }

  const NumericColumn& values() const { return values_; }

  // Every number that bounds a declared-missing set: the declared values and
  // the range's bounds.
  template <class Visit>
  void visit_bounds(Visit visit) const {
    for (double m : na_values_) visit(m);
    if (has_na_range_) {
      visit(na_low_);
      visit(na_high_);
    }
  }

 private:
  NumericColumn values_;
  R_xlen_t size_;
  std::vector<double> na_values_;
  bool has_na_range_ = false;
  double na_low_ = NA_REAL;
  double na_high_ = NA_REAL;
};

// +0 and -0 are equal keys, so they must hash alike; the standard library
// leaves that to the implementation.
struct SignlessZeroHash {
  size_t operator()(double v) const { return std::hash<double>()(v == 0 ? 0.0 : v); }
};

// One validated rule: which values it selects and the code they become.
struct RecodeRule {
  bool matches_missing = false;
  bool has_single = false;
  double single_value = NA_REAL;
  // The values of a rule that lists two or more; NaN is never stored, as it
  // equals nothing (and would break the set's notion of equal keys).
  std::unordered_set<double, SignlessZeroHash> value_set;
  std::vector<std::pair<double, double>> ranges;  // closed, (lower, upper)
  double code = NA_REAL;

  // Whether the rule selects w, a value already read with the data's
  // declared missing values applied.  Equality is numeric (-0 matches 0);
  // NaN as a value or a bound matches nothing.
  bool matches(double w) const {
    if (is_missing(w)) return matches_missing;
    if (has_single && w == single_value) return true;
    if (!value_set.empty() && value_set.count(w) != 0) return true;
    for (const auto& range : ranges) {
      if (range.first <= w && w <= range.second) return true;
    }
    return false;
  }

  // Every number that bounds the rule's selection: its single value, the
  // members of its set and the bounds of its ranges.
  template <class Visit>
  void visit_bounds(Visit visit) const {
    if (has_single) visit(single_value);
    for (double v : value_set) visit(v);
    for (const auto& range : ranges) {
      visit(range.first);
      visit(range.second);
    }
  }
};

// Reads one element of a rule list, which the caller has checked is a list:
// list(select = list(values =, lower =, upper =, missing =), code =).
RecodeRule read_recode_rule(SEXP rule);
