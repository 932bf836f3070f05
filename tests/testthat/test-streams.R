# Streaming grouped routines over (values, dense group codes): each gives
# what the registered kernel gives on the location lists of the same
# grouping, with na_rm standing for location lists without the rows of
# missing values.  identical() tells NA from NaN and, through the results'
# arithmetic, -0 from 0.

# Values with every awkward kind: NA (as R stores it, and as arithmetic
# leaves it), NaN, both infinities, both zeros, one group's sum beyond the
# double range, and ordinary numbers over several magnitudes.
awkward_values <- function(n, seed) {
  set.seed(seed)
  x <- rnorm(n, sd = 10^sample(0:6, n, replace = TRUE))
  x[sample.int(n, n %/% 20)] <- NA
  x[sample.int(n, n %/% 40)] <- NaN
  x[sample.int(n, n %/% 80)] <- NA_real_ + 0
  x[sample.int(n, 6)] <- c(Inf, -Inf, Inf, -Inf, Inf, -Inf)
  x[sample.int(n, 20)] <- c(-0, 0)
  x
}

# Codes of n rows in k groups: in random order, stored group after group,
# or in random order with the rows of each group in small runs; the last
# groups get no row (empty), and about a fifth of the groups one row.
layouts <- list(
  random = function(n, k) sample(c(seq_len(k - 3), sample.int(k %/% 5, n - k + 3, TRUE))),
  stored = function(n, k) sort(c(seq_len(k - 3), sample.int(k %/% 5, n - k + 3, TRUE))),
  runs = function(n, k) {
    runs <- sample(c(seq_len(k - 3), sample.int(k %/% 5, n %/% 4 - k + 3, TRUE)))
    rep_len(rep(runs, each = 4), n)
  }
)

# Ascending location lists of the codes, every group present (empty ones
# too), over the rows where `keep` is TRUE.
locations_of <- function(codes, k, keep = rep(TRUE, length(codes))) {
  rows <- which(keep)
  unname(split(rows, factor(codes[rows], levels = seq_len(k))))
}

# The values of each group side by side, and the sizes, as the segment
# kernels take them.
segments_of <- function(x, locations) list(values = x[unlist(locations)], sizes = lengths(locations))

for_each_case <- function(f) {
  n <- 3000
  k <- 300
  for (layout in names(layouts)) {
    for (seed in 1:2) {
      set.seed(seed)
      codes <- layouts[[layout]](n, k)
      x <- awkward_values(n, seed)
      # one group of overflowing sums, one whose values are all missing
      x[codes == 1L] <- 1e308
      x[codes == 2L] <- NA
      for (na_rm in c(FALSE, TRUE)) {
        f(x = x, codes = codes, k = k, na_rm = na_rm,
          locations = locations_of(codes, k, if (na_rm) !is.na(x) else rep(TRUE, n)),
          label = sprintf("%s layout, seed %d, na_rm %s", layout, seed, na_rm))
      }
    }
  }
}

test_that("the codes of a grouping reach its groups", {
  # The layouts have what the comparisons below need.
  codes <- layouts$random(3000, 300)
  sizes <- tabulate(codes, 300)
  expect_true(all(sizes[298:300] == 0) && sum(sizes == 1) > 20)
  expect_true(is.unsorted(codes) && !is.unsorted(layouts$stored(3000, 300)))
})

# cumsum() of each group over its rows in `locations`; rows in no group are
# NA.  The running sums of the verbs follow cumsum(), which repeats the first
# missing value it meets, where group_cumsum_dbl has its own rule.
running_sums <- function(x, locations) {
  out <- rep(NA_real_, length(x))
  for (p in locations) out[p] <- cumsum(x[p])
  out
}

test_that("sums and means equal the location-list kernels, running sums cumsum()", {
  for_each_case(function(x, codes, k, na_rm, locations, label) {
    expect_same(stream_sum_dbl(x, codes, k, na_rm), group_sum_dbl(x, locations), label = label)
    expect_same(stream_mean_dbl(x, codes, k, na_rm), group_mean_dbl(x, locations), label = label)
    expect_same(stream_cumsum_dbl(x, codes, k, na_rm), running_sums(x, locations), label = label)
  })
})

