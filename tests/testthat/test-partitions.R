# Verbs over partitions against the same verbs on the union of the
# partitions in one process: groups held whole by one partition must give
# identical() rows, groups spread over several partitions must agree within
# the bounds stated in the help, and the result must list the groups in the
# single-process order.

# A random survey-like data set in 8 partitions.  Groups g = 1..24 lie
# wholly in partition g %% 8 + 1; g = 25..40 and the missing key are spread
# over the partitions at random.  `site` is held whole by its partition.
# Group 25 has only missing x in partition 1, and group 26 only weights 0 in
# partition 2: those partitions add empty pieces to the group's summaries
# (whose rows still count as sampling weights).
partitioned_fixture <- function(seed = 20) {
  set.seed(seed)
  n <- 6000
  d <- data.frame(
    g = sample(c(1:40, NA), n, TRUE),
    h = sample(c("a", "b", NA), n, TRUE),
    x = round(rnorm(n, 50, 12), 3),
    y = sample(c(1:9, NA), n, TRUE),
    w = round(runif(n, 0, 3), 2),
    cat = factor(sample(c("lo", "mid", "hi"), n, TRUE), levels = c("lo", "mid", "hi", "none"))
  )
  d$x[sample(n, 200)] <- NA
  d$w[sample(n, 100)] <- 0
  part <- sample(8L, n, TRUE)
  whole <- !is.na(d$g) & d$g <= 24
  part[whole] <- d$g[whole] %% 8L + 1L
  d$site <- paste0("s", part, "_", sample(3, n, TRUE))
  d$x[d$g %in% 25 & part == 1L] <- NA
  d$w[d$g %in% 26 & part == 2L] <- 0
  parts <- unname(split(d, part))
  parts <- lapply(parts, function(p) { rownames(p) <- NULL; p })
  union <- do.call(rbind, parts)
  rownames(union) <- NULL
  list(parts = parts, union = union, partition = rep(seq_along(parts), vapply(parts, nrow, 1L)))
}

fx <- partitioned_fixture()
eps <- .Machine$double.eps

# Per group of the single-process result (keys `by`, in its row order): the
# number of partitions holding the group, its rows, and the scale of its
# values (NA values left out, as na_rm leaves them).
group_scales <- function(result, by, x, w = NULL) {
  u <- fx$union
  key <- function(frame) do.call(paste, c(lapply(frame[by], as.character), sep = "\r"))
  at <- match(key(u), key(result))
  v <- u[[x]]
  if (!is.null(w)) v <- v * u[[w]]
  keep <- !is.na(v)
  per <- function(f, values) vapply(seq_len(nrow(result)), function(i) {
    f(values[at == i & keep])
  }, 1)
  list(
    k = vapply(seq_len(nrow(result)), function(i) length(unique(fx$partition[at == i])), 1),
    n = per(length, v),
    abs_sum = per(function(a) sum(abs(a)), v),
    abs_max = per(function(a) max(abs(a), 0), u[[x]]),
    weight = if (!is.null(w)) per(sum, u[[w]])
  )
}

# Whole groups identical, spread groups within `bound` (one per group),
# missing values in the same places, groups in the same order.
expect_partitioned <- function(got, want, spread, bounds = list()) {
  keys <- setdiff(names(want), names(bounds))
  expect_same(names(got), names(want))
  expect_same(got[!spread, ], want[!spread, ])
  expect_same(got[keys], want[keys])
  for (name in names(bounds)) {
    a <- got[[name]][spread]
    b <- want[[name]][spread]
    expect_same(is.na(a), is.na(b), label = name)
    off <- abs(a - b)[!is.na(b)]
    expect_true(all(off <= bounds[[name]][spread][!is.na(b)]), label = name)
  }
}

spread_of <- function(result) {
  is.na(result$g) | result$g > 24
}

