# group_cumsum() and the panel verbs over partitions that each hold whole
# units, against the same verb on the partitions bound together by rbind():
# the results must be identical(), row for row in the partitions' order.

# A monthly panel of firms in regions, rows shuffled, with gaps in time, a
# repeated firm number in two regions, a missing firm, and values with NA,
# NaN, +-Inf and -0.  Partition r holds region r, except that firms of
# region "c" also split by firm, so that partitions differ in size; one
# firm has a single row.
panel_fixture <- function(seed = 7) {
  set.seed(seed)
  firms <- data.frame(region = rep(c("a", "b", "c"), c(6, 5, 9)),
                      firm = c(1:6, 1:5, c(7:14, NA)))
  d <- do.call(rbind, lapply(seq_len(nrow(firms)), function(i) {
    months <- sort(sample(0:23, if (i == 3) 1 else sample(8:20, 1)))
    data.frame(region = firms$region[i], firm = firms$firm[i],
               month = as.Date("2022-01-01") + round(months * 30.44) + sample(0:9, length(months), TRUE),
               t = months)
  }))
  n <- nrow(d)
  d$x <- round(rnorm(n, 10, 3), 2)
  d$x[sample(n, 12)] <- c(NA, NaN, Inf, -Inf, -0, 0, NA, NaN, 1e300, -1e300, NA, NA)
  d$y <- sample(c(1:50, NA), n, TRUE)
  d$size <- factor(sample(c("s", "m", "l"), n, TRUE), levels = c("s", "m", "l", "xl"))
  d$note <- sample(c("ok", "late", NA), n, TRUE)
  d <- d[sample(n), ]
  part <- ifelse(d$region == "c", paste0("c", d$firm %% 2), d$region)
  parts <- lapply(unname(split(d, part)), function(p) { rownames(p) <- NULL; p })
  list(parts = parts, union = do.call(rbind, parts))
}

px <- panel_fixture()

# The calls of every verb, as functions of the data, covering one and
# several columns, distances and statistics, fills, calendar units and
# values of every kind the verb takes.
panel_calls <- list(
  cumsum = function(d) group_cumsum(d, "x", by = c("region", "firm")),
  cumsum_all = function(d) group_cumsum(d, by = c("region", "firm"), na_rm = TRUE),
  lag = function(d) panel_lag(d, "x", "t", by = c("region", "firm")),
  lag_kinds = function(d) panel_lag(d, c("y", "size", "note", "month"), "t", by = c("region", "firm"),
                                    n = c(1, -2)),
  lag_fill = function(d) panel_lag(d, "y", "month", by = c("region", "firm"), n = 3, unit = "month",
                                   fill = 0L),
  lead = function(d) panel_lead(d, c("x", "y"), "month", by = c("region", "firm"), unit = "month"),
  diff = function(d) panel_diff(d, c("x", "y"), "t", by = c("region", "firm"), n = 1:2),
  growth = function(d) panel_growth(d, "x", "month", by = c("region", "firm"), n = 12,
                                    unit = "month", scale = 1),
  roll = function(d) panel_roll(d, c("x", "y"), "t", by = c("region", "firm"), window = 4),
  roll_dates = function(d) panel_roll(d, "month", "month", by = c("region", "firm"), window = 2,
                                      stats = c("min", "max", "mean"), unit = "month", na_rm = TRUE)
)

expect_panel_verbs <- function(p, union) {
  for (verb in names(panel_calls)) {
    expect_same(panel_calls[[verb]](p), panel_calls[[verb]](union), label = verb)
  }
}

test_that("the panel verbs over partitions of whole units give the results of the bound data", {
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  expect_panel_verbs(partitions(px$parts), px$union)
  # an empty partition adds nothing, as it adds no rows to the bound data
  empty <- c(px$parts[1L], list(px$parts[[2L]][0L, ]), px$parts[-1L])
  expect_panel_verbs(partitions(empty), do.call(rbind, empty))
  # a filter that leaves a partition without rows, and columns in another
  # order in one partition
  shuffled <- px$parts
  shuffled[[2L]] <- shuffled[[2L]][rev(names(shuffled[[2L]]))]
  filtered <- partitions(shuffled, filter = region != "b")
  kept <- px$union[px$union$region != "b", ]
  expect_same(panel_lag(filtered, "x", "t", by = c("region", "firm"), n = 1:2),
              panel_lag(kept, "x", "t", by = c("region", "firm"), n = 1:2))
  # positions name partition 1's columns
  expect_same(panel_diff(partitions(shuffled), 5, 4, by = 1:2),
              panel_diff(px$union, 5, 4, by = 1:2))
})

