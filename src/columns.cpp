#include "columns.h"

NumericColumn::NumericColumn(SEXP x) {
  switch (TYPEOF(x)) {
    case INTSXP:  // factors too: their codes are the values
      int_data = read_only_ints(x);
      break;
    case REALSXP:
      double_data = read_only_doubles(x);
      break;
    case LGLSXP:
      // A logical vector shares the integer layout: FALSE 0, TRUE 1, NA the
      // integer NA code.
      int_data = read_only_logicals(x);
      break;
    default:
      cpp11::stop("Numeric kernels require logical, integer or double vectors.");
  }
}