check_partitioned_verbs <- function(p) {
  u <- fx$union

  # Summaries of a double and an integer column, missing values left out.
  stats <- c("n", "mean", "sd", "se", "min", "max", "sum")
  want <- group_summary(u, c("x", "y"), by = "g", stats = stats, na_rm = TRUE)
  got <- group_summary(p, c("x", "y"), by = "g", stats = stats, na_rm = TRUE)
  spread <- spread_of(want)
  bounds <- list()
  for (col in c("x", "y")) {
    s <- group_scales(want, "g", col)
    bounds[paste0(col, c("_mean", "_sd", "_se", "_sum"))] <- list(
      (4 * s$k + s$n / 2048) * eps * s$abs_max,
      (8 * s$k + s$n / 2048) * eps * s$abs_max,
      (8 * s$k + s$n / 2048) * eps * s$abs_max,
      (s$k + s$n / 2048) * eps * s$abs_sum
    )
  }
  expect_true(any(spread) && any(!spread))
  expect_partitioned(got, want, spread, bounds)

  # Without na_rm, missing values reach the spread groups as they reach the
  # single-process ones.
  want <- group_summary(u, "x", by = "g", stats = c("mean", "sd", "min", "max"))
  got <- group_summary(p, "x", by = "g", stats = c("mean", "sd", "min", "max"))
  expect_same(got, want)

  # Weighted, as sampling and as frequency weights.
  for (kind in c("sampling", "frequency")) {
    want <- group_summary(u, "x", by = "g", stats = stats, w = "w", na_rm = TRUE,
                          weights = kind)
    got <- group_summary(p, "x", by = "g", stats = stats, w = "w", na_rm = TRUE,
                         weights = kind)
    s <- group_scales(want, "g", "x", w = "w")
    sx <- group_scales(want, "g", "x")
    expect_partitioned(got, want, spread, list(
      x_n = (s$k + s$n / 2048) * eps * pmax(s$weight, s$n),
      x_mean = (4 * s$k + s$n / 2048) * eps * sx$abs_max,
      x_sd = (8 * s$k + s$n / 2048) * eps * sx$abs_max,
      x_se = (8 * s$k + s$n / 2048) * eps * sx$abs_max,
      x_sum = (s$k + s$n / 2048) * eps * s$abs_sum
    ))
  }

  # Sums and means by two keys, groups in order of first appearance.
  for (verb in c("group_sum", "group_mean")) {
    want <- get(verb)(u, "x", by = c("g", "h"), order = "first")
    got <- get(verb)(p, "x", by = c("g", "h"), order = "first")
    s <- group_scales(want, c("g", "h"), "x")
    bound <- if (verb == "group_sum") (s$k + s$n / 2048) * eps * s$abs_sum
             else (4 * s$k + s$n / 2048) * eps * s$abs_max
    expect_partitioned(got, want, spread_of(want), list(x = bound))
  }

  # Distinct counts and frequency tables of counts are exact.
  expect_same(group_n_distinct(p, c("y", "h", "cat"), by = "g"),
                   group_n_distinct(u, c("y", "h", "cat"), by = "g"))
  expect_same(group_n_distinct(p, "x"), group_n_distinct(u, "x"))
  expect_same(freq_table(p, "g", "cat", percent = "row"),
                   freq_table(u, "g", "cat", percent = "row"))
  expect_same(freq_table(p, "h", percent = "total"), freq_table(u, "h", percent = "total"))
  # the empty cells of pairs whose categories occur in different partitions,
  # the valid and cumulative percentages and the wide form of the union
  split_pairs <- list(data.frame(a = c("x", "x"), b = c(1L, NA)), data.frame(a = "y", b = 2L))
  union_pairs <- do.call(rbind, split_pairs)
  for (options in list(list(), list(drop = TRUE), list(percent = "valid"),
                       list(wide = TRUE), list(wide = TRUE, margins = FALSE, percent = "col"))) {
    expect_same(do.call(freq_table, c(list(partitions(split_pairs), "a", "b"), options)),
                     do.call(freq_table, c(list(union_pairs, "a", "b"), options)))
  }
  expect_same(freq_table(p, "h", percent = c("valid", "cumulative")),
                   freq_table(u, "h", percent = c("valid", "cumulative")))

  want <- freq_table(u, "cat", "h", w = "w")
  got <- freq_table(p, "cat", "h", w = "w")
  total <- vapply(seq_len(nrow(want)), function(i) {
    sum(u$w[u$cat %in% want$cat[i] & u$h %in% want$h[i]])
  }, 1)
  expect_same(got[c("cat", "h")], want[c("cat", "h")])
  expect_same(class(got), class(want))
  expect_true(all(abs(got$weight - want$weight) <= (8 + nrow(u) / 2048) * eps * total))

  # Row statistics in partition order.
  expect_same(row_stats(p, c("x", "y", "w"), "mean", na_rm = TRUE),
                   row_stats(u, c("x", "y", "w"), "mean", na_rm = TRUE))
  expect_same(row_stats(p, c("x", "h"), "n_missing"), row_stats(u, c("x", "h"), "n_missing"))

  # Order statistics of spread groups, from their rows gathered in a second round.
  expect_same(group_quantiles(p, "x", by = "g", probs = c(0.1, 0.5), w = "w", na_rm = TRUE),
              group_quantiles(u, "x", by = "g", probs = c(0.1, 0.5), w = "w", na_rm = TRUE))

  # Order statistics of groups held whole.
  expect_same(group_quantiles(p, "x", by = "site", probs = c(0.1, 0.5), na_rm = TRUE),
                   group_quantiles(u, "x", by = "site", probs = c(0.1, 0.5), na_rm = TRUE))
  expect_same(
    group_summary(p, "x", by = c("site", "h"), stats = c("median", "p90", "mad", "mean"), w = "w"),
    group_summary(u, "x", by = c("site", "h"), stats = c("median", "p90", "mad", "mean"), w = "w")
  )
}

write_partition_files <- function(ext = "rds") {
  dir <- tempfile("partitions")
  dir.create(dir)
  paths <- file.path(dir, sprintf("part%d.%s", seq_along(fx$parts), ext))
  for (i in seq_along(paths)) {
    if (ext == "rds") saveRDS(fx$parts[[i]], paths[i])
    else utils::write.csv(fx$parts[[i]], paths[i], row.names = FALSE)
  }
  paths
}

test_that("partitions give the single-process results in this session", {
  skip_if_no_extended_precision()
  if (requireNamespace("future", quietly = TRUE)) {
    old <- future::plan(future::sequential)
    on.exit(future::plan(old), add = TRUE)
  }
  check_partitioned_verbs(partitions(fx$parts))
  paths <- write_partition_files()
  on.exit(unlink(dirname(paths[1]), recursive = TRUE), add = TRUE)
  check_partitioned_verbs(partitions(paths))
})

test_that("partitions give the single-process results on workers that read the files", {
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  skip_if_no_extended_precision()
  paths <- write_partition_files()
  on.exit(unlink(dirname(paths[1]), recursive = TRUE), add = TRUE)
  # A reader that marks each row with the process that read it.
  read_here <- function(path) {
    d <- readRDS(path)
    d$pid <- rep(Sys.getpid(), nrow(d))
    d
  }
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  check_partitioned_verbs(partitions(paths))
  expect_false(Sys.getpid() %in% row_stats(partitions(paths, read = read_here), "pid", "max"))
  future::plan(future::cluster, workers = c("localhost", "localhost"))
  check_partitioned_verbs(partitions(paths))
  expect_false(Sys.getpid() %in% row_stats(partitions(paths, read = read_here), "pid", "max"))
  # the workers' results came back through files of each call's own, gone after it
  expect_same(list.files(tempdir(), "^brisvane-results-"), character())
})

test_that("tibbles, data.tables, CSV files and a reader of one's own work as partitions", {
  # the result comes in the kind of the partitions, as the verbs give it
  want <- group_mean(fx$union, c("x", "y"), by = "g")
  if (requireNamespace("tibble", quietly = TRUE)) {
    expect_same(group_mean(partitions(lapply(fx$parts, tibble::as_tibble)), c("x", "y"), by = "g"),
                     tibble::as_tibble(want))
    expect_same(freq_table(partitions(lapply(fx$parts, tibble::as_tibble)), "cat"),
                     freq_table(tibble::as_tibble(fx$union), "cat"))
  }
  csv <- write_partition_files("csv")
  on.exit(unlink(dirname(csv[1]), recursive = TRUE))
  from_csv <- function(path) utils::read.csv(path, stringsAsFactors = FALSE)
  expect_equal(group_mean(partitions(csv, read = from_csv), c("x", "y"), by = "g"), want)
  if (requireNamespace("data.table", quietly = TRUE)) {
    got <- group_summary(partitions(lapply(fx$parts, data.table::as.data.table)), "x",
                         by = "site", stats = c("n", "median"))
    expect_s3_class(got, "data.table")
    expect_same(as.list(got),
                     as.list(group_summary(fx$union, "x", by = "site", stats = c("n", "median"))))
    got <- group_mean(partitions(csv), c("x", "y"), by = "g")
    expect_s3_class(got, "data.table")
    expect_equal(as.list(got), as.list(want))
  }
})

