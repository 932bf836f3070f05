# The grouping object and the argument checks shared by every verb.

# The groups that base R finds: keys in ascending order (missing last) or in
# order of first appearance, with the rows of each group.
base_groups <- function(keys, order) {
  # each key as the rank of its distinct values; radix order sorts
  # characters by bytes and factors by level, missing values last
  ranks <- lapply(keys, function(x) {
    u <- unique(x)
    rank <- integer(length(u))
    rank[base::order(u, na.last = TRUE, method = "radix")] <- seq_along(u)
    rank[match(x, u)]
  })
  combined <- do.call(paste, c(ranks, sep = "\r"))
  first_rows <- which(!duplicated(combined))
  if (order == "sorted") {
    o <- do.call(base::order, c(unname(lapply(ranks, function(r) r[first_rows])),
                                method = "radix"))
    first_rows <- first_rows[o]
  }
  list(
    first = first_rows,
    rows = lapply(combined[first_rows], function(key) which(combined == key))
  )
}

random_keys <- function(n, seed) {
  set.seed(seed)
  int <- sample(c(-3L, 0L, 7L, NA), n, TRUE)
  list(
    integer = int,
    wide_integer = as.integer(sample(c(-2e9, 0, 2e9, NA), n, TRUE)),
    double = sample(c(2.5, -1, 0, NaN, NA, Inf), n, TRUE),
    logical = sample(c(TRUE, FALSE, NA), n, TRUE),
    factor = factor(sample(c("lo", "mid", "hi", NA), n, TRUE), levels = c("mid", "lo", "hi", "unused")),
    character = sample(c("b", "a", "B", "", NA), n, TRUE),
    date = as.Date("2024-01-01") + sample(c(0, 31, -5, NA), n, TRUE)
  )
}

test_that("groups of every key type match base R, sorted or by first appearance", {
  keys <- random_keys(300, 1)
  cases <- c(lapply(names(keys), function(name) keys[name]),
             list(keys[c("factor", "character")], keys[c("logical", "double", "integer")],
                  keys[c("date", "wide_integer", "character")]))
  for (key in cases) {
    for (order in c("sorted", "first")) {
      g <- as_grouping(key, by = key, order = order)
      expected <- base_groups(key, order)
      expect_identical(g$locations, expected$rows)
      expect_identical(g$sizes, lengths(expected$rows))
      expect_identical(g$n_groups, length(expected$rows))
      # keys keep the user's types, classes and levels
      expect_identical(g$keys, structure(lapply(key, function(x) x[expected$first]),
                                         class = "data.frame",
                                         row.names = .set_row_names(length(expected$first))))
      expect_identical(g$codes[unlist(g$locations)], rep(seq_len(g$n_groups), g$sizes))
      expect_identical(g$row_order, unlist(g$locations))
    }
  }
})

test_that("keys can be given as columns, positions, vectors or a list", {
  by_name <- as_grouping(warpbreaks, c("wool", "tension"))
  expect_identical(as_grouping(warpbreaks, 2:3), by_name)
  expect_identical(as_grouping(NULL, list(wool = warpbreaks$wool, tension = warpbreaks$tension)),
                   by_name)
  expect_identical(levels(by_name$keys$tension), c("L", "M", "H"))
  expect_identical(as.character(by_name$keys$tension), rep(c("L", "M", "H"), 2))
  # warpbreaks is stored group after group: the segment kernels read it as it is
  expect_true(by_name$stored_by_group)
  expect_identical(by_name$sizes, rep(9L, 6))
  single <- as_grouping(c(3L, 1L, 3L))
  expect_identical(single$keys, data.frame(key = c(1L, 3L)))
  expect_false(single$stored_by_group)
  expect_identical(single$row_order, c(2L, 1L, 3L))
  # the same object comes back, and is accepted as `by`
  expect_identical(as_grouping(by_name), by_name)
  expect_identical(as_grouping(warpbreaks, by_name), by_name)
})

test_that("no keys make one group of all rows, also with no rows", {
  g <- as_grouping(mtcars)
  expect_identical(g$n_groups, 1L)
  expect_identical(g$locations, list(seq_len(32)))
  expect_identical(dim(g$keys), c(1L, 0L))
  empty <- as_grouping(mtcars[0, ], "cyl")
  expect_identical(empty$n_groups, 0L)
  expect_identical(empty$keys, data.frame(cyl = double(0)))
  expect_identical(empty$locations, list())
  for (key in list(factor(character(0)), character(0), logical(0), double(0))) {
    none <- as_grouping(key)
    expect_identical(none$n_groups, 0L)
    expect_identical(none$keys$key, key)
  }
  all_missing <- as_grouping(list(a = c(NA, NA, NA), b = factor(c(NA, "u", NA))), c("a", "b"))
  expect_identical(all_missing$locations, list(2L, c(1L, 3L)))
})

