// Tabulation kernels: dense integer category ranges, identities for
// character categories, and one-pass dense counting of cross tables.
//
// NULL is an ordinary answer of all three: it tells the caller that the
// dense method does not apply to the data (too many slots, categories or
// cells, or strings without a defined translation), never that the call
// failed.
#pragma once

#include <cpp11.hpp>

#include "brisvane_types.h"

// c(lowest value, span, missing flag) of an integer or logical variable, or
// NULL when the dense slots would outnumber its values.
SEXP tab_integer_range(SEXP x);

// list(identity of each element, first row of each identity): identities
// follow first occurrence; NULL beyond min(max_levels, 4096) categories or
// for more than INT_MAX strings.
SEXP tab_character_id(cpp11::strings x, int_scalar max_levels);

// list(first row of each occurring cell, its count or weight total), cells
// in increasing cell number; NULL when the table has more cells than rows.
SEXP tab_count_dense(SEXP x, cpp11::integers x_range, SEXP y, cpp11::integers y_range,
                     cpp11::integers y_order, SEXP weights, bool x_major);

// The pairs of x and y categories numbered 1 .. u * l as tab_count_dense
// numbers the cells of the table with x_major (x slot slowest); NULL when
// there are more pairs than rows.
SEXP tab_pair_slots(SEXP x, cpp11::integers x_range, SEXP y, cpp11::integers y_range);