test_that("groups keep the order and factor levels of the single-process call", {
  # Keys that occur in some partitions only, levels that differ between
  # partitions, NA keys, a key of all rows.
  a <- data.frame(k = factor(c("b", "c", NA), levels = c("c", "b")), v = c(1, 2, 3))
  b <- data.frame(k = factor(c("a", "b", "b"), levels = c("a", "b", "z")), v = c(4, 5, 6))
  u <- rbind(a, b)
  p <- partitions(list(a, b))
  for (order in c("sorted", "first")) {
    expect_same(group_sum(p, "v", by = "k", order = order), group_sum(u, "v", by = "k", order = order))
    expect_same(group_n_distinct(p, "v", by = "k", order = order),
                     group_n_distinct(u, "v", by = "k", order = order))
  }
  expect_same(freq_table(p, "k"), freq_table(u, "k"))
  # a statistic asked for twice gives one column; a column selected twice is
  # refused as in one process
  expect_same(group_summary(p, "v", by = "k", stats = c("max", "n", "max")),
                   group_summary(u, "v", by = "k", stats = c("max", "n", "max")))
  expect_error(group_summary(p, c("v", "v"), by = "k"),
               "`cols` selects columns more than once: v.", fixed = TRUE)
  expect_error(group_n_distinct(p, c("v", "v"), by = "k"),
               "`cols` selects columns more than once: v.", fixed = TRUE)
  expect_same(group_summary(p, "v", stats = c("n", "min", "max", "sum")),
                   group_summary(u, "v", stats = c("n", "min", "max", "sum")))
  expect_equal(group_summary(p, "v", stats = c("mean", "sd", "se")),
               group_summary(u, "v", stats = c("mean", "sd", "se")))
})

test_that("a spread group without observations follows R's rule, for both kinds of weights", {
  a <- data.frame(g = c(1, 2, 3), x = c(1, 2, NA), w = c(0, 1, 1))
  b <- data.frame(g = c(1, 2, 3), x = c(3, 4, NA), w = c(0, 2, 1))
  u <- rbind(a, b)
  p <- partitions(list(a, b))
  stats <- c("n", "mean", "sd", "se", "sum", "min")
  for (kind in c("sampling", "frequency")) {
    want <- group_summary(u, "x", by = "g", w = "w", weights = kind, stats = stats, na_rm = TRUE)
    expect_same(unlist(want[c(1, 3), -1], use.names = FALSE),
                     rep(c(0, NaN, NA, NA, 0, NA), each = 2), info = kind)
    expect_equal(group_summary(p, "x", by = "g", w = "w", weights = kind, stats = stats,
                               na_rm = TRUE), want, info = kind)
  }
  expect_same(group_summary(p, "x", by = "g", stats = stats, na_rm = TRUE),
                   group_summary(u, "x", by = "g", stats = stats, na_rm = TRUE))
})

test_that("percentiles are those asked for, whatever their columns are named", {
  # In groups of three rows, the percentile 33.33333333 lies at the jump
  # after the first value (the average of the first two), 33.33 and 33.3
  # below it (the first value); their names must not be read back as the
  # probabilities.
  d <- data.frame(g = rep(1:2, each = 3), x = c(1, 2, 3, 10, 20, 30))
  stats <- c("p33.3", "p33.33333333", "n")
  want <- group_summary(d, "x", by = "g", stats = stats)
  expect_same(names(want), c("g", "x_p33.3", "x_p33.33", "x_n"))
  expect_same(want$x_p33.3, c(1, 10))
  expect_same(want$x_p33.33, c(1.5, 15))
  expect_same(group_summary(partitions(split(d, d$g)), "x", by = "g", stats = stats), want)
})

test_that("statistics that need a group's rows at once gather the rows of spread groups", {
  p <- partitions(fx$parts)
  u <- fx$union
  # exactly the single-process results: weights with zeros, missing values
  # and keys, groups of two keys, the group of all rows, a factor key with an
  # unused level
  gathered <- c("median", "p10", "p90", "mad", "iqr", "skew", "kurtosis")
  for (na_rm in c(FALSE, TRUE)) {
    for (by in list("g", c("h", "g"), NULL, "cat")) {
      info <- paste(c(by, na_rm), collapse = " ")
      got <- group_summary(p, c("x", "y"), by = by, stats = c(gathered, "n", "mean"), na_rm = na_rm)
      want <- group_summary(u, c("x", "y"), by = by, stats = c(gathered, "n", "mean"), na_rm = na_rm)
      exact <- !grepl("_mean$", names(want))
      expect_same(got[exact], want[exact], info = info)
      expect_equal(got, want, info = info)
      for (kind in c("sampling", "frequency")) {
        expect_same(group_summary(p, "x", by = by, stats = c("median", "p90", "mad"), w = "w",
                                  weights = kind, na_rm = na_rm),
                    group_summary(u, "x", by = by, stats = c("median", "p90", "mad"), w = "w",
                                  weights = kind, na_rm = na_rm), info = paste(info, kind))
      }
      expect_same(group_quantiles(p, c("x", "y"), by = by, probs = c(0, 0.3, 1), w = "w", na_rm = na_rm),
                  group_quantiles(u, c("x", "y"), by = by, probs = c(0, 0.3, 1), w = "w", na_rm = na_rm),
                  info = info)
    }
  }
  # a spread group without observations, and dates
  parts <- list(data.frame(g = c(1, 2, 3), x = c(NA, 1, 4), day = as.Date("2024-01-01") + 0:2),
                data.frame(g = c(1, 2), x = c(NA, 2), day = as.Date("2024-03-01") + 0:1))
  both <- do.call(rbind, parts)
  for (na_rm in c(FALSE, TRUE)) {
    expect_same(group_summary(partitions(parts), c("x", "day"), by = "g", stats = c("median", "iqr", "n"), na_rm = na_rm),
                group_summary(both, c("x", "day"), by = "g", stats = c("median", "iqr", "n"), na_rm = na_rm))
  }
})