test_that("many groups and wide combined keys keep their order", {
  set.seed(3)
  n <- 2e4
  keys <- list(a = sample.int(5000L, n, TRUE), b = sample(c(1e9, -1e9, 0.5), n, TRUE),
               c = sprintf("s%05d", sample.int(6000L, n, TRUE)))
  g <- as_grouping(keys, keys)
  expected <- base_groups(keys, "sorted")
  expect_identical(g$locations, expected$rows)
  expect_identical(g$keys$c, keys$c[expected$first])
})

test_that("keys whose combined codes pass the integer range still group exactly", {
  set.seed(4)
  n <- 60000
  keys <- list(a = sample(n) + 0.5, b = rev(seq_len(n)) * 1.5)
  keys$a[1:10] <- keys$a[11:20]
  keys$b[1:10] <- keys$b[11:20]
  g <- as_grouping(keys, keys)
  o <- order(keys$a, keys$b, method = "radix")
  first <- o[!duplicated(paste(keys$a, keys$b)[o])]
  expect_identical(g$n_groups, as.integer(n - 10))
  expect_identical(g$keys$a, keys$a[first])
  expect_identical(g$keys$b, keys$b[first])
  expect_identical(keys$b[g$row_order], rep(g$keys$b, g$sizes))
  expect_identical(g$locations[[match(keys$a[1], g$keys$a)]], c(1L, 11L))
})

test_that("a dplyr grouped data frame brings its own groups", {
  skip_if_not_installed("dplyr")
  grouped <- dplyr::group_by(mtcars, cyl, am)
  g <- as_grouping(grouped)
  expect_identical(g$locations, lapply(unname(as.list(attr(grouped, "groups")$.rows)), as.integer))
  expect_identical(g$locations, as_grouping(mtcars, c("cyl", "am"))$locations)
  expect_identical(g$keys, as_grouping(mtcars, c("cyl", "am"))$keys)
  expect_identical(g$codes, as_grouping(mtcars, c("cyl", "am"))$codes)
  first <- as_grouping(grouped, order = "first")
  expect_identical(first$locations, as_grouping(mtcars, c("cyl", "am"), order = "first")$locations)
  expect_identical(first$keys, as_grouping(mtcars, c("cyl", "am"), order = "first")$keys)
  # explicit columns win over the grouped data frame's own groups
  expect_identical(as_grouping(grouped, "gear")$keys, data.frame(gear = c(3, 4, 5)))
})

test_that("tibbles and data.tables are data frames like any other", {
  skip_if_not_installed("tibble")
  skip_if_not_installed("data.table")
  plain <- as_grouping(airquality, "Month")
  expect_identical(as_grouping(tibble::as_tibble(airquality), "Month"), plain)
  expect_identical(as_grouping(data.table::as.data.table(airquality), "Month"), plain)
})

test_that("bad arguments stop with a message that names them", {
  cases <- list(
    list(quote(as_grouping(mtcars, "cyll")),
         "`by` names columns that do not exist: cyll. Available columns: mpg, cyl, disp, hp, drat, wt, qsec, vs, am, gear, carb."),
    list(quote(as_grouping(mtcars, c(2, 12, 0))),
         "`by` positions must be whole numbers from 1 to 11: 12, 0."),
    list(quote(as_grouping(mtcars, TRUE)), "`by` must be column names or positions."),
    list(quote(as_grouping(mtcars, NA_character_)), "`by` must not hold NA."),
    list(quote(as_grouping(mtcars, "cyl", order = "random")),
         "`order` must be one of: \"sorted\", \"first\"."),
    list(quote(as_grouping(mtcars, list(1:3))),
         "`by` must hold key vectors with one element per row (32), not 3."),
    list(quote(as_grouping(list(a = 1:2, b = 1:3), "a")), "`data` must hold columns of equal length."),
    list(quote(as_grouping(list(a = 1:2, b = list(1, 2)), "a")), "`data` must hold atomic vectors as columns."),
    list(quote(as_grouping(mtcars, list(x = as.list(1:32)))), "`by` must hold atomic vectors as columns."),
    list(quote(as_grouping(mtcars[1:3, ], as_grouping(mtcars, "cyl"))),
         "`by` is a grouping of 32 rows, but `data` has 3 rows."),
    list(quote(as_grouping(environment(), "x")), "`data` must be a data frame or a list of columns.")
  )
  for (case in cases) expect_message_no_call(eval(case[[1]]), case[[2]])
  many <- as.data.frame(matrix(0, 1, 30))
  expect_message_no_call(
    as_grouping(many, "W"),
    paste0("`by` names columns that do not exist: W. Available columns: ",
           paste0("V", 1:20, collapse = ", "), ", ... (10 more).")
  )
  expect_identical(as_grouping(mtcars, "cyl")$n_groups, 3L)
})

