# What each statistic is in base R for the values r of one row (with na_rm,
# its values that are not missing).  min() and max() of no values are NA,
# not an infinity with a warning.
base_row <- list(
  sum = sum,
  mean = mean,
  min = function(r) if (length(r)) min(r) else NA_real_,
  max = function(r) if (length(r)) max(r) else NA_real_,
  var = function(r) if (length(r) > 1) var(r) else NA_real_,
  sd = function(r) if (length(r) > 1) sd(r) else NA_real_,
  median = median,
  n_distinct = function(r) length(unique(r))
)