test_that("spread groups of more values than the option allows are refused", {
  p <- partitions(fx$parts)
  holders <- function(g) paste(sort(unique(fx$partition[fx$union$g %in% g])), collapse = ", ")
  spread_rows <- sum(is.na(fx$union$g) | fx$union$g > 24)
  old <- options(brisvane.spread_values = 100)
  on.exit(options(old))
  expect_error_no_call(
    group_quantiles(p, "x", by = "g"),
    sprintf(paste("Group g = 25 spreads over partitions %s: its rows must lie in one partition for quantiles:",
                  "the groups spread over partitions hold %d values, more than the option",
                  "`brisvane.spread_values` (100) lets gather."), holders(25), spread_rows),
    class = "brisvane_error_partition"
  )
  expect_error_no_call(
    group_summary(p, "x", by = "g", stats = c("mean", "p90", "median"), w = "w"),
    sprintf(paste("Group g = 25 spreads over partitions %s: its rows must lie in one partition for p90, median:",
                  "the groups spread over partitions hold %d values, more than the option",
                  "`brisvane.spread_values` (100) lets gather."), holders(25), 2 * spread_rows)
  )
  options(brisvane.spread_values = 2 * spread_rows)
  expect_same(group_summary(p, "x", by = "g", stats = "median", w = "w"),
              group_summary(fx$union, "x", by = "g", stats = "median", w = "w"))
  options(brisvane.spread_values = "many")
  expect_error_no_call(group_summary(p, "x", by = "g", stats = "median"),
                       "The option `brisvane.spread_values` must be a number from 0 up.")
  # groups held whole gather nothing
  expect_same(group_summary(p, "x", by = "site", stats = "median"),
              group_summary(fx$union, "x", by = "site", stats = "median"))
})

test_that("an error in a partition names the partition and returns nothing", {
  paths <- write_partition_files()
  on.exit(unlink(dirname(paths[1]), recursive = TRUE))
  missing <- file.path(dirname(paths[1]), "part9.rds")
  expect_error_no_call(
    group_sum(partitions(c(paths[1:2], missing, paths[3])), "x", by = "g"),
    sprintf("In partition 3 (%s): the file does not exist.", missing)
  )
  parts <- fx$parts
  parts[[5]]$y <- NULL
  expect_error_no_call(
    group_summary(partitions(stats::setNames(parts, paste0("wave", 1:8))), c("x", "y"), by = "g"),
    "In partition 5 (wave5): `cols` names columns that do not exist: y. Available columns: g, h, x, w, cat, site."
  )
  expect_error_no_call(
    row_stats(partitions(paths, read = function(path) stop("no access to ", basename(path))), "x"),
    sprintf("In partition 1 (%s): no access to part1.rds", paths[1])
  )
})

test_that("partitions() and the verbs refuse what partitions cannot mean", {
  cases <- list(
    list(quote(partitions(character())), "`x` must be a list of data frames or a vector of file paths."),
    list(quote(partitions(fx$union)), "`x` must be a list of data frames or a vector of file paths."),
    list(quote(partitions(list(1:3))), "`x` must be a list of data frames or a vector of file paths."),
    list(quote(partitions(c("a.rds", NA))), "`x` must be a list of data frames or a vector of file paths."),
    list(quote(partitions(fx$parts, read = readRDS)), "`read` applies to file paths only."),
    list(quote(partitions("a.rds", read = "readRDS")),
         "`read` must be NULL or a function that reads one path into a data frame."),
    list(quote(partitions(c("a.rds", "b.xls", "c"))),
         "`read` must be given for files other than .rds, .csv, .parquet, .sav and .dta: b.xls, c."),
    list(quote(group_sum(partitions(fx$parts), "x", by = as_grouping(fx$union, "g"))),
         "`by` must name grouping columns when `data` is partitions."),
    list(quote(group_sum(partitions(fx$parts), "x", by = list(fx$union$g))),
         "`by` must name grouping columns when `data` is partitions."),
    list(quote(group_summary(partitions(fx$parts), "x", w = fx$union$w)),
         "`w` must name a weight column when `data` is partitions."),
    list(quote(group_mean(partitions(fx$parts), "x", order = "last")),
         "`order` must be one of: \"sorted\", \"first\"."),
    list(quote(group_summary(partitions(fx$parts), "x", w = "w", weights = "design")),
         "`weights` must be one of: \"sampling\", \"frequency\"."),
    list(quote(freq_table(partitions(fx$parts), "h", percent = "all")),
         "`percent` must be \"none\" or some of: \"total\", \"row\", \"col\", \"valid\", \"valid_row\", \"valid_col\", \"cumulative\", with at most one of \"total\", \"row\" and \"col\"."),
    list(quote(freq_table(partitions(fx$parts), "h", wide = TRUE)),
         "`wide = TRUE` needs a two-way table: give `y`."),
    list(quote(group_summary(partitions(fx$parts), "x", stats = "average")),
         "`stats` holds unknown statistics: average. Known: n, mean, sd, se, min, max, sum, median, mad, iqr, skew, kurtosis, and percentiles such as p10 or p99.5.")
  )
  for (case in cases) expect_error_no_call(eval(case[[1]]), case[[2]])
})

test_that("progress is reported once per partition through progressr", {
  skip_if_not_installed("progressr")
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  if (requireNamespace("future", quietly = TRUE)) {
    old_plan <- future::plan(future::sequential)
    on.exit(future::plan(old_plan), add = TRUE)
  }
  updates <- 0
  withCallingHandlers(
    group_mean(partitions(fx$parts), "x", by = "g"),
    progression = function(cond) if (identical(cond$type, "update")) updates <<- updates + cond$amount
  )
  expect_equal(updates, length(fx$parts))
})

test_that("frequency tables of labelled variables and grouped data frames combine as the union's", {
  skip_if_not_installed("haven")
  skip_if_not_installed("dplyr")
  q <- haven::labelled_spss(c(1, 2, 2, -9, NA, 1, 3, -8), labels = c(Yes = 1, No = 2, Refused = -9),
                            na_values = -9, na_range = c(-8, -5))
  d <- data.frame(q = q, g = rep(c("a", "b"), 4))
  # the declared missing values stay categories of their own, not one NA
  expect_same(freq_table(partitions(list(d[1:4, ], d[5:8, ])), "q", percent = c("valid", "cumulative")),
                   freq_table(d, "q", percent = c("valid", "cumulative")))
  g <- dplyr::group_by(d, g)
  expect_same(freq_table(partitions(list(g[1:4, ], g[5:8, ])), "q", percent = "total"),
                   freq_table(g, "q", percent = "total"))
})