test_that("extremes and variances equal the segment kernels", {
  for_each_case(function(x, codes, k, na_rm, locations, label) {
    s <- segments_of(x, locations)
    expect_same(stream_min_dbl(x, codes, k, na_rm), group_min_dbl(s$values, s$sizes), label = label)
    expect_same(stream_max_dbl(x, codes, k, na_rm), group_max_dbl(s$values, s$sizes), label = label)
    expect_same(stream_var_dbl(x, codes, k, na_rm), group_var_dbl(s$values, s$sizes), label = label)
  })
})

test_that("distinct counts equal group_unique_id, missing identities left out on request", {
  for_each_case(function(x, codes, k, na_rm, locations, label) {
    # identities of the values with the missing ones last, as the grouping's
    # key codes number them; many distinct values (counted group by group)
    # and a few (counted by pairs of group and identity)
    for (v in list(x, sign(x))) {
      distinct <- unique(v)
      distinct <- c(distinct[!is.na(distinct)], distinct[is.na(distinct)])
      ids <- match(v, distinct)
      missing_from <- if (na_rm) sum(!is.na(distinct)) + 1L else 0L
      expect_same(stream_distinct(ids, codes, k, missing_from),
                       group_unique_id(ids, locations), label = label)
    }
  })
})

summary_requests <- list(
  # streamed: no order statistics
  moments = list(stats = c("n", "mean", "sd", "se", "min", "max", "sum", "Mean"),
                 probs = numeric(0), index = integer(8)),
  spread_only = list(stats = c("sd", "max"), probs = numeric(0), index = integer(2)),
  # scattered into contiguous groups
  everything = list(stats = c("n", "mean", "sd", "se", "min", "max", "sum", "median", "mad",
                              "iqr", "skew", "kurtosis", "p10", "p50", "p97.5"),
                    probs = c(0.1, 0.5, 0.975), index = c(integer(12), 1:3)),
  median = list(stats = "median", probs = numeric(0), index = 0L)
)

# The summaries' sums, means and extremes of a group holding a missing
# value are those of sum(), mean(), min() and max() (NA where it holds an
# NA, else NaN), where the kernels keep the last missing value as an
# extreme, and every other statistic but the count and the percentiles
# (`index` not 0) is NA: base R's in those groups, the kernel's `result`
# elsewhere.
missing_as_in_r <- function(result, stats, x, locations, index = integer(length(stats))) {
  base <- list(sum = sum, mean = mean, min = min, max = max)
  holding <- which(vapply(locations, function(p) anyNA(x[p]), TRUE))
  for (i in which(stats != "n" & index == 0L)) {
    f <- if (stats[i] %in% names(base)) base[[stats[i]]] else function(v) NA_real_
    for (g in holding) result[[i]][g] <- f(x[locations[[g]]])
  }
  result
}

test_that("summaries equal group_summary_dbl, streamed or scattered, and count the rows", {
  for_each_case(function(x, codes, k, na_rm, locations, label) {
    for (name in names(summary_requests)) {
      r <- summary_requests[[name]]
      expected <- group_summary_dbl(x, locations, r$stats, r$probs, r$index, FALSE)
      expected <- missing_as_in_r(expected, r$stats, x, locations, r$index)
      # "n" is no statistic of the plain kernel (NA); here it is the count
      expected[r$stats == "n"] <- list(as.double(lengths(locations)))
      expect_same(
        stream_summary_dbl(x, NULL, codes, k, na_rm, FALSE, r$stats, r$probs, r$index, FALSE, FALSE),
        expected, label = paste(name, label)
      )
    }
  })
})