test_that("the panel verbs over .rds and .csv files, in this session and on two workers", {
  skip_if_not_installed("data.table")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  rds <- file.path(dir, sprintf("part%d.rds", seq_along(px$parts)))
  csv <- file.path(dir, sprintf("part%d.csv", seq_along(px$parts)))
  for (i in seq_along(px$parts)) {
    saveRDS(px$parts[[i]], rds[i])
    utils::write.csv(px$parts[[i]], csv[i], row.names = FALSE)
  }
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  expect_panel_verbs(partitions(rds), px$union)
  # the bound data of the files as data.table reads them (months as IDate,
  # the factor as text); the last file holds only the missing firm, which it
  # reads as logical, a key type that does not combine with integers
  csv <- csv[-length(csv)]
  from_csv <- do.call(rbind, lapply(csv, data.table::fread))
  for (verb in c("cumsum", "lag", "diff", "growth", "roll")) {
    expect_same(panel_calls[[verb]](partitions(csv)), panel_calls[[verb]](from_csv), label = verb)
  }
  skip_on_cran()
  skip_if_not_installed("future.apply")
  future::plan(future::multisession, workers = 2)
  expect_panel_verbs(partitions(rds), px$union)
  expect_same(panel_roll(partitions(csv), "x", "t", by = c("region", "firm"), stats = "sd"),
              panel_roll(from_csv, "x", "t", by = c("region", "firm"), stats = "sd"))
})

test_that("grouped data frames, tibbles and data.tables as partitions keep their kind", {
  skip_if_not_installed("dplyr")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  tibbles <- lapply(px$parts, tibble::as_tibble)
  grouped <- lapply(tibbles, dplyr::group_by, region)
  bound <- dplyr::group_by(dplyr::bind_rows(tibbles), region)
  # the groups are the units, and `by` adds to them
  expect_same(panel_lag(partitions(grouped), c("x", "y"), "t", by = "firm"),
              panel_lag(bound, c("x", "y"), "t", by = "firm"))
  expect_s3_class(panel_lag(partitions(grouped), c("x", "y"), "t", by = "firm"), "tbl_df")
  expect_same(group_cumsum(partitions(lapply(tibbles, dplyr::group_by, region, firm)), c("x", "y")),
              group_cumsum(dplyr::group_by(dplyr::bind_rows(tibbles), region, firm), c("x", "y")))
  tables <- lapply(px$parts, data.table::as.data.table)
  got <- panel_roll(partitions(tables), "x", "t", by = c("region", "firm"), stats = c("n", "sum"))
  expect_s3_class(got, "data.table")
  expect_same(got, panel_roll(data.table::rbindlist(tables), "x", "t", by = c("region", "firm"),
                              stats = c("n", "sum")))
})

test_that("factor levels, integer and double columns combine as rbind() combines them", {
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  one <- data.frame(id = 1L, t = 1:3, f = factor(c("b", "a", "b"), levels = c("b", "a", "z")),
                    v = c(1L, NA, 3L))
  two <- data.frame(id = c(2, 2), t = c(2, 1), f = factor(c("c", "a")), v = c(0.5, -0))
  p <- partitions(list(one, two))
  u <- rbind(one, two)
  expect_same(panel_lag(p, c("f", "v"), "t", by = "id"), panel_lag(u, c("f", "v"), "t", by = "id"))
  expect_same(levels(panel_lag(p, "f", "t", by = "id")), c("b", "a", "z", "c"))
  expect_same(group_cumsum(p, "v", by = "id"), group_cumsum(u, "v", by = "id"))
})