is_na_not_nan <- function(x) is.na(x) & !is.nan(x)

# Results that agree with the single-process verb: the same names, NA and
# NaN in the same places, and numbers equal but for the rounding of the
# combination.
expect_agrees <- function(got, want, info = NULL) {
  expect_same(names(got), names(want))
  for (name in names(want)) {
    a <- got[[name]]
    b <- want[[name]]
    expect_same(is.na(a), is.na(b), label = name, info = info)
    expect_same(is.nan(a), is.nan(b), label = name, info = info)
    at <- !is.na(b)
    expect_equal(unclass(a)[at], unclass(b)[at], tolerance = 1e-9, label = name, info = info)
  }
}

test_that("spread groups combine by weight totals under both kinds of weights", {
  # the pieces of a weighted mean weigh by their weight totals, not rows
  l <- list(data.frame(g = 1, x = 1, w = 1), data.frame(g = 1, x = 10, w = 3))
  expect_equal(group_mean(partitions(l), "x", by = "g", w = "w")$x, weighted.mean(c(1, 10), c(1, 3)))
  for (kind in c("sampling", "frequency")) {
    expect_equal(group_summary(partitions(l), "x", by = "g", w = "w", weights = kind,
                               stats = c("mean", "sum"))[-1],
                 data.frame(x_mean = 7.75, x_sum = 31), info = kind)
  }

  # survey's stratified sample of schools, split by county: every school
  # type spreads over the partitions
  skip_if_not_installed("survey")
  api <- new.env()
  utils::data(api, package = "survey", envir = api)
  d <- api$apistrat[c("stype", "cname", "pw", "api00", "enroll")]
  d$pw[d$cname %in% "Kern"] <- 0
  parts <- unname(split(d, cut(rank(d$cname, ties.method = "first"), 5)))
  u <- do.call(rbind, parts)
  p <- partitions(parts)
  stats <- c("n", "mean", "sd", "se", "min", "max", "sum")
  for (kind in c("sampling", "frequency")) {
    for (by in list("stype", NULL)) {
      expect_agrees(group_summary(p, c("api00", "enroll"), by = by, w = "pw", weights = kind, stats = stats),
                    group_summary(u, c("api00", "enroll"), by = by, w = "pw", weights = kind, stats = stats),
                    info = kind)
    }
  }
  expect_agrees(group_mean(p, "api00", by = "stype", w = "pw"), group_mean(u, "api00", by = "stype", w = "pw"))
  expect_agrees(group_sum(p, "api00", by = "stype", w = "pw"), group_sum(u, "api00", by = "stype", w = "pw"))
  design <- survey::svydesign(ids = ~1, weights = ~pw, data = u)
  by_type <- survey::svyby(~api00, ~stype, design, survey::svymean)
  got <- group_summary(p, "api00", by = "stype", w = "pw", stats = c("mean", "sum"))
  expect_equal(got$api00_mean, unname(by_type$api00))
  expect_equal(got$api00_sum, unname(survey::svyby(~api00, ~stype, design, survey::svytotal)$api00))
})

test_that("spread groups agree with the verb on the bound partitions at the edges", {
  # Random small partitions: missing values, NaN, Inf and -Inf, weights 0,
  # groups of one row, empty partitions, the group of all rows.
  set.seed(25)
  stats <- c("n", "mean", "sd", "se", "min", "max", "sum")
  for (case in 1:120) {
    n <- sample(0:12, 1)
    d <- data.frame(g = sample(1:3, n, TRUE), x = sample(c(1, 2, 2.5, 7), n, TRUE),
                    w = sample(c(0, 0.1, 0.5, 1, 2), n, TRUE))
    special <- c(NA, NaN, Inf, -Inf)[runif(4) < 0.25]
    if (case %% 5 == 0) {
      d$x <- as.integer(d$x)
      special <- special[is_na_not_nan(special)]
    }
    at <- sample(n, min(n, length(special)))
    d$x[at] <- special[seq_along(at)]
    part <- sample(sample(1:4, 1), n, TRUE)
    parts <- lapply(seq_len(max(part, 1L)), function(i) d[part == i, , drop = FALSE])
    u <- do.call(rbind, parts)
    p <- partitions(parts)
    by <- if (case %% 3 == 0) NULL else "g"
    info <- paste("case", case)
    for (na_rm in c(FALSE, TRUE)) {
      expect_agrees(group_summary(p, "x", by = by, stats = stats, na_rm = na_rm),
                    group_summary(u, "x", by = by, stats = stats, na_rm = na_rm), info)
      for (kind in c("sampling", "frequency")) {
        expect_agrees(group_summary(p, "x", by = by, stats = stats, w = "w", weights = kind, na_rm = na_rm),
                      group_summary(u, "x", by = by, stats = stats, w = "w", weights = kind, na_rm = na_rm),
                      paste(info, kind))
      }
      expect_agrees(group_mean(p, "x", by = by, w = "w", na_rm = na_rm),
                    group_mean(u, "x", by = by, w = "w", na_rm = na_rm), info)
      expect_agrees(group_mean(p, "x", by = by, na_rm = na_rm), group_mean(u, "x", by = by, na_rm = na_rm), info)
      # sums as sum() and group_summary() give them: NA wins over NaN
      sums <- group_sum(p, "x", by = by, na_rm = na_rm)
      expect_agrees(sums$x, group_summary(u, "x", by = by, stats = "sum", na_rm = na_rm)$x_sum, info)
      expect_same(group_n_distinct(p, "x", by = by, na_rm = na_rm),
                  group_n_distinct(u, "x", by = by, na_rm = na_rm), info = info)
    }
  }
})