test_that("weighted summaries, means and totals equal group_weighted_summary_dbl", {
  for_each_case(function(x, codes, k, na_rm, locations, label) {
    w <- runif(length(x), 0, 3)
    w[sample.int(length(w), 300)] <- 0
    # a group with no positive weight, tiny weights (whose products with the
    # values fall below the normal range), and one value weighted throughout
    w[codes == 3L] <- 0
    w[codes == 4L] <- w[codes == 4L] * 1e-300
    w[codes == 5L] <- 1e-320
    x[codes == 6L] <- 7
    if (na_rm) locations <- locations_of(codes, k, !is.na(x))
    # A row of weight 0 is no observation: the kernel on the rows of
    # positive weight.  With frequency weights (raw weights) every statistic
    # is the kernel's; with sampling weights, "n" is the exact count of those
    # rows, and sd and se follow from it (the kernel sums the rescaled
    # weights, which add up to the count only up to rounding).
    positive <- lapply(locations, function(p) p[w[p] > 0])
    counted <- c("n", "sd", "se")
    for (count_rows in c(FALSE, TRUE)) {
      for (name in names(summary_requests)) {
        r <- summary_requests[[name]]
        got <- stream_summary_dbl(x, w, codes, k, na_rm, count_rows, r$stats, r$probs, r$index,
                                  FALSE, FALSE)
        raw <- missing_as_in_r(
          group_weighted_summary_dbl(x, w, positive, FALSE, FALSE, r$stats, r$probs, r$index),
          r$stats, x, positive, r$index)
        if (!count_rows) {
          expect_same(got, raw, label = paste(name, label))
          next
        }
        by_count <- r$stats %in% counted
        expect_same(got[!by_count], raw[!by_count], label = paste(name, label))
        rescaled <- missing_as_in_r(
          group_weighted_summary_dbl(x, w, positive, TRUE, FALSE, r$stats, r$probs, r$index),
          r$stats, x, positive, r$index)
        expect_equal(got[by_count], rescaled[by_count], tolerance = 1e-13, label = paste(name, label))
        expect_same(lapply(got[by_count], is.nan), lapply(rescaled[by_count], is.nan),
                    label = paste(name, label))
        expect_same(got[r$stats == "n"], rep(list(as.double(lengths(positive))), sum(r$stats == "n")),
                    label = paste(name, label))
      }
    }
    expected <- group_weighted_summary_dbl(x, w, locations, FALSE, FALSE, c("mean", "sum"),
                                           numeric(0), c(0L, 0L))
    # a group without positive weight has the mean NaN, as weighted.mean() gives
    mean <- missing_as_in_r(expected, c("mean", "sum"), x, positive)[[1]]
    mean[!(group_sum_dbl(w, locations) > 0)] <- NaN
    expect_same(stream_weighted_mean_dbl(x, w, codes, k, na_rm), mean, label = label)
    # Groups without positive weight have a total of 0 rather than NA.
    total <- expected[[2]]
    total[!(group_sum_dbl(w, locations) > 0)] <- 0
    expect_same(stream_weighted_sum_dbl(x, w, codes, k, na_rm), total, label = label)
  })
})

test_that("the results agree with base R per group", {
  set.seed(7)
  n <- 2000
  codes <- sample.int(150, n, TRUE)
  x <- round(rnorm(n, 50, 20), 1)
  x[sample.int(n, 100)] <- NA
  w <- runif(n)
  w[sample.int(n, 50)] <- 0
  rows <- split(seq_len(n), codes)
  k <- length(rows)
  per_group <- function(f) vapply(rows, function(r) f(r), 1, USE.NAMES = FALSE)
  expect_same(stream_sum_dbl(x, codes, k, TRUE), per_group(function(r) sum(x[r], na.rm = TRUE)))
  expect_same(stream_mean_dbl(x, codes, k, TRUE), per_group(function(r) mean(x[r], na.rm = TRUE)))
  expect_same(stream_var_dbl(x, codes, k, TRUE), per_group(function(r) var(x[r], na.rm = TRUE)))
  expect_same(stream_weighted_mean_dbl(x, w, codes, k, TRUE),
                   per_group(function(r) weighted.mean(x[r], w[r], na.rm = TRUE)))
  running <- rep(NA_real_, n)
  for (r in rows) running[r] <- cumsum(x[r])
  expect_same(stream_cumsum_dbl(x, codes, k, FALSE), running)
  expect_same(stream_summary_dbl(x, NULL, codes, k, TRUE, FALSE, c("median", "p25"), 0.25,
                                      c(0L, 1L), FALSE, FALSE),
                   list(per_group(function(r) median(x[r], na.rm = TRUE)),
                        per_group(function(r) unname(quantile(x[r], 0.25, type = 2, na.rm = TRUE)))))
  expect_same(stream_distinct(match(x, unique(x)), codes, k, 0L),
                   as.integer(per_group(function(r) length(unique(x[r])))))

  skip_if_not_installed("collapse")
  g <- collapse::GRP(codes)
  expect_equal(stream_weighted_sum_dbl(x, w, codes, k, TRUE),
               unname(collapse::fsum(x, g, w = w)), tolerance = 1e-13)
  expect_equal(stream_weighted_mean_dbl(x, w, codes, k, TRUE),
               unname(collapse::fmean(x, g, w = w)), tolerance = 1e-13)
})