test_that("shared checks: flags, choices and weights", {
  expect_message_no_call(check_flag(NA, "na_rm"), "`na_rm` must be TRUE or FALSE.")
  expect_message_no_call(check_flag(c(TRUE, FALSE), "na_rm"), "`na_rm` must be TRUE or FALSE.")
  expect_true(check_flag(TRUE, "na_rm"))
  cols <- data_columns(mtcars)$columns
  expect_identical(weight_vector(cols, "wt", 32L), mtcars$wt)
  # a single number is a weight on one row, never a column position
  expect_message_no_call(weight_vector(cols, 6, 32L),
                         "`w` must be the name of a weight column or a numeric vector with one weight per row (32), not one number.")
  expect_identical(weight_vector(list(x = 5), 6, 1L), 6)
  expect_identical(weight_vector(cols, rep(1L, 32), 32L), rep(1, 32))
  expect_null(weight_vector(cols, NULL, 32L))
  expect_message_no_call(weight_vector(cols, "wtt", 32L),
                         "`w` names columns that do not exist: wtt. Available columns: mpg, cyl, disp, hp, drat, wt, qsec, vs, am, gear, carb.")
  expect_message_no_call(weight_vector(cols, 1:3 + 0.5, 32L), "`w` must have one weight per row (32), not 3.")
  expect_message_no_call(weight_vector(cols, c("wt", "hp"), 32L),
                         "`w` must name one column or be a numeric vector.")
  expect_message_no_call(weight_vector(list(f = factor(1:2)), "f", 2L), "`w` must be numeric.")
})

test_that("a reused grouping is refused on data whose keys are not its own", {
  g <- as_grouping(mtcars, c("cyl", "gear"))
  resorted <- mtcars[order(mtcars$mpg), ]
  message <- paste("`by` is a grouping built on other values of cyl, gear than `data` holds;",
                   "build it again with as_grouping().")
  expect_message_no_call(group_mean(resorted, "mpg", by = g), message)
  expect_message_no_call(group_summary(resorted, "mpg", by = g), message)
  expect_message_no_call(as_grouping(resorted, g), message)
  changed <- mtcars
  changed$gear[3] <- 5
  expect_message_no_call(group_sum(changed, "mpg", by = g),
    "`by` is a grouping built on other values of gear than `data` holds; build it again with as_grouping().")
  # the same rows, also in a copy or with other value columns, are served
  copy <- data.frame(cyl = mtcars$cyl, gear = mtcars$gear, mpg = rev(mtcars$mpg))
  expect_identical(group_sum(copy, "mpg", by = g), group_sum(copy, "mpg", by = c("cyl", "gear")))
  expect_equal(group_sum(copy, "mpg", by = g)$mpg,
               as.vector(rowsum(copy$mpg, paste(copy$cyl, copy$gear))))
  expect_identical(group_mean(mtcars, "mpg", by = g), group_mean(mtcars, "mpg", by = c("cyl", "gear")))
  # a grouping of key vectors serves data without those columns
  k <- as_grouping(NULL, list(half = rep(1:2, each = 16)))
  expect_identical(group_sum(mtcars, "am", by = k)$am, c(sum(mtcars$am[1:16]), sum(mtcars$am[17:32])))
  skip_if_not_installed("dplyr")
  gd <- as_grouping(dplyr::group_by(mtcars, cyl))
  expect_message_no_call(group_sum(resorted, "mpg", by = gd),
    "`by` is a grouping built on other values of cyl than `data` holds; build it again with as_grouping().")
})

test_that("keys given alone are refused by as_grouping(), integer64 and labelled keys are read by value", {
  expect_message_no_call(as_grouping(mtcars, mtcars$cyl),
    "`by` holds one value per row rather than grouping columns of `data`; pass such keys in a list, as `by = list(cyl = mtcars$cyl)`.")
  expect_message_no_call(as_grouping(mtcars, as.character(mtcars$gear)),
    "`by` holds one value per row rather than grouping columns of `data`; pass such keys in a list, as `by = list(cyl = mtcars$cyl)`.")
  skip_if_not_installed("bit64")
  k <- bit64::as.integer64(c(7, NA, 0, -3, 0, NA))
  g <- as_grouping(list(k = k), "k")
  expect_identical(as.character(g$keys$k), c("-3", "0", "7", NA))
  expect_identical(g$sizes, c(1L, 2L, 1L, 2L))
  expect_identical(as_grouping(list(k = k), "k", order = "first")$sizes, c(1L, 2L, 2L, 1L))
  skip_if_not_installed("haven")
  l <- haven::labelled_spss(c(2, -9, 1, 99), na_values = -9, na_range = c(90, 100))
  gl <- as_grouping(list(l = l), "l")
  expect_identical(gl$sizes, c(1L, 1L, 2L))
  expect_identical(as.vector(unclass(gl$keys$l)), c(1, 2, NA))
})
