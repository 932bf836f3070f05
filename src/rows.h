// Row kernels: one statistic per row across a set of numeric columns.
#pragma once

#include <cpp11.hpp>

#include <vector>

#include "columns.h"

// The columns of one row kernel call, in list order, with their common length.
struct RowColumnSet {
  std::vector<NumericColumn> views;
  R_xlen_t row_count = 0;

  R_xlen_t column_count() const { return static_cast<R_xlen_t>(views.size()); }
};

RowColumnSet row_columns(const cpp11::list& columns);

// Walks the rows in blocks small enough that one block of every column stays
// in cache while a kernel works across the columns of each row.  A double
// column is read in place; an integer or logical column is widened into a
// scratch block first, so kernels see every column as plain doubles.  The
// block size was tuned with bench/rows.R.
class RowBlocks {
 public:
  static constexpr R_xlen_t block_rows = 256;

  explicit RowBlocks(const RowColumnSet& set);

  // Pointers to rows [begin, begin + len) of each column, len <= block_rows;
  // valid until the next call.
  const double* const* load(R_xlen_t begin, R_xlen_t len);

  // Hints rows [begin, begin + len) of the double columns into the cache,
  // so that the next block streams in while a kernel works on this one.
  void prefetch(R_xlen_t begin, R_xlen_t len) const;

 private:
  const RowColumnSet& set_;
  std::vector<const double*> rows_;
  std::vector<double> widened_;
};