# Per group, whether no observation enters the statistics (none is kept or
# of positive weight) and whether a missing one does, counted in R.
observations_of <- function(x, weights, codes, k, na_rm) {
  entering <- if (is.null(weights)) rep(TRUE, length(x)) else weights > 0
  rows <- tabulate(codes[entering], k)
  missing <- tabulate(codes[entering & is.na(x)], k)
  if (na_rm) list(empty = rows == missing, missing = logical(k))
  else list(empty = rows == 0L, missing = missing > 0L)
}

test_that("summaries report the groups no observation enters and those a missing one enters", {
  for_each_case(function(x, codes, k, na_rm, locations, label) {
    w <- replace(runif(length(x)), sample.int(length(x), 500), 0)
    w[codes == 7L] <- 0
    for (weights in list(NULL, w)) {
      expected <- observations_of(x, weights, codes, k, na_rm)
      for (name in c("spread_only", "median")) {
        r <- summary_requests[[name]]
        got <- stream_summary_dbl(x, weights, codes, k, na_rm, TRUE, r$stats, r$probs, r$index,
                                  FALSE, TRUE)
        expect_same(attr(got, "observations"), expected, label = paste(name, label))
        # the statistics themselves are those of a call that does not ask
        attributes(got) <- NULL
        expect_same(got, stream_summary_dbl(x, weights, codes, k, na_rm, TRUE, r$stats,
                                                 r$probs, r$index, FALSE, FALSE))
      }
    }
  })
})

test_that("a group holding NA and NaN reports the missing value its kernel reports", {
  # NA wins over NaN, as in sum() and mean(), whichever comes first and
  # whether or not the NA went through arithmetic.
  quiet_na <- NA_real_ + 0
  cases <- list(c(1, NaN, NA), c(1, NA, NaN), c(NaN, 2, quiet_na), c(Inf, -Inf, NA),
                c(Inf, -Inf, quiet_na), c(NaN, NA, NaN))
  for (v in cases) {
    codes <- rep(1L, length(v))
    spread <- c(rbind(v, 0))  # the same group between rows of another
    rows <- list(seq(1L, 2L * length(v), 2L))
    expect_same(stream_sum_dbl(v, codes, 1L, FALSE), group_sum_dbl(spread, rows))
    expect_same(stream_mean_dbl(v, codes, 1L, FALSE), group_mean_dbl(spread, rows))
    expect_same(stream_summary_dbl(v, NULL, codes, 1L, FALSE, FALSE, c("sum", "mean"),
                                        numeric(0), c(0L, 0L), FALSE, FALSE),
                     group_summary_dbl(spread, rows, c("sum", "mean"), numeric(0), c(0L, 0L), FALSE))
    expect_same(stream_summary_dbl(v, NULL, codes, 1L, FALSE, FALSE, c("sum", "median"),
                                        numeric(0), c(0L, 0L), FALSE, FALSE),
                     group_summary_dbl(spread, rows, c("sum", "median"), numeric(0), c(0L, 0L), FALSE))
  }
  # The summaries' sums, means and extremes are base R's, streamed or
  # scattered, with weights or without.
  for (v in c(cases, list(c(NA, NaN), c(NaN, NA), c(NaN, 1), c(1, NaN, Inf)))) {
    codes <- rep(1L, length(v))
    want <- list(sum(v), mean(v), min(v), max(v))
    for (weights in list(NULL, rep(1, length(v)))) {
      for (stats in list(c("sum", "mean", "min", "max"), c("sum", "mean", "min", "max", "median"))) {
        got <- stream_summary_dbl(v, weights, codes, 1L, FALSE, FALSE, stats, numeric(0),
                                  integer(length(stats)), FALSE, FALSE)
        expect_same(got[1:4], want, label = deparse(v))
      }
    }
  }
  expect_same(stream_sum_dbl(c(1, NaN, NA), rep(1L, 3), 1L, FALSE), NA_real_)
  expect_same(stream_sum_dbl(c(1, NaN, quiet_na), rep(1L, 3), 1L, FALSE), NA_real_)
  # The summary's sum no longer depends on whether the group's rows are
  # consecutive.
  expect_same(group_summary_dbl(c(1, NaN, NA), list(1:3), "sum", numeric(0), 0L, FALSE),
                   list(NA_real_))
})