test_that("partitions match their columns by name, however they are selected", {
  a <- data.frame(g = 1, x = 1, y = 2)
  b <- data.frame(g = 2, y = 3, x = 5)
  u <- rbind(a, b)
  p <- partitions(list(a, b))
  expect_same(group_sum(p, by = "g"), group_sum(u, by = "g"))
  # positions name the columns of partition 1
  expect_same(group_sum(p, 2:3, by = 1), group_sum(u, 2:3, by = 1))
  expect_same(group_summary(p, 3, stats = c("n", "sum")), group_summary(u, 3, stats = c("n", "sum")))
  expect_same(freq_table(p, 2, 3), freq_table(u, 2, 3))
  expect_same(row_stats(p, 2:3, "sum"), row_stats(u, 2:3, "sum"))
  flagged <- list(data.frame(x = c(1, NA), skip = c(FALSE, TRUE)), data.frame(skip = c(TRUE, FALSE), x = c(NA, 2)))
  expect_same(row_stats(partitions(flagged), "x", "n_missing", indicators = 2),
              row_stats(do.call(rbind, flagged), "x", "n_missing", indicators = 2))
  expect_same(group_n_distinct(p, c("y", "x")), group_n_distinct(u, c("y", "x")))
  # integer and double keys combine as rbind() combines them
  ints <- list(data.frame(id = 1:2, x = 1:2), data.frame(id = c(2, 3), x = c(10, 20)))
  expect_same(group_sum(partitions(ints), "x", by = "id"), group_sum(do.call(rbind, ints), "x", by = "id"))
  # integer64 values are numbers to the verbs of numbers
  skip_if_not_installed("bit64")
  big <- list(data.frame(g = 1, x = 1), data.frame(g = 1:2, x = bit64::as.integer64(c(2, 3))))
  expect_same(group_sum(partitions(big), "x", by = "g"), data.frame(g = c(1, 2), x = c(3, 3)))
})

test_that("a partition whose columns do not combine exactly is refused by name", {
  one <- function(...) data.frame(..., stringsAsFactors = FALSE)
  cases <- list(
    list(list(one(id = 1:2, x = 1:2), one(id = bit64::as.integer64(2:3), x = c(10, 20))), "id", NULL,
         "In partition 2: column id is integer64, but integer in partition 1."),
    list(list(one(id = bit64::as.integer64(2:3), x = c(10, 20)), one(id = 1:2, x = 1:2)), "id", NULL,
         "In partition 2: column id is integer, but integer64 in partition 1."),
    list(list(y2020 = one(id = 1L, x = 1), y2021 = one(id = "1", x = 2)), "id", "x",
         "In partition 2 (y2021): column id is character, but integer in partition 1 (y2020)."),
    list(list(one(day = as.Date("2020-01-01"), x = 1), one(day = "2020-01-01", x = 2)), "day", "x",
         "In partition 2: column day is character, but Date in partition 1."),
    list(list(one(g = 1, x = 1), one(g = 2, x = "2")), "g", "x",
         "In partition 2: `cols` must select logical, integer or double columns; not: x."),
    list(list(one(g = 1, x = 1), one(g = 2, z = 2)), "g", "x",
         "In partition 2: `cols` names columns that do not exist: x. Available columns: g, z."),
    list(list(one(g = 1, x = 1, z = 3), one(g = 2, x = 2)), "g", NULL,
         "In partition 2: `cols = NULL` takes the columns x, but x, z in partition 1: select the columns in `cols`."),
    list(list(one(g = 1, x = 1), one(g = 2, x = 2, z = 3)), "g", NULL,
         "In partition 2: `cols = NULL` takes the columns x, z, but x in partition 1: select the columns in `cols`.")
  )
  for (case in cases) {
    expect_error_no_call(group_sum(partitions(case[[1]]), case[[3]], by = case[[2]]), case[[4]],
                         class = "brisvane_error_partition")
  }
  expect_error_no_call(
    group_n_distinct(partitions(list(one(g = 1, x = 1), one(g = 1, x = "1"))), "x", by = "g"),
    "In partition 2: column x is character, but double in partition 1.",
    class = "brisvane_error_partition"
  )
  expect_error_no_call(
    freq_table(partitions(list(one(x = factor("a")), one(x = "a"))), "x"),
    "In partition 2: column x is character, but factor in partition 1.",
    class = "brisvane_error_partition"
  )
  skip_if_not_installed("dplyr")
  expect_error_no_call(
    group_sum(partitions(list(dplyr::group_by(one(g = 1, x = 1), g), one(g = 2, x = 2))), "x"),
    "In partition 2: the data are not grouped, but grouped by g in partition 1.",
    class = "brisvane_error_partition"
  )
})

test_that("an empty partition leaves the group of all rows whole", {
  p <- partitions(list(mtcars, mtcars[0, ]))
  expect_same(group_summary(p, "mpg", stats = c("median", "p90", "mad")),
              group_summary(mtcars, "mpg", stats = c("median", "p90", "mad")))
  expect_same(group_quantiles(partitions(list(mtcars[0, ], mtcars, mtcars[0, ])), "mpg"),
              group_quantiles(mtcars, "mpg"))
  for (kind in c("sampling", "frequency")) {
    expect_same(group_summary(p, "mpg", stats = c("n", "mean", "sd", "se"), w = "wt", weights = kind),
                group_summary(mtcars, "mpg", stats = c("n", "mean", "sd", "se"), w = "wt", weights = kind))
  }
  empty <- partitions(list(mtcars[0, ], mtcars[0, ]))
  expect_same(group_summary(empty, "mpg", stats = c("n", "mean", "median")),
              group_summary(mtcars[0, ], "mpg", stats = c("n", "mean", "median")))
})

