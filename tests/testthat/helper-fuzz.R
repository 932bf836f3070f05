# Seeded random calls of every registered routine and every exported
# function, shared by the short run in test-fuzz.R, the long run of
# tools/fuzz.R and the garbage-collection torture of tools/gctorture.R.
#
# A call passes when it returns a value of its documented kind or raises a
# documented error (a verb's "brisvane_error", or a kernel's plain error with
# a listed message); it fails when it warns, raises any other error or
# returns something else.  (A crash or a hang ends the
# process: tools/fuzz.R runs each target in a child process to catch those.)

# ---------------------------------------------------------------------------
# What is called

# Every routine of the native layer: its arguments (name:kind, in order) and
# the kind of its result.  Kinds: list, doubles, integers, strings, logicals
# (vectors of exactly that type), bool, int, double (scalars), SEXP (anything);
# "(none)" for a routine without arguments.
# This is the one table of the routines: test-entry.R checks that it lists
# exactly the registered routines, with their argument counts.
fuzz_routines <- utils::read.table(header = TRUE, stringsAsFactors = FALSE, text = "
routine                     result   args
dense_key_bound             integers key:SEXP
first_invalid_weight        doubles  weights:doubles
group_cumsum_dbl            doubles  values:doubles,locations:list
group_max_dbl               doubles  values:doubles,sizes:integers
group_mean_dbl              doubles  values:doubles,locations:list
group_min_dbl               doubles  values:doubles,sizes:integers
group_sum_dbl               doubles  values:doubles,locations:list
group_summary_dbl           list     values:SEXP,locations:list,stats:strings,probs:doubles,prob_index:integers,rank_to_nearest:bool
group_unique_id             integers ids:integers,locations:list
group_var_dbl               doubles  values:doubles,sizes:integers
group_weighted_quantile_dbl doubles  values:doubles,weights:doubles,sizes:integers,probs:doubles
group_weighted_summary_dbl  list     values:SEXP,weights:doubles,locations:list,rescale_weights:bool,keep_zero_weights:bool,stats:strings,probs:doubles,prob_index:integers
grouped_correlations        list     columns:list,weights:SEXP,weighted_n:bool,method:strings,order:SEXP,sizes:integers
grouping_codes              list     keys:list,sorted:bool
grouping_codes_of_rows      built    locations:list,n:int
grouping_key_values         built    x:SEXP,first:integers
grouping_locations          list     codes:integers,sizes:integers
grouping_row_order          integers codes:integers,sizes:integers
panel_lag_index             built    periods:doubles,order:SEXP,lag:double
panel_lag_rows              built    periods:doubles,codes:integers,k:int,lag:double
panel_lag_rounding          integers periods:doubles,codes:integers,k:int,lag:double,rows:integers
panel_lag_values            built    values:SEXP,rows:integers
panel_roll_order            built    periods:doubles,codes:integers,k:int
panel_roll_stats            list     values:SEXP,periods:doubles,rows:integers,sizes:integers,window:double,stats:strings,na_rm:bool
partition_fold_summary      list     row_order:SEXP,start:SEXP,sizes:SEXP,parts:list,weighted:bool
partition_fold_sums         list     row_order:SEXP,start:SEXP,sizes:SEXP,parts:list,na_rule:bool
pwcorr_pearson              list     columns:list,weights:SEXP,weighted_n:bool
pwcorr_spearman             list     columns:list
recode_apply                built    data:SEXP,rules:list,fallback:SEXP,result_type:SEXP
row_max_dbl                 doubles  columns:list
row_mean_dbl                doubles  columns:list,na_rm:bool
row_median_dbl              doubles  columns:list,na_rm:bool
row_min_dbl                 doubles  columns:list
row_distinct_as_r           integers columns:list,na_rm:bool
row_na_count                integers columns:list,mask:logicals
row_sd_dbl                  doubles  columns:list,na_rm:bool
row_stat_as_r               doubles  columns:list,stat:strings,na_rm:bool
row_sum_dbl                 doubles  columns:list,na_rm:bool
row_unique_dbl              integers columns:list
row_var_dbl                 doubles  columns:list,na_rm:bool
spearman_exact_p            doubles  x_ranks:doubles,y_ranks:doubles
spearman_untied_p           doubles  r:doubles,n:int
stream_cumsum_dbl           doubles  values:doubles,codes:integers,k:int,na_rm:bool
stream_distinct             integers ids:integers,codes:integers,k:int,missing_from:int
stream_max_dbl              doubles  values:doubles,codes:integers,k:int,na_rm:bool
stream_mean_dbl             doubles  values:doubles,codes:integers,k:int,na_rm:bool
stream_min_dbl              doubles  values:doubles,codes:integers,k:int,na_rm:bool
stream_n_distinct           integers x:SEXP,codes:integers,k:int,na_rm:bool
stream_sum_dbl              doubles  values:doubles,codes:integers,k:int,na_rm:bool
stream_summary_dbl          list     values:doubles,weights:SEXP,codes:integers,k:int,na_rm:bool,count_rows:bool,stats:strings,probs:doubles,prob_index:integers,rank_to_nearest:bool,observations:bool
stream_var_dbl              doubles  values:doubles,codes:integers,k:int,na_rm:bool
stream_weighted_mean_dbl    doubles  values:doubles,weights:doubles,codes:integers,k:int,na_rm:bool
stream_weighted_sum_dbl     doubles  values:doubles,weights:doubles,codes:integers,k:int,na_rm:bool
survey_domain_variance      list     values:SEXP,weights:SEXP,codes:integers,k:int,means:doubles,strata:SEXP,psu:SEXP,n_psu:int,stratum_scale:doubles,lonely:int,na_rm:bool
tab_character_id            built    x:strings,max_levels:int
tab_count_dense             built    x:SEXP,x_range:integers,y:SEXP,y_range:integers,y_order:integers,weights:SEXP,x_major:bool
tab_integer_range           built    x:SEXP
tab_pair_slots              built    x:SEXP,x_range:integers,y:SEXP,y_range:integers
threads_count               integers (none)
")

fuzz_routine_args <- function(routine) {
  args <- fuzz_routines$args[fuzz_routines$routine == routine]
  if (args == "(none)") return(stats::setNames(character(0), character(0)))
  kinds <- strsplit(strsplit(args, ",")[[1]], ":")
  stats::setNames(vapply(kinds, `[`, "", 2), vapply(kinds, `[`, "", 1))
}

# ---------------------------------------------------------------------------
# What an error may say

# The messages that the kernels and the entry layer document.
fuzz_messages <- c(
  # conversions of scalar arguments
  "Expected single logical value", "Expected single integer value",
  "Expected single double value", "C++ error (unknown cause)",
  # columns, rows and groups
  "Numeric kernels require logical, integer or double vectors.",
  "Select at least one column.", "Row kernels require equal-length columns.",
  "Unsupported column type for counting missing values.", "Each column needs a mask flag.",
  "Unknown row statistic.",
  "Group locations must be integer vectors.", "Group locations must index the input.",
  "Group sizes must be nonnegative.", "Group sizes must add up to the number of values.",
  # grouping codes
  "Group keys must be given.", "Group keys must have one length.",
  "Group keys must have at most 2147483647 rows.",
  "Group keys must be integer, logical, double or character vectors.",
  "Group codes must lie between 1 and the number of groups.",
  "Group sizes must count the group codes.", "First rows must index the keys.",
  # tabulation
  "Integer categories required.", "Invalid integer category range.",
  "Invalid category order.", "Invalid category identity.",
  "Category identities must have equal lengths.", "Weights must match category identities.",
  # summaries
  "Invalid percentile index.", "Invalid percentile probability.",
  "Statistic indices must match.", "Numeric values must match weights.",
  "Weights must match the values.", "Weights must be finite and nonnegative.",
  "subscript out of bounds",
  # correlation, panel, recoding
  "Correlation columns must have equal length.",
  "Weights must be a double vector with one value per row.",
  "The correlation method must be \"pearson\", \"spearman\" or \"kendall\".",
  "Weights are taken by Pearson correlations only.",
  "The row order must be NULL or one row number per row.",
  "Group sizes must be counts of rows that add up to the number of rows.",
  "`order` must be an integer permutation of the periods.", "Lag rows must index the values.",
  "Unknown rolling statistic.", "Window periods must match the rows.",
  "The window must be a whole number of periods from 1 up.", "Window rows must order the values.",
  "Exact p-values need two rank vectors of one length, at most 9.",
  "Ranks must be multiples of 1/2 from 1 to the number of rows.",
  "Untied p-values need at least two rows.", "Correlations must lie between -1 and 1.",
  "Recode data must be integer or double vectors.", "Recode codes need at least one value.",
  "Recode fallback must have length 1 or the length of the data.",
  "Recode ranges need an upper bound for every lower bound.",
  # streaming passes over group codes
  "Group codes must match the values.", "The number of groups must be nonnegative.",
  "Group codes must be whole numbers from 1 to the number of groups.",
  # design-based variances
  "Group means must match the groups.", "Strata need one factor each.",
  "Stratum factors must lie between 0 and 1.", "Unknown lonely-PSU rule.",
  "PSUs must be at most as many as the rows.",
  # folds of groups spread over partitions
  "Spread groups must index the row order.", "Partition statistics must have one length.",
  "Partition statistics must include what the fold needs."
)

# Messages given as regular expressions: cpp11's type error names the
# expected and the actual R type.
fuzz_message_patterns <- c(
  "^Invalid input type, expected '[a-z]+' actual '[A-Za-z]+'$",
  # R's own error, passed through unchanged: statistic names in the "bytes"
  # encoding cannot be read as UTF-8.  (An allocation failure stays
  # undocumented: small arguments must never ask for huge memory.)
  "^translating strings with \"bytes\" encoding is not allowed$"
)

fuzz_documented <- function(message) {
  message %in% fuzz_messages ||
    any(vapply(fuzz_message_patterns, grepl, TRUE, x = message, perl = TRUE))
}

# The verbs refuse with conditions of class "brisvane_error" (see ?brisvane),
# documented by their class whatever the message; a kernel raises a plain
# error with a message listed above.
fuzz_documented_error <- function(err) {
  inherits(err, "brisvane_error") || fuzz_documented(conditionMessage(err))
}

# ---------------------------------------------------------------------------
# Values

fuzz_int_max <- .Machine$integer.max

# Values next to the edges: missing values, infinities, signed zeros, the
# largest doubles, and the neighbours of 2^31.
fuzz_special_doubles <- c(
  NA, NaN, Inf, -Inf, 0, -0, 1, -1, 0.5, 1e308, -1e308, .Machine$double.xmax,
  5e-324, 2^31 - 1, 2^31, 2^31 + 1, -2^31, -2^31 + 1, -2^31 - 1, 2^53, 2^63
)
fuzz_special_ints <- c(NA, 0L, 1L, -1L, 2L, fuzz_int_max, -fuzz_int_max, fuzz_int_max - 1L)

fuzz_pick <- function(x, size = 1) x[sample.int(length(x), size, replace = TRUE)]
fuzz_coin <- function(p = 0.5) stats::runif(1) < p

# Lengths are mostly small, sometimes zero, sometimes beyond the interrupt
# cadence of the polling kernels (65536 rows, 256 groups).
fuzz_length <- function() {
  fuzz_pick(c(0, 1, 1, 2, 3, 3, 4, 5, 7, 10, 10, 20, 50, 100, 300, 1000, 70000),
            1)
}

fuzz_doubles <- function(n) {
  switch(fuzz_pick(c("normal", "whole", "special", "mixed", "mixed")),
    normal = stats::rnorm(n),
    whole = as.double(sample.int(5, n, replace = TRUE)),
    special = fuzz_pick(fuzz_special_doubles, n),
    mixed = {
      x <- stats::rnorm(n, sd = 10)
      hit <- stats::runif(n) < 0.2
      x[hit] <- fuzz_pick(fuzz_special_doubles, sum(hit))
      x
    }
  )
}

fuzz_ints <- function(n, high = 5L) {
  x <- sample.int(high, n, replace = TRUE)
  if (fuzz_coin(0.4)) {
    hit <- stats::runif(n) < 0.2
    x[hit] <- fuzz_pick(fuzz_special_ints, sum(hit))
  }
  x
}

fuzz_logicals <- function(n) fuzz_pick(c(TRUE, FALSE, NA), n)

fuzz_many_strings <- sprintf("v%d", seq_len(5000))  # beyond the 4096 categories

fuzz_strings <- function(n) {
  pool <- c("a", "b", "c", "", NA, "caf\u00e9", iconv("caf\u00e9", "UTF-8", "latin1"),
            "%s%d", "long text with spaces")
  if (fuzz_coin(0.1)) {
    raw_text <- "caf\xe9"
    Encoding(raw_text) <- "bytes"
    pool <- c(pool, raw_text)
  }
  if (fuzz_coin(0.2)) pool <- c(pool, fuzz_many_strings)
  fuzz_pick(pool, n)
}

# Anything at all: every R type and shape, with or without attributes.
fuzz_any <- function(n = fuzz_length()) {
  x <- switch(fuzz_pick(c("NULL", "logical", "integer", "double", "character", "complex",
                          "raw", "list", "nested", "factor", "data.frame", "matrix",
                          "function", "environment", "compact", "deferred", "scalar")),
    `NULL` = NULL,
    logical = fuzz_logicals(n),
    integer = fuzz_ints(n),
    double = fuzz_doubles(n),
    character = fuzz_strings(n),
    complex = complex(real = fuzz_doubles(n), imaginary = 1),
    raw = as.raw(sample.int(255, n, replace = TRUE)),
    list = lapply(seq_len(min(n, 5)), function(i) fuzz_any(fuzz_pick(c(0, 1, 3)))),
    nested = list(list(fuzz_ints(n)), list(list(fuzz_doubles(n)))),
    factor = factor(fuzz_pick(c("x", "y", NA), n)),
    data.frame = data.frame(a = fuzz_doubles(n), b = fuzz_ints(n)),
    matrix = matrix(fuzz_doubles(2 * n), ncol = 2),
    `function` = function(x) x,
    environment = new.env(),
    compact = seq_len(n),
    deferred = as.character(seq_len(n)),
    scalar = fuzz_pick(list(NA, NA_integer_, NA_real_, NaN, TRUE, 0L, 3, 3.5, -1, 2^31,
                            Inf, "a", 1i), 1)[[1]]
  )
  fuzz_decorate(x)
}

# Attributes that kernels must ignore (or refuse, where they decide a type).
fuzz_decorate <- function(x) {
  if (is.null(x) || is.function(x) || is.environment(x) || !fuzz_coin(0.2)) return(x)
  switch(fuzz_pick(c("names", "class", "dim", "labelled")),
    names = {
      names(x) <- rep("n", length(x))
      x
    },
    class = structure(x, class = "fuzz_class"),
    dim = if (length(x) > 0) structure(x, dim = c(length(x), 1L)) else x,
    labelled = structure(x, class = c("haven_labelled_spss", "haven_labelled"),
                         na_values = fuzz_pick(c(1, 2, NA), 2), na_range = c(-1, 0))
  )
}

# ---------------------------------------------------------------------------
# Arguments by name: a value that fits the call's other arguments, or (when
# `bad`) one that breaks one rule of its argument.  `ctx` holds the call's row
# count n and the arguments made so far.

fuzz_column <- function(n, bad = FALSE) {
  if (bad) {
    return(switch(fuzz_pick(c("length", "character", "complex", "list", "NULL")),
      length = fuzz_doubles(n + 1),
      character = fuzz_strings(n),
      complex = complex(real = fuzz_doubles(n)),
      list = as.list(fuzz_doubles(n)),
      `NULL` = NULL
    ))
  }
  fuzz_decorate(switch(fuzz_pick(c("double", "double", "integer", "logical", "factor")),
    double = fuzz_doubles(n),
    integer = fuzz_ints(n),
    logical = fuzz_logicals(n),
    factor = factor(fuzz_pick(c("p", "q", NA), n))
  ))
}

fuzz_columns <- function(ctx, bad) {
  n <- ctx$n
  k <- fuzz_pick(c(1, 1, 2, 3, 4, 0))
  cols <- lapply(seq_len(k), function(i) fuzz_column(n))
  if (bad && k > 0) cols[sample.int(k, 1)] <- list(fuzz_column(n, bad = TRUE))
  if (identical(ctx$routine, "row_na_count") && k > 0 && fuzz_coin(0.3)) {
    cols[[sample.int(k, 1)]] <- fuzz_strings(n)
  }
  names(cols) <- if (k > 0) paste0("c", seq_len(k))
  if (fuzz_coin(0.3) && k > 0 && !bad) {
    cols <- structure(cols, class = "data.frame", row.names = .set_row_names(n))
  }
  cols
}

fuzz_locations <- function(ctx, bad) {
  n <- ctx$n
  k <- fuzz_pick(c(0, 1, 2, 3, 5, 20, if (n > 0) 300))
  groups <- lapply(seq_len(k), function(g) {
    m <- if (n == 0) 0 else fuzz_pick(c(0, 1, 2, 3, 5, min(n, 50)))
    sample.int(max(n, 1), m, replace = m > n || fuzz_coin(0.3))
  })
  if (n > 0 && fuzz_coin(0.3)) groups <- unname(split(seq_len(n), sample.int(3, n, TRUE)))
  if (bad) {
    if (length(groups) == 0) groups <- list(integer(0))
    g <- sample.int(length(groups), 1)
    groups[g] <- list(switch(fuzz_pick(c("position", "position", "double", "NULL", "list", "character")),
      position = c(groups[[g]], fuzz_pick(c(0L, -1L, NA, n + 1L, fuzz_int_max, -fuzz_int_max))),
      double = as.double(groups[[g]]),
      `NULL` = NULL,
      list = list(groups[[g]]),
      character = as.character(groups[[g]])
    ))
  }
  groups
}

# Dense group codes 1..k, one per row; broken: a code out of range or NA,
# or one code too many.
fuzz_codes <- function(ctx, bad) {
  ctx$k <- fuzz_pick(c(1L, 2L, 3L, 20L))
  codes <- sample.int(ctx$k, ctx$n, replace = TRUE)
  if (bad) {
    if (ctx$n > 0 && fuzz_coin()) codes[sample.int(ctx$n, 1)] <- fuzz_pick(c(0L, NA_integer_, ctx$k + 1L))
    else codes <- c(codes, 1L)
  }
  codes
}

fuzz_sizes <- function(ctx, bad) {
  if (!is.null(ctx$spread_sizes)) return(fuzz_spread_sizes(ctx, bad))
  n <- length(ctx$args$values)
  k <- fuzz_pick(c(1, 2, 3, 5, 20))
  sizes <- if (n == 0) integer(k) else tabulate(sample.int(k, n, replace = TRUE), k)
  if (bad) {
    j <- sample.int(k, 1)
    sizes[j] <- switch(fuzz_pick(c("negative", "NA", "plus", "minus", "huge")),
      negative = -1L, `NA` = NA_integer_, plus = sizes[j] + 1L,
      minus = sizes[j] - 1L, huge = fuzz_int_max
    )
    if (fuzz_coin(0.3)) sizes <- c(sizes, fuzz_int_max, fuzz_int_max)
  }
  sizes
}

# The spread groups of a stack of per-partition statistics (the folds of
# partitions): the stack's row order, each group's start in it and its
# number of rows; broken: a row, start or size outside the order.
fuzz_row_order <- function(ctx, bad) {
  order <- sample.int(ctx$n)
  if (bad) order <- c(order, fuzz_pick(c(0L, -1L, NA, ctx$n + 1L)))
  order
}

fuzz_spread_start <- function(ctx, bad) {
  m <- length(ctx$args$row_order)
  start <- if (m > 0) sort(unique(c(1L, sample.int(m, min(m, 20L))))) else integer(0)
  ctx$spread_sizes <- diff(c(start, m + 1L))
  if (bad) start[1L + length(start) %/% 2L] <- fuzz_pick(c(0L, NA, m + 1L))
  start
}

fuzz_spread_sizes <- function(ctx, bad) {
  sizes <- ctx$spread_sizes
  if (bad) sizes <- c(sizes, fuzz_pick(c(0L, -1L, NA, fuzz_int_max)))
  sizes
}

# Statistics of the stack's rows by name, counts among them.
fuzz_partition_stats <- function(ctx, bad) {
  n <- ctx$n
  kinds <- c("n", "mean", "sd", "sum", "min", "max", "total", "rows", "spread")
  names <- unique(c(if (fuzz_coin(0.8)) "n", fuzz_pick(kinds, fuzz_pick(c(1, 2, 4, 9)))))
  parts <- lapply(names, function(name) {
    if (name %in% c("n", "rows")) fuzz_ints(n, high = 30L) else fuzz_doubles(n)
  })
  names(parts) <- names
  if (bad) parts[[sample.int(length(parts), 1)]] <- fuzz_column(n, bad = TRUE)
  parts
}

fuzz_probs <- function(ctx, bad) {
  p <- stats::runif(fuzz_pick(c(0, 1, 2, 3)))
  p[stats::runif(length(p)) < 0.3] <- fuzz_pick(c(0, 1, 0.5, 0.25, 0.75), 1)
  if (bad) p <- c(p, fuzz_pick(c(NA, NaN, -0.1, 1.1, Inf, -Inf)))
  p
}

fuzz_stats <- function(ctx, bad) {
  vocabulary <- c("mean", "sd", "se", "min", "max", "sum", "median", "mad", "iqr", "skew",
                  "kurtosis", "n", "p50", "Mean", NA, "")
  fuzz_pick(vocabulary, fuzz_pick(c(0, 1, 2, 3, 6)))
}

fuzz_prob_index <- function(ctx, bad) {
  s <- length(ctx$args$stats)
  m <- length(ctx$args$probs)
  index <- if (m == 0) integer(s) else sample(c(0L, seq_len(m)), s, replace = TRUE)
  if (bad) {
    if (s > 0 && fuzz_coin()) {
      index[sample.int(s, 1)] <- fuzz_pick(c(-1L, NA, m + 1L, fuzz_int_max))
    } else {
      index <- c(index, 0L)
    }
  }
  index
}

fuzz_weights <- function(ctx, bad) {
  n <- ctx$n
  if (ctx$kind == "SEXP" && fuzz_coin(0.3)) return(NULL)
  w <- switch(fuzz_pick(c("unit", "random", "whole", "zeros", "special")),
    unit = rep(1, n),
    random = stats::runif(n),
    whole = as.double(sample(0:3, n, replace = TRUE)),
    zeros = numeric(n),
    special = fuzz_doubles(n)
  )
  if (bad) {
    w <- switch(fuzz_pick(c("length", "negative", "NA", "Inf", "integer")),
      length = c(w, 1),
      negative = replace(w, 1, -1),
      `NA` = replace(w, 1, NA),
      `Inf` = replace(w, 1, Inf),
      integer = as.integer(w)
    )
  }
  w
}

fuzz_bool <- function(ctx, bad) {
  if (bad) return(fuzz_pick(list(c(TRUE, FALSE), 1L, "TRUE", logical(0), NULL), 1)[[1]])
  fuzz_pick(c(TRUE, FALSE, NA))
}

fuzz_categories <- function(ctx, bad) {
  n <- ctx$n
  if (bad) return(fuzz_pick(list(fuzz_doubles(n), fuzz_strings(n), NULL, factor(letters[seq_len(n) %% 3 + 1])), 1)[[1]])
  if (fuzz_coin(0.2)) return(fuzz_logicals(n))
  low <- fuzz_pick(c(1L, -3L, 0L, fuzz_int_max - 4L, -fuzz_int_max))
  x <- low + sample.int(fuzz_pick(c(1L, 2L, 3L, 5L)), n, replace = TRUE) - 1L
  if (fuzz_coin(0.3)) x[stats::runif(n) < 0.2] <- NA
  x
}

# The range that tab_integer_range would give, or one broken on purpose.
fuzz_category_range <- function(values, bad) {
  present <- if (is.integer(values) && !is.factor(values)) values[!is.na(values)]
  range <- if (!is.integer(values) || is.factor(values)) {
    c(0L, 2L, 1L)
  } else if (length(present)) {
    c(min(present), as.integer(min(as.double(max(present)) - min(present) + 1, fuzz_int_max)),
      as.integer(anyNA(values)))
  } else {
    c(0L, 0L, as.integer(anyNA(values)))
  }
  if (bad) {
    j <- sample.int(3, 1)
    range[j] <- fuzz_pick(c(NA, -1L, 2L, fuzz_int_max, -fuzz_int_max, range[j] + 1L))
    if (fuzz_coin(0.2)) range <- range[-3]
  }
  as.integer(range)
}

fuzz_y_order <- function(ctx, bad) {
  y_range <- ctx$args$y_range
  l <- if (length(y_range) == 3 && !anyNA(y_range)) as.double(y_range[2]) + y_range[3] else 3
  l <- min(l, 1e4)
  order <- if (length(y_range) == 0) sample.int(max(l, 1), l) - 1L else integer(0)
  if (bad) order <- c(order, fuzz_pick(c(-1L, NA, as.integer(l), fuzz_int_max)))
  order
}

fuzz_periods <- function(ctx, bad) {
  n <- ctx$n
  p <- switch(fuzz_pick(c("sorted", "gaps", "shuffled", "special")),
    sorted = as.double(seq_len(n)),
    gaps = cumsum(sample(1:3, n, replace = TRUE)) + 0,
    shuffled = sample(as.double(seq_len(n))),
    special = fuzz_doubles(n)
  )
  if (bad && n > 0) p[sample.int(n, 1)] <- fuzz_pick(c(NA, NaN, p[1]))
  p
}

fuzz_panel_order <- function(ctx, bad) {
  n <- length(ctx$args$periods)
  if (!bad) return(if (fuzz_coin()) NULL else order(ctx$args$periods))
  fuzz_pick(list(as.double(seq_len(n)), c(seq_len(n), 1L), replace(seq_len(n), 1, 0L),
                 replace(seq_len(n), 1, NA), rev(seq_len(n))), 1)[[1]]
}

fuzz_recode_data <- function(ctx, bad) {
  x <- fuzz_column(ctx$n, bad)
  if (!bad && fuzz_coin(0.3)) {
    x <- structure(as.double(x), class = c("haven_labelled_spss", "haven_labelled", "vctrs_vctr", "double"),
                   na_values = fuzz_pick(c(9, 99, NA), fuzz_pick(c(0, 1, 2))),
                   na_range = if (fuzz_coin()) fuzz_pick(list(c(90, 99), c(NA, 1), c(5, 1), 1), 1)[[1]])
  }
  x
}

fuzz_rule <- function(bad) {
  m <- fuzz_pick(c(0, 1, 2, 5))
  lower <- stats::rnorm(fuzz_pick(c(0, 1, 2)))
  select <- list(values = fuzz_pick(c(fuzz_special_doubles, 1:5), m),
                 lower = lower, upper = lower + stats::runif(length(lower)) * 3,
                 missing = fuzz_pick(c(TRUE, FALSE, NA)))
  rule <- list(select = select, code = fuzz_pick(list(1, 2L, NA, TRUE, -9, 2^31), 1)[[1]])
  if (bad) {
    part <- fuzz_pick(c("values", "lower", "upper", "missing", "code", "select", "rule"))
    broken <- fuzz_any()
    if (part == "rule") return(broken)
    if (part == "code") rule["code"] <- list(broken)
    else if (part == "select") rule["select"] <- list(broken)
    else rule$select[part] <- list(broken)
  }
  rule
}

fuzz_rules <- function(ctx, bad) {
  k <- fuzz_pick(c(0, 1, 2, 3))
  rules <- lapply(seq_len(k), function(i) fuzz_rule(FALSE))
  if (bad) rules[[k + 1]] <- fuzz_rule(TRUE)
  rules
}

fuzz_fallback <- function(ctx, bad) {
  if (bad) return(fuzz_pick(list("a", list(1), fuzz_doubles(ctx$n + 2)), 1)[[1]])
  fuzz_pick(list(NULL, 0, NA_integer_, fuzz_column(ctx$n)), 1)[[1]]
}

# Generators by argument name; an argument whose name has none gets anything.
fuzz_generators <- list(
  columns = fuzz_columns,
  values = function(ctx, bad) {
    if (ctx$kind == "SEXP" && fuzz_coin(0.3)) {
      return(fuzz_pick(list(NULL, fuzz_ints(ctx$n), fuzz_logicals(ctx$n)), 1)[[1]])
    }
    if (bad) return(fuzz_any(ctx$n))
    fuzz_doubles(ctx$n)
  },
  locations = fuzz_locations,
  sizes = fuzz_sizes,
  row_order = fuzz_row_order,
  start = fuzz_spread_start,
  parts = fuzz_partition_stats,
  ids = function(ctx, bad) fuzz_ints(ctx$n, high = fuzz_pick(c(1L, 3L, 1000L))),
  codes = fuzz_codes,
  # the number of groups: small, since every group gets its own accumulators
  k = function(ctx, bad) {
    if (bad) return(fuzz_pick(list(-1L, NA_integer_, 0L, 1.5, "3", c(2L, 3L)), 1)[[1]])
    ctx$k
  },
  missing_from = function(ctx, bad) {
    if (bad) return(fuzz_pick(list(-1L, NA_integer_, 1.5, NULL), 1)[[1]])
    fuzz_pick(c(0L, 1L, 2L, 3L))
  },
  stats = fuzz_stats,
  probs = fuzz_probs,
  prob_index = fuzz_prob_index,
  weights = fuzz_weights,
  na_rm = fuzz_bool, rank_to_nearest = fuzz_bool, rescale_weights = fuzz_bool,
  keep_zero_weights = fuzz_bool, weighted_n = fuzz_bool, x_major = fuzz_bool,
  weighted = fuzz_bool, na_rule = fuzz_bool,
  mask = function(ctx, bad) {
    k <- length(ctx$args$columns)
    mask <- fuzz_logicals(k)
    if (bad) mask <- c(mask, TRUE)
    # a set flag takes a logical column as the row's indicator
    mask
  },
  x = function(ctx, bad) {
    if (ctx$kind == "strings") return(if (bad) fuzz_any() else fuzz_strings(ctx$n))
    fuzz_categories(ctx, bad)
  },
  y = function(ctx, bad) {
    if (fuzz_coin(0.5) && !bad) {
      # identities 1..l, counted against an order of l slots
      return(sample.int(3L, ctx$n, replace = TRUE))
    }
    fuzz_categories(ctx, bad)
  },
  x_range = function(ctx, bad) fuzz_category_range(ctx$args$x, bad),
  y_range = function(ctx, bad) {
    y <- ctx$args$y
    if (is.integer(y) && length(y) && !anyNA(y) && all(y >= 1L & y <= 3L) && fuzz_coin()) {
      return(if (bad) 1L else integer(0))
    }
    fuzz_category_range(y, bad)
  },
  y_order = fuzz_y_order,
  max_levels = function(ctx, bad) {
    if (bad) return(fuzz_pick(list(3.5, TRUE, c(1L, 2L), "3", NULL, factor("a")), 1)[[1]])
    fuzz_pick(list(-1L, 0L, 1L, 2L, 3L, 10L, 4096L, 5000L, NA, fuzz_int_max, 3, NA_real_,
                   2^31, -2^31 - 1, 1e10, Inf, -Inf), 1)[[1]]
  },
  periods = fuzz_periods,
  # rows of the values or NA; broken: a row outside them
  rows = function(ctx, bad) {
    m <- length(ctx$args$values)
    rows <- sample(c(seq_len(m), NA_integer_), ctx$n, replace = TRUE)
    if (bad) rows <- c(rows, fuzz_pick(c(0L, -1L, m + 1L, fuzz_int_max)))
    rows
  },
  order = fuzz_panel_order,
  window = function(ctx, bad) {
    if (bad) return(fuzz_pick(list(0, 2.5, -1, NA, Inf, 2^60, c(1, 2), "3"), 1)[[1]])
    fuzz_pick(c(1, 2, 3, 10), 1)
  },
  lag = function(ctx, bad) {
    if (bad) return(fuzz_pick(list(c(1, 2), "1", TRUE, NULL), 1)[[1]])
    fuzz_pick(list(1, 0, -1, 2, 0.5, NA, NaN, Inf, -Inf, 2^31, 1L, NA_integer_), 1)[[1]]
  },
  data = fuzz_recode_data,
  rules = fuzz_rules,
  fallback = fuzz_fallback,
  result_type = function(ctx, bad) fuzz_pick(list(integer(0), 1L, double(0), NULL, "a"), 1)[[1]],
  # a survey design: PSUs (or each row its own), the stratum of each PSU,
  # one factor per stratum, and a lonely-PSU rule
  means = function(ctx, bad) {
    m <- fuzz_doubles(ctx$k)
    if (bad) c(m, 1) else m
  },
  strata = function(ctx, bad) {
    ctx$units <- if (fuzz_coin()) ctx$n else fuzz_pick(c(1L, 2L, 5L, 30L))
    ctx$strata <- fuzz_pick(c(1L, 2L, 4L))
    if (ctx$strata == 1L && fuzz_coin()) return(NULL)
    h <- sample.int(ctx$strata, ctx$units, replace = TRUE)
    if (bad) h <- c(h, 1L)
    h
  },
  psu = function(ctx, bad) {
    if (identical(ctx$units, ctx$n) && fuzz_coin(0.7)) {
      ctx$units <- ctx$n
      return(NULL)
    }
    codes <- sample.int(max(ctx$units, 1L), ctx$n, replace = TRUE)
    if (bad && ctx$n > 0) codes[1] <- fuzz_pick(c(0L, NA_integer_, ctx$units + 1L))
    codes
  },
  n_psu = function(ctx, bad) if (bad) fuzz_pick(list(-1L, NA_integer_, "3"), 1)[[1]] else ctx$units,
  stratum_scale = function(ctx, bad) {
    f <- fuzz_pick(c(0, 1, 0.5, stats::runif(3)), ctx$strata)
    if (bad) f[1] <- fuzz_pick(c(NA, -0.5, 1.5, Inf))
    f
  },
  lonely = function(ctx, bad) if (bad) fuzz_pick(c(-1L, 3L, NA_integer_)) else fuzz_pick(0:2)
)

# The arguments of one call over n rows.  Mode "valid" keeps every argument
# to its rules; "bad" breaks one rule of one argument; "any" replaces one
# argument by anything; "wild" replaces them all.
fuzz_arguments <- function(routine, kinds, mode, n = fuzz_length()) {
  ctx <- new.env()
  ctx$routine <- routine
  ctx$n <- n
  ctx$args <- list()
  k <- length(kinds)
  target <- if (k > 0) sample.int(k, 1) else 0
  for (j in seq_len(k)) {
    name <- names(kinds)[j]
    ctx$kind <- kinds[[j]]
    generator <- fuzz_generators[[name]]
    value <- if (mode == "wild" || (mode == "any" && j == target) || is.null(generator)) {
      fuzz_any(ctx$n)
    } else {
      # A generator that reads an earlier argument which was replaced by
      # anything may find nothing to fit: then this one is anything too.
      tryCatch(generator(ctx, mode == "bad" && j == target),
               error = function(e) fuzz_any(ctx$n))
    }
    ctx$args[j] <- list(value)
    names(ctx$args)[j] <- name
  }
  ctx$args
}

fuzz_mode <- function() fuzz_pick(c(rep("valid", 4), rep("bad", 3), "any", "any", "wild"))

# ---------------------------------------------------------------------------
# Calls

# Targets: "routine:<name>" calls the registered routine itself;
# "export:<name>" calls the exported function.  A kernel's own R wrapper
# (generated, one .Call) gets the arguments of its routine; any other export
# gets a value by argument name where there is a generator, else anything,
# and leaves arguments with defaults unset half of the time.
fuzz_targets <- function() {
  c(paste0("routine:", fuzz_routines$routine),
    paste0("export:", sort(getNamespaceExports("brisvane"))))
}

fuzz_target_plan <- function(target) {
  ns <- asNamespace("brisvane")
  kind <- sub(":.*", "", target)
  name <- sub("^[^:]*:", "", target)
  if (kind == "routine") {
    symbol <- getDLLRegisteredRoutines("brisvane")$.Call[[paste0("_brisvane_", name)]]
    return(list(name = name, routine = name, result = fuzz_routines$result[fuzz_routines$routine == name],
                kinds = fuzz_routine_args(name),
                fun = function(...) .Call(symbol, ...)))
  }
  fun <- get(name, envir = ns)
  routine <- if (name %in% fuzz_routines$routine) name else NA_character_
  if (!is.na(routine) && identical(names(formals(fun)), names(fuzz_routine_args(routine)))) {
    return(list(name = name, routine = routine, kinds = fuzz_routine_args(routine), fun = fun,
                result = fuzz_routines$result[fuzz_routines$routine == routine]))
  }
  f <- formals(fun)
  optional <- vapply(f, function(v) !identical(v, quote(expr = )), TRUE)
  list(name = name, routine = NA_character_, fun = fun, result = "any",
       kinds = stats::setNames(rep("SEXP", length(f)), names(f)), optional = optional)
}

fuzz_result_ok <- function(result, kind) {
  switch(kind,
    doubles = is.double(result) && is.null(attributes(result)),
    integers = is.integer(result) && is.null(attributes(result)),
    list = is.list(result),
    TRUE
  )
}

# Seeds every call on its own, so that one call can be replayed by its
# (seed, target, index).
fuzz_seed <- function(seed, target, i) {
  h <- sum(utf8ToInt(target) * seq_along(utf8ToInt(target)))
  set.seed((seed * 1000003 + h * 7919 + i) %% fuzz_int_max)
}

# One call: "ok", "error" (a documented error) or a failure description.
fuzz_call <- function(plan, seed, target, i) {
  fuzz_seed(seed, target, i)
  mode <- fuzz_mode()
  # (Making arguments may coerce with warnings of its own, e.g. an integer
  # overflow to NA: those are part of the data, not of the call.)
  args <- suppressWarnings(fuzz_arguments(plan$routine, plan$kinds, mode))
  if (!is.null(plan$optional)) {
    drop <- plan$optional & stats::runif(length(args)) < 0.5
    args <- args[!drop]
  }
  warned <- NULL
  # brisvane_threads() sets an option: it must not carry over to the next call
  kept <- options("brisvane.threads")
  on.exit(options(kept), add = TRUE)
  result <- tryCatch(
    withCallingHandlers(
      list(value = do.call(plan$fun, args)),
      warning = function(w) {
        warned <<- conditionMessage(w)
        invokeRestart("muffleWarning")
      }
    ),
    error = function(e) e
  )
  outcome <- if (!is.null(warned)) {
    paste0("warning: ", warned)
  } else if (inherits(result, "error")) {
    if (fuzz_documented_error(result)) "error"
    else paste0("undocumented error: ", conditionMessage(result))
  } else if (!fuzz_result_ok(result$value, plan$result)) {
    paste0("result of the wrong kind: ", typeof(result$value))
  } else {
    "ok"
  }
  list(outcome = outcome, mode = mode, args = args)
}

# `calls` seeded calls of one target; returns the counts of returned values
# and documented errors, and the failures with the replay index.
fuzz_target <- function(target, calls, seed = 1, progress = NULL, first = 1) {
  plan <- fuzz_target_plan(target)
  counts <- c(ok = 0, error = 0, failed = 0)
  failures <- character(0)
  for (i in seq.int(first, length.out = calls)) {
    if (!is.null(progress)) writeLines(as.character(i), progress)
    r <- fuzz_call(plan, seed, target, i)
    key <- if (r$outcome %in% c("ok", "error")) r$outcome else "failed"
    counts[[key]] <- counts[[key]] + 1
    if (key == "failed" && length(failures) < 20) {
      failures <- c(failures, sprintf("%s call %d (seed %d, %s): %s", target, i, seed, r$mode, r$outcome))
    }
  }
  list(counts = counts, failures = failures)
}