test_that("the spread is taken around the corrected mean where the correction changes it", {
  # Thirty values whose rough mean (the sum over the count) and corrected
  # two-pass mean round to neighbouring doubles: the squared deviations
  # from the rough mean give another variance in the last bit, so this
  # group's squares must be taken again around the corrected mean.
  x <- c(0.059088279913725339, -6.8688314743653395e-06, 223.08189497766313,
         0.52604889151829626, 0.0023414036462146531, -0.4796883592465172,
         0.17131529528291209, -0.087174547823089879, 0.042297560768380489,
         500.581140230828, -0.018681530195472754, -0.029514527810600343,
         -0.00015374837488705965, 689.32326949187336, -3.2013327707528512,
         -0.0007602110139236075, -38.383420337757869, -212.15933621466948,
         0.087160008356428884, 0.0079060254538661483, -53.606688254277543,
         -0.15896820123493841, -567.90174786225487, 1.4438519336242379,
         0.095686587303440776, -0.00024230125098187268, 0.00075305656454931539,
         -82.538088316091404, 366.1494050463678, -811.78574330995855)
  # among other groups, in random row order
  set.seed(5)
  all <- c(x, rnorm(270))
  codes <- c(rep(1L, 30), sample.int(9L, 270, TRUE) + 1L)
  order <- sample.int(300)
  all <- all[order]
  codes <- codes[order]
  locations <- locations_of(codes, 10L)
  expect_same(stream_var_dbl(all, codes, 10L, FALSE),
                   group_var_dbl(all[unlist(locations)], lengths(locations)))
  stats <- c("mean", "sd", "se")
  expect_same(stream_summary_dbl(all, NULL, codes, 10L, FALSE, FALSE, stats, numeric(0),
                                      integer(3), FALSE, FALSE),
                   group_summary_dbl(all, locations, stats, numeric(0), integer(3), FALSE))
})

test_that("edge cases: no rows, no groups, one row", {
  expect_same(stream_sum_dbl(double(0), integer(0), 0L, FALSE), double(0))
  expect_same(stream_sum_dbl(double(0), integer(0), 2L, FALSE), c(0, 0))
  expect_same(stream_mean_dbl(double(0), integer(0), 2L, FALSE), c(NaN, NaN))
  expect_same(stream_cumsum_dbl(double(0), integer(0), 0L, FALSE), double(0))
  expect_same(stream_min_dbl(c(3, -0), c(2L, 2L), 2L, FALSE), c(NA, -0))
  expect_same(stream_max_dbl(c(0, -0), c(1L, 1L), 1L, FALSE), 0)
  expect_same(stream_distinct(integer(0), integer(0), 1L, 0L), 0L)
  expect_same(stream_summary_dbl(5, NULL, 1L, 1L, FALSE, FALSE, c("sd", "mean", "median"),
                                      numeric(0), integer(3), FALSE, FALSE),
                   list(NA_real_, 5, 5))
  expect_same(stream_summary_dbl(NA_real_, NULL, 1L, 1L, TRUE, FALSE, c("mean", "median"),
                                      numeric(0), integer(2), FALSE, FALSE),
                   list(NA_real_, NA_real_))
  expect_same(stream_cumsum_dbl(c(1, NA, 2), c(1L, 1L, 1L), 1L, TRUE), c(1, NA, 3))
  expect_same(stream_weighted_mean_dbl(c(1, NA), c(0, 0), c(1L, 1L), 1L, FALSE), NaN)
})