test_that("spread groups count distinct values exactly, and take no spread from infinities", {
  parts <- list(data.frame(g = c(1, 1, 2, 3), v = c(NA, 1, NaN, Inf)),
                data.frame(g = c(1, 2, 2, 3), v = c(2, NA, 3, 1)))
  u <- do.call(rbind, parts)
  for (na_rm in c(FALSE, TRUE)) {
    expect_same(group_n_distinct(partitions(parts), "v", by = "g", na_rm = na_rm),
                group_n_distinct(u, "v", by = "g", na_rm = na_rm))
  }
  expect_same(group_n_distinct(partitions(parts), "v", by = "g", na_rm = TRUE)$v, c(2L, 1L, 2L))
  # sd() of values with Inf or -Inf is NaN; of one value, NA
  inf <- list(data.frame(g = c(1, 2, 3), x = c(1, Inf, -Inf)), data.frame(g = c(1, 2, 3), x = c(Inf, 2, -Inf)))
  u <- do.call(rbind, inf)
  want <- unname(vapply(split(u$x, u$g), sd, 1))
  weighted <- partitions(lapply(inf, function(d) transform(d, w = 2)))
  for (kind in c("none", "sampling", "frequency")) {
    got <- if (kind == "none") group_summary(partitions(inf), "x", by = "g", stats = c("mean", "sd", "se"))
           else group_summary(weighted, "x", by = "g", w = "w", weights = kind, stats = c("mean", "sd", "se"))
    expect_same(got$x_sd, want, info = kind)
    expect_same(got$x_se, want, info = kind)
    expect_same(got$x_mean, c(Inf, Inf, -Inf), info = kind)
  }
  one <- group_summary(partitions(list(data.frame(g = 1, x = -Inf), data.frame(g = 1, x = NA))), "x",
                       by = "g", stats = c("n", "sd"), na_rm = TRUE)
  expect_same(one$x_sd, sd(-Inf))
  # the frequency weights of a total below 1 have no spread, and no warning
  small <- list(data.frame(g = 1, x = 1, w = 0.25), data.frame(g = 1, x = 3, w = 0.5))
  expect_no_warning(got <- group_summary(partitions(small), "x", by = "g", w = "w", weights = "frequency",
                                         stats = c("n", "sd")))
  expect_same(got$x_sd, NA_real_)
})

test_that("dates and times of spread groups keep their class", {
  d <- data.frame(g = c(1, 1, 2, 2, 1), day = as.Date("2024-01-01") + c(0, 10, 3, 5, 7), w = c(1, 2, 0, 1, 3))
  p <- partitions(list(d[1:2, ], d[3:5, ]))
  expect_same(group_mean(p, "day", by = "g"), group_mean(d, "day", by = "g"))
  expect_same(group_summary(p, "day", by = "g", stats = c("n", "mean", "min", "max")),
              group_summary(d, "day", by = "g", stats = c("n", "mean", "min", "max")))
  got <- group_mean(p, "day", by = "g", w = "w")
  expect_s3_class(got$day, "Date")
  expect_equal(got, group_mean(d, "day", by = "g", w = "w"))
})

test_that("verbs that do not take partitions say so, and which verbs do", {
  p <- partitions(list(mtcars))
  message <- paste("`data` is partitions, which this verb does not take: only group_summary(),",
                   "group_sum(), group_mean(), group_n_distinct(), group_quantiles(), group_cumsum(),",
                   "freq_table(), row_stats(), panel_lag(), panel_lead(), panel_diff(), panel_growth()",
                   "and panel_roll() take partitions.")
  expect_error_no_call(cor_pairs(p, c("mpg", "hp")), message)
  expect_error_no_call(as_grouping(p, "cyl"), message)
  # an argument the combination of spread groups does not know is refused
  # with what to do
  two <- partitions(list(data.frame(g = 1, x = 1), data.frame(g = 1, x = 2)))
  args <- list(cols = "x", by = "g", order = "sorted", na_rm = TRUE, w = NULL)
  s <- stacked_groups(run_partitions(two, "group_sum", args)$runs, "sorted")
  expect_error_no_call(
    refuse_unknown_arguments(s, "group_sum", args, c("cols", "by", "order", "w")),
    paste("Group g = 1 spreads over partitions 1, 2: its rows must lie in one partition for `na_rm`",
          "other than its default: leave `na_rm` at its default, or split the data so that each group",
          "lies in one partition."),
    class = "brisvane_error_partition"
  )
})

test_that("a partition that warns or whose worker dies is named", {
  dir <- tempfile("partitions")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  paths <- file.path(dir, paste0("wave", 1:3, ".rds"))
  for (i in 1:3) saveRDS(data.frame(g = i, x = i), paths[i])
  warns <- function(path) {
    if (grepl("wave2", path)) warning("odd codes in this file")
    readRDS(path)
  }
  w <- expect_warning(group_sum(partitions(paths, read = warns), "x", by = "g"),
                      class = "brisvane_warning_partition")
  expect_same(conditionMessage(w), sprintf("In partition 2 (%s): odd codes in this file", paths[2]))

  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  future::plan(future::multisession, workers = 2)
  w <- expect_warning(group_sum(partitions(paths, read = warns), "x", by = "g"),
                      class = "brisvane_warning_partition")
  expect_same(conditionMessage(w), sprintf("In partition 2 (%s): odd codes in this file", paths[2]))
  # a worker lost is lost to its plan: each death gets a plan of its own
  for (stop_worker in list(function() tools::pskill(Sys.getpid()), function() quit(save = "no"))) {
    future::plan(future::multisession, workers = 2)
    dies <- function(path) {
      if (grepl("wave3", path)) stop_worker()
      readRDS(path)
    }
    err <- expect_error(group_sum(partitions(paths, read = dies), "x", by = "g"),
                        class = "brisvane_error_partition")
    expect_match(conditionMessage(err), sprintf(
      "In partition 3 (%s): the R process that summarised it stopped before sending its result back; future reports: ",
      paths[3]), fixed = TRUE)
    expect_null(conditionCall(err))
  }
  # with more partitions than workers, a worker holds several, all named
  future::plan(future::multisession, workers = 2)
  more <- c(paths, file.path(dir, "wave4.rds"))
  saveRDS(data.frame(g = 4, x = 4), more[4])
  dies <- function(path) {
    if (grepl("wave3", path)) quit(save = "no")
    readRDS(path)
  }
  err <- expect_error(group_sum(partitions(more, read = dies), "x", by = "g"),
                      class = "brisvane_error_partition")
  expect_match(conditionMessage(err), sprintf(
    "In partitions 3 (%s), 4 (%s): the R process that summarised them stopped before sending their results back; future reports: ",
    more[3], more[4]), fixed = TRUE)
  expect_same(list.files(tempdir(), "^brisvane-results-"), character())
})