test_that("a unit spread over partitions is refused by name", {
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  # firm 2 of region b is in partitions 2 and 3, firm 9 of region c in 3 and 4
  moved <- px$parts
  moved[[3L]] <- rbind(moved[[3L]], moved[[2L]][moved[[2L]]$firm == 2, ][1L, ])
  moved[[2L]] <- moved[[2L]][-which(moved[[2L]]$firm == 2)[1L], ]
  moved[[4L]] <- rbind(moved[[4L]], transform(moved[[3L]][1L, ], firm = 9, t = 99))
  p <- partitions(moved)
  spread <- function(verb) {
    sprintf("Group region = b, firm = 2 spreads over partitions 2, 3: its rows must lie in one partition for %s.",
            verb)
  }
  for (verb in c("panel_lag", "panel_lead", "panel_diff", "panel_growth", "panel_roll")) {
    expect_error_no_call(get(verb)(p, "x", "t", by = c("region", "firm")), spread(paste0(verb, "()")),
                         class = "brisvane_error_partition")
  }
  expect_error_no_call(group_cumsum(p, "x", by = c("region", "firm")), spread("group_cumsum()"),
                       class = "brisvane_error_partition")
  # a missing key is a unit too
  expect_error_no_call(
    panel_lag(partitions(list(data.frame(g = NA_real_, t = 1, x = 1), data.frame(g = c(1, NA), t = 1:2, x = 2))),
              "x", "t", by = "g"),
    "Group g = NA spreads over partitions 1, 2: its rows must lie in one partition for panel_lag().",
    class = "brisvane_error_partition"
  )
})

test_that("without units, the single series must lie in one partition", {
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  series <- data.frame(year = c(2001, 2003, 2002, 2005), sales = c(10, 15, 12, 11))
  expect_same(panel_growth(partitions(list(series)), "sales", "year"), panel_growth(series, "sales", "year"))
  # a partition without rows holds no part of it
  expect_same(panel_lag(partitions(list(series[0L, ], series)), "sales", "year"),
              panel_lag(series, "sales", "year"))
  expect_error_no_call(
    panel_lag(partitions(list(series[1:2, ], series[3:4, ])), "sales", "year"),
    "Group of all rows spreads over partitions 1, 2: its rows must lie in one partition for panel_lag().",
    class = "brisvane_error_partition"
  )
  expect_error_no_call(group_cumsum(partitions(list(series[1:2, ], series[3:4, ])), "sales"),
    "Group of all rows spreads over partitions 1, 2: its rows must lie in one partition for group_cumsum().",
    class = "brisvane_error_partition")
})

test_that("the time column is checked as the verbs' other columns are", {
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  dated <- data.frame(id = 1, t = as.Date("2024-01-01") + 0:1, x = 1:2)
  numbered <- data.frame(id = 2, t = c(19723, 19724), x = 3:4)
  p <- partitions(list(dated, numbered))
  expect_error_no_call(panel_lag(p, "x", "t", by = "id"),
                       "In partition 2: column t is double, but Date in partition 1.",
                       class = "brisvane_error_partition")
  expect_error_no_call(panel_lag(p, "x", by = "id"),
                       "`time` is missing: give the time column by name or position.")
  expect_error_no_call(panel_roll(p, "x", dated$t, by = "id"),
                       "`time` must name the time column when `data` is partitions.")
  expect_error_no_call(panel_diff(p, "x", "t", by = list(c(1, 1, 2, 2))),
                       "`by` must name grouping columns when `data` is partitions.")
  # a unit's own errors come from its partition, named
  expect_error_no_call(panel_lag(partitions(list(dated, rbind(numbered, numbered))), "x", "t", by = "id"),
                       "In partition 2: `time` repeats the period 19723 in rows 1 and 3 of the unit id = 2.",
                       class = "brisvane_error_partition")
})

test_that("labelled values with declared missing values and integer64 values lag and change as in the bound data", {
  skip_if_not_installed("haven")
  skip_if_not_installed("bit64")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  answer <- function(x) haven::labelled_spss(x, c(yes = 1, no = 2, refused = 9), na_values = 9)
  one <- data.frame(id = c(1L, 1L, 1L), wave = c(3, 1, 2))
  one$a <- answer(c(9, 1, 2))
  one$big <- bit64::as.integer64(c(2^40, 5, NA))
  two <- data.frame(id = c(2L, 2L), wave = c(1, 2))
  two$a <- answer(c(2, 9))
  two$big <- bit64::as.integer64(c(-3, 2^52))
  p <- partitions(list(one, two))
  u <- rbind(one, two)
  expect_same(panel_lag(p, "a", "wave", by = "id"), panel_lag(u, "a", "wave", by = "id"))
  expect_same(panel_diff(p, c("a", "big"), "wave", by = "id"), panel_diff(u, c("a", "big"), "wave", by = "id"))
  expect_same(group_cumsum(p, "big", by = "id"), group_cumsum(u, "big", by = "id"))
})