test_that("malformed codes, weights and identities are refused by name", {
  bad_codes <- "Group codes must be whole numbers from 1 to the number of groups."
  for (codes in list(c(1L, 0L), c(1L, 3L), c(1L, NA), c(-1L, 1L))) {
    expect_error_no_call(stream_sum_dbl(c(1, 2), codes, 2L, FALSE), bad_codes)
    expect_error_no_call(stream_summary_dbl(c(1, 2), NULL, codes, 2L, FALSE, FALSE, "median",
                                            numeric(0), 0L, FALSE, FALSE), bad_codes)
  }
  expect_error_no_call(stream_mean_dbl(1, 1L, 0L, FALSE), bad_codes)
  expect_error_no_call(stream_mean_dbl(c(1, 2), 1L, 1L, FALSE), "Group codes must match the values.")
  expect_error_no_call(stream_sum_dbl(1, 1L, -1L, FALSE), "The number of groups must be nonnegative.")
  # a count beyond the int range is NA, not a conversion left undefined
  for (k in c(2^31, -2^31 - 1, 1e10)) {
    expect_error_no_call(stream_sum_dbl(1, 1L, k, FALSE), "The number of groups must be nonnegative.")
  }
  expect_same(stream_sum_dbl(1, 1L, 1, FALSE), 1)
  expect_error_no_call(stream_var_dbl(1, 1L, NA_integer_, FALSE),
                       "The number of groups must be nonnegative.")
  expect_error_no_call(stream_weighted_mean_dbl(c(1, 2), 1, c(1L, 1L), 1L, FALSE),
                       "Numeric values must match weights.")
  for (w in list(c(1, -1), c(1, NaN), c(1, Inf), c(NA, 1))) {
    expect_error_no_call(stream_weighted_sum_dbl(c(1, 2), w, c(1L, 1L), 1L, FALSE),
                         "Weights must be finite and nonnegative.")
    expect_error_no_call(stream_summary_dbl(c(1, 2), w, c(1L, 1L), 1L, FALSE, TRUE, "mean",
                                            numeric(0), 0L, FALSE, FALSE),
                         "Weights must be finite and nonnegative.")
  }
  # The weight of a value left out by na_rm is not looked at, as no location
  # list would refer to it.
  expect_same(stream_weighted_mean_dbl(c(2, NA), c(1, -1), c(1L, 1L), 1L, TRUE), 2)
  for (ids in list(c(1L, 3L), c(0L, 1L), c(NA, 1L))) {
    expect_error_no_call(stream_distinct(ids, c(1L, 1L), 1L, 0L), "Invalid category identity.")
  }
  expect_error_no_call(stream_summary_dbl(1, NULL, 1L, 1L, FALSE, FALSE, "p", 2, 1L, FALSE, FALSE),
                       "Invalid percentile probability.")
})

# ---------------------------------------------------------------------------
# The verbs over the streaming routines: the same results as the registered
# kernels on the location lists of the same grouping, for keys of every type.

keyed_frame <- function(n, seed) {
  set.seed(seed)
  data.frame(
    x = awkward_values(n, seed),
    i = sample(c(-3:3, NA), n, TRUE),
    w = replace(runif(n, 0, 2), sample.int(n, n %/% 10), 0),
    k_int = sample(c(10L, -2L, 7L, NA), n, TRUE),
    k_dbl = sample(c(0.5, -0, 0, 2, NaN, NA), n, TRUE),
    k_lgl = sample(c(TRUE, FALSE, NA), n, TRUE),
    k_fct = factor(sample(c("lo", "hi", NA), n, TRUE), levels = c("lo", "hi", "unused")),
    k_chr = sample(c("b", "a", "\u00e9", NA), n, TRUE),
    k_date = as.Date("2020-02-01") + sample(c(0, 400, NA), n, TRUE),
    stringsAsFactors = FALSE
  )
}

key_sets <- list("k_int", "k_dbl", "k_lgl", "k_fct", "k_chr", "k_date",
                 c("k_fct", "k_chr"), c("k_date", "k_lgl", "k_int"))

# The location list of a grouping without the rows whose value is missing.
present <- function(locations, x) lapply(locations, function(r) r[!is.na(x[r])])