test_that("many spread groups, over several blocks of the fold, agree with the bound partitions", {
  # Firms over yearly files: each year holds 80% of 70,000 firms, so that
  # nearly every firm spreads, over more groups than one block of the fold
  # takes; missing values, NaN, infinities, -0 and zero weights among them.
  # By firm and letter, most groups lie in one partition.
  set.seed(31)
  years <- lapply(1:4, function(i) {
    firm <- sort(sample(7e4, 5.6e4))
    d <- data.frame(firm = firm, x = round(rnorm(length(firm), 100, 15), 2),
                    w = sample(c(0, 0.5, 1, 2), length(firm), TRUE),
                    k = sample(c(letters, NA), length(firm), TRUE))
    d$x[sample(nrow(d), 400)] <- sample(c(NA, NaN, Inf, -Inf, -0), 400, TRUE)
    d
  })
  u <- do.call(rbind, years)
  p <- partitions(years)
  expect_true(sum(table(u$firm) > 1) > 65536)
  stats <- c("n", "mean", "sd", "se", "min", "max", "sum")
  exact <- c("firm", "x_n", "x_min", "x_max")
  for (na_rm in c(FALSE, TRUE)) {
    info <- paste("na_rm =", na_rm)
    got <- group_summary(p, "x", by = "firm", stats = stats, na_rm = na_rm)
    want <- group_summary(u, "x", by = "firm", stats = stats, na_rm = na_rm)
    expect_agrees(got, want, info)
    expect_same(got[exact], want[exact], info = info)
    for (kind in c("sampling", "frequency")) {
      got <- group_summary(p, "x", by = "firm", stats = stats, w = "w", weights = kind, na_rm = na_rm)
      want <- group_summary(u, "x", by = "firm", stats = stats, w = "w", weights = kind, na_rm = na_rm)
      expect_agrees(got, want, paste(info, kind))
      expect_same(got[setdiff(exact, if (kind == "frequency") "x_n")],
                  want[setdiff(exact, if (kind == "frequency") "x_n")], info = paste(info, kind))
    }
    expect_agrees(group_mean(p, "x", by = "firm", na_rm = na_rm), group_mean(u, "x", by = "firm", na_rm = na_rm), info)
    expect_agrees(group_mean(p, "x", by = "firm", w = "w", na_rm = na_rm),
                  group_mean(u, "x", by = "firm", w = "w", na_rm = na_rm), info)
    expect_agrees(group_sum(p, "x", by = c("k", "firm"), order = "first", na_rm = na_rm),
                  group_sum(u, "x", by = c("k", "firm"), order = "first", na_rm = na_rm), info)
    expect_same(group_n_distinct(p, c("x", "k"), by = "firm", na_rm = na_rm),
                group_n_distinct(u, c("x", "k"), by = "firm", na_rm = na_rm), info = info)
  }
  expect_same(freq_table(p, "firm"), freq_table(u, "firm"))
})

test_that("the partitions' results stack as rbind() stacks them", {
  frames <- function(...) lapply(list(...), function(v) { d <- data.frame(k = seq_along(v)); d$v <- v; d })
  lo_hi <- c("lo", "hi")
  cases <- list(
    numbers = frames(1:2, c(2.5, -0), c(TRUE, NA)),
    logical_integer = frames(NA, 3L),
    text = frames(c("a", NA), "b"),
    text_and_numbers = frames("a", 1.5),
    # levels united in order of appearance; a partition without rows adds none
    factors = frames(factor(c("b", NA), levels = c("z", "b")), factor("a"), factor(character(), levels = "q"),
                     factor(c("z", "a"))),
    ordered = frames(factor("lo", lo_hi, ordered = TRUE), factor("hi", rev(lo_hi), ordered = TRUE)),
    ordered_and_not = frames(factor("lo", lo_hi, ordered = TRUE), factor("mid")),
    level_na = frames(addNA(factor("a")), factor(c("b", NA))),
    no_levels = frames(factor(NA), factor("a")),
    dates = frames(as.Date("2020-01-01") + 0:1, structure(18000L, class = "Date")),
    times = frames(as.POSIXct("2020-01-01 10:00", tz = "UTC"), as.POSIXct("2021-06-01 12:30", tz = "UTC")),
    times_in_two_zones = frames(as.POSIXct("2020-01-01 10:00", tz = "UTC"),
                                as.POSIXct("2020-01-01 10:00", tz = "Europe/Paris")),
    durations = frames(as.difftime(1:2, units = "hours"), as.difftime(3, units = "hours")),
    durations_in_two_units = frames(as.difftime(1, units = "hours"), as.difftime(30, units = "mins")),
    empty = lapply(frames(1, 2L), `[`, 0L, , drop = FALSE)
  )
  if (requireNamespace("bit64", quietly = TRUE)) {
    cases$integer64 <- frames(bit64::as.integer64(c(1, NA)), bit64::as.integer64(2^40))
  }
  if (requireNamespace("haven", quietly = TRUE)) {
    cases$labelled <- frames(haven::labelled(c(1, 2), c(a = 1)), haven::labelled(3, c(a = 1)))
  }
  for (name in names(cases)) {
    expect_same(stacked_frames(cases[[name]]), do.call(rbind, cases[[name]]), info = name)
  }
})

test_that("the verbs run with one thread per worker, or as partitions() asks", {
  paths <- write_partition_files()
  on.exit(unlink(dirname(paths[1]), recursive = TRUE), add = TRUE)
  # a reader that marks each row with the thread setting where it runs (the
  # setting, not brisvane_threads(): a build without OpenMP, or R CMD check,
  # runs fewer threads than are set)
  reports <- function(path) {
    d <- readRDS(path)
    d$threads <- rep(getOption("brisvane.threads", NA_integer_), nrow(d))
    d
  }
  threads_seen <- function(...) {
    unique(row_stats(partitions(paths, read = reports, ...), "threads", "max"))
  }
  for (bad in list(0, 1.5, -1, "2", NA, c(1, 2), TRUE)) {
    expect_error_no_call(partitions(paths, threads = bad),
                         "`threads` must be NULL or a whole number from 1 up.")
  }
  if (requireNamespace("future", quietly = TRUE)) {
    old <- future::plan(future::sequential)
    on.exit(future::plan(old), add = TRUE)
  }
  # in this session: the count in force, or the one asked for, restored after
  expect_same(with_threads(3L, threads_seen()), 3)
  expect_same(with_threads(3L, c(threads_seen(threads = 2), getOption("brisvane.threads"))), c(2, 3))
  expect_output(print(partitions(paths, threads = 2)), "threads on each partition: 2")

  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  future::plan(future::multisession, workers = 2)
  expect_same(with_threads(3L, threads_seen()), 1)
  expect_same(threads_seen(threads = 2), 2)
})