test_that("the simple verbs equal the registered kernels on the grouping's location lists", {
  df <- keyed_frame(2000, 11)
  x <- df$x
  ids <- key_codes(df$i)$codes
  for (by in key_sets) {
    for (order in c("sorted", "first")) {
      g <- as_grouping(df, by, order)
      for (na_rm in c(FALSE, TRUE)) {
        loc <- if (na_rm) present(g$locations, x) else g$locations
        label <- paste(paste(by, collapse = "+"), order, na_rm)
        sums <- group_sum(df, c("x", "i"), by = by, order = order, na_rm = na_rm)
        expect_same(sums[by], g$keys, label = label)
        expect_same(sums$x, group_sum_dbl(x, loc), label = label)
        expect_same(group_mean(df, "x", by = by, order = order, na_rm = na_rm)$x,
                         group_mean_dbl(x, loc), label = label)
        expect_same(group_cumsum(df, "x", by = by, na_rm = na_rm),
                    running_sums(x, if (na_rm) present(as_grouping(df, by)$locations, x)
                                    else as_grouping(df, by)$locations), label = label)
        i_loc <- if (na_rm) present(g$locations, df$i) else g$locations
        expect_same(group_n_distinct(df, "i", by = by, order = order, na_rm = na_rm)$i,
                         group_unique_id(ids, i_loc), label = label)
        # (the verbs' rules for empty groups and for the order statistics of
        # groups with a missing value apply to the kernels' results alike)
        stats <- c("n", "mean", "sd", "min", "max", "sum", "median", "p90")
        index <- c(integer(7), 1L)
        got <- group_summary(df, "x", by = by, stats = stats, order = order, na_rm = na_rm)
        expected <- group_summary_dbl(x, loc, stats, 0.9, index, FALSE)
        expected[[1]] <- lengths(loc)  # the verb counts the rows
        expected <- missing_as_in_r(expected, stats, x, loc, index)
        expected <- apply_group_rules(expected, stats, observations_of(x, NULL, g$codes, g$n_groups, na_rm))
        expect_same(unname(as.list(got[-seq_along(by)])), expected, label = label)
        got <- group_summary(df, "x", by = by, w = "w", weights = "frequency", stats = stats,
                             order = order, na_rm = na_rm)
        expected <- group_weighted_summary_dbl(x, df$w, loc, FALSE, FALSE, stats, 0.9, index)
        expected <- missing_as_in_r(expected, stats, x, lapply(loc, function(p) p[df$w[p] > 0]), index)
        expected <- apply_group_rules(expected, stats, observations_of(x, df$w, g$codes, g$n_groups, na_rm))
        expect_same(unname(as.list(got[-seq_along(by)])), expected, label = label)
      }
    }
  }
})

test_that("weighted sums and means follow weighted.mean() and collapse", {
  df <- keyed_frame(3000, 12)
  df$x[!is.finite(df$x)] <- NA
  g <- as_grouping(df, "k_chr")
  means <- group_mean(df, "x", by = "k_chr", w = "w", na_rm = TRUE)$x
  expect_same(means, vapply(g$locations, function(r) {
    weighted.mean(df$x[r], df$w[r], na.rm = TRUE)
  }, 1))
  expect_same(group_mean(df, "x", by = g, w = df$w, na_rm = TRUE)$x, means)
  skip_if_not_installed("collapse")
  expect_equal(group_sum(df, "x", by = "k_chr", w = "w", na_rm = TRUE)$x,
               unname(collapse::fsum(df$x, df$k_chr, w = df$w)), tolerance = 1e-13)
  expect_equal(means, unname(collapse::fmean(df$x, df$k_chr, w = df$w)), tolerance = 1e-13)
  # Zero weights take no part: a missing value of weight 0 leaves its group
  # whole, and a group of zero weights has the total 0 and the mean NaN, as
  # weighted.mean() gives 0 / 0.
  d <- data.frame(g = c(1, 1, 2), x = c(3, NA, 5), w = c(2, 0, 0))
  expect_same(group_sum(d, "x", by = "g", w = "w"), data.frame(g = c(1, 2), x = c(6, 0)))
  expect_same(group_mean(d, "x", by = "g", w = "w"),
              data.frame(g = c(1, 2), x = c(weighted.mean(c(3, NA), c(2, 0)), weighted.mean(5, 0))))
  expect_same(group_mean(d, "x", by = "g", w = "w")$x[2], NaN)
})

test_that("na_rm leaves missing values out as base R does", {
  aq <- airquality
  expect_same(group_mean(aq, "Ozone", by = "Month")$Ozone, rep(NA_real_, 5))
  expect_same(group_mean(aq, "Ozone", by = "Month", na_rm = TRUE)$Ozone,
                   as.vector(tapply(aq$Ozone, aq$Month, mean, na.rm = TRUE)))
  expect_same(group_sum(aq, c("Ozone", "Solar.R"), by = "Month", na_rm = TRUE)$Solar.R,
                   as.vector(tapply(as.double(aq$Solar.R), aq$Month, sum, na.rm = TRUE)))
  expect_same(group_n_distinct(aq, "Ozone", by = "Month", na_rm = TRUE)$Ozone,
                   as.vector(tapply(aq$Ozone, aq$Month, function(v) length(unique(v[!is.na(v)])))))
  running <- group_cumsum(aq, "Ozone", by = "Month", na_rm = TRUE)
  expect_same(running, ave(as.double(aq$Ozone), aq$Month, FUN = function(v) {
    out <- rep(NA_real_, length(v))
    out[!is.na(v)] <- cumsum(v[!is.na(v)])
    out
  }))
  df <- keyed_frame(800, 14)
  g <- as_grouping(df, "k_int")
  for (col in c("x", "k_dbl", "k_lgl", "k_fct", "k_chr", "k_date")) {
    expect_same(group_n_distinct(df, col, by = "k_int", na_rm = TRUE)[[col]],
                     vapply(g$locations, function(r) {
                       v <- df[[col]][r]
                       length(unique(v[!is.na(v)]))
                     }, 1L), label = col)
  }
  # all values missing: sum 0 and mean NaN, as sum() and mean() give
  d <- data.frame(g = c("a", "a", "b"), x = c(NA, NaN, 1))
  expect_same(group_sum(d, "x", by = "g", na_rm = TRUE)$x, c(0, 1))
  expect_same(group_mean(d, "x", by = "g", na_rm = TRUE)$x, c(NaN, 1))
  for (verb in list(group_sum, group_mean, group_cumsum, group_n_distinct)) {
    expect_error_no_call(verb(aq, "Ozone", by = "Month", na_rm = NA),
                           "`na_rm` must be TRUE or FALSE.")
  }
})

test_that("a grouping object's keys are left out of the default value columns", {
  g <- as_grouping(warpbreaks, c("wool", "tension"))
  expect_same(group_sum(warpbreaks, by = g),
                   group_sum(warpbreaks, by = c("wool", "tension")))
  expect_same(group_mean(warpbreaks, by = g), group_mean(warpbreaks, "breaks", by = g))
  expect_same(group_cumsum(warpbreaks, by = g),
                   group_cumsum(warpbreaks, "breaks", by = c("wool", "tension")))
  expect_same(group_summary(warpbreaks, by = g, stats = c("n", "median")),
                   group_summary(warpbreaks, "breaks", by = c("wool", "tension"),
                                 stats = c("n", "median")))
})

test_that("quantiles by group equal the summaries' percentiles, weighted or not", {
  df <- keyed_frame(1500, 13)
  probs <- c(0, 0.1, 0.5, 0.975, 1)
  g <- as_grouping(df, "k_fct")
  for (na_rm in c(FALSE, TRUE)) {
    loc <- if (na_rm) present(g$locations, df$x) else g$locations
    # (a group with a missing value has NA quantiles, as quantile() refuses
    # them, unless na_rm)
    got <- group_quantiles(df, "x", by = "k_fct", probs = probs, na_rm = na_rm)
    expected <- group_summary_dbl(df$x, loc, rep("p", 5), probs, 1:5, FALSE)
    missing <- observations_of(df$x, NULL, g$codes, g$n_groups, na_rm)$missing
    expect_same(unname(as.list(got[-1])),
                     lapply(expected, function(q) replace(q, missing, NA_real_)))
    got <- group_quantiles(df, "x", by = "k_fct", probs = probs, w = "w", na_rm = na_rm)
    expected <- group_weighted_summary_dbl(df$x, df$w, loc, FALSE, FALSE, rep("p", 5), probs, 1:5)
    missing <- observations_of(df$x, df$w, g$codes, g$n_groups, na_rm)$missing
    expect_same(unname(as.list(got[-1])),
                     lapply(expected, function(q) replace(q, missing, NA_real_)))
  }
})
