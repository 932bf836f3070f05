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
      expect_same(g$locations, expected$rows)
      expect_same(g$sizes, lengths(expected$rows))
      expect_same(g$n_groups, length(expected$rows))
      # keys keep the user's types, classes and levels
      expect_same(g$keys, structure(lapply(key, function(x) x[expected$first]),
                                         class = "data.frame",
                                         row.names = .set_row_names(length(expected$first))))
      expect_same(g$codes[unlist(g$locations)], rep(seq_len(g$n_groups), g$sizes))
      expect_same(g$row_order, unlist(g$locations))
    }
  }
})

test_that("keys can be given as columns, positions, vectors or a list", {
  by_name <- as_grouping(warpbreaks, c("wool", "tension"))
  expect_same(as_grouping(warpbreaks, 2:3), by_name)
  expect_same(as_grouping(NULL, list(wool = warpbreaks$wool, tension = warpbreaks$tension)),
                   by_name)
  expect_same(levels(by_name$keys$tension), c("L", "M", "H"))
  expect_same(as.character(by_name$keys$tension), rep(c("L", "M", "H"), 2))
  # warpbreaks is stored group after group: the segment kernels read it as it is
  expect_true(by_name$stored_by_group)
  expect_same(by_name$sizes, rep(9L, 6))
  single <- as_grouping(c(3L, 1L, 3L))
  expect_same(single$keys, data.frame(key = c(1L, 3L)))
  expect_false(single$stored_by_group)
  expect_same(single$row_order, c(2L, 1L, 3L))
  # the same object comes back, and is accepted as `by`
  expect_same(as_grouping(by_name), by_name)
  expect_same(as_grouping(warpbreaks, by_name), by_name)
})

test_that("no keys make one group of all rows, also with no rows", {
  g <- as_grouping(mtcars)
  expect_same(g$n_groups, 1L)
  expect_same(g$locations, list(seq_len(32)))
  expect_same(dim(g$keys), c(1L, 0L))
  empty <- as_grouping(mtcars[0, ], "cyl")
  expect_same(empty$n_groups, 0L)
  expect_same(empty$keys, data.frame(cyl = double(0)))
  expect_same(empty$locations, list())
  for (key in list(factor(character(0)), character(0), logical(0), double(0))) {
    none <- as_grouping(key)
    expect_same(none$n_groups, 0L)
    expect_same(none$keys$key, key)
  }
  all_missing <- as_grouping(list(a = c(NA, NA, NA), b = factor(c(NA, "u", NA))), c("a", "b"))
  expect_same(all_missing$locations, list(2L, c(1L, 3L)))
})

test_that("many groups and wide combined keys keep their order", {
  set.seed(3)
  n <- 2e4
  keys <- list(a = sample.int(5000L, n, TRUE), b = sample(c(1e9, -1e9, 0.5), n, TRUE),
               c = sprintf("s%05d", sample.int(6000L, n, TRUE)))
  g <- as_grouping(keys, keys)
  expected <- base_groups(keys, "sorted")
  expect_same(g$locations, expected$rows)
  expect_same(g$keys$c, keys$c[expected$first])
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
  expect_same(g$n_groups, as.integer(n - 10))
  expect_same(g$keys$a, keys$a[first])
  expect_same(g$keys$b, keys$b[first])
  expect_same(keys$b[g$row_order], rep(g$keys$b, g$sizes))
  expect_same(g$locations[[match(keys$a[1], g$keys$a)]], c(1L, 11L))
})

test_that("a dplyr grouped data frame brings its own groups", {
  skip_if_not_installed("dplyr")
  grouped <- dplyr::group_by(mtcars, cyl, am)
  g <- as_grouping(grouped)
  expect_same(g$locations, lapply(unname(as.list(attr(grouped, "groups")$.rows)), as.integer))
  expect_same(g$locations, as_grouping(mtcars, c("cyl", "am"))$locations)
  expect_same(g$keys, as_grouping(mtcars, c("cyl", "am"))$keys)
  expect_same(g$codes, as_grouping(mtcars, c("cyl", "am"))$codes)
  first <- as_grouping(grouped, order = "first")
  expect_same(first$locations, as_grouping(mtcars, c("cyl", "am"), order = "first")$locations)
  expect_same(first$keys, as_grouping(mtcars, c("cyl", "am"), order = "first")$keys)
  # explicit columns add to the grouped data frame's own groups, as
  # group_by(.add = TRUE) does
  expect_same(as_grouping(grouped, "gear")$keys, as_grouping(mtcars, c("cyl", "am", "gear"))$keys)
})

test_that("tibbles and data.tables are data frames like any other", {
  skip_if_not_installed("tibble")
  skip_if_not_installed("data.table")
  plain <- as_grouping(airquality, "Month")
  expect_same(as_grouping(tibble::as_tibble(airquality), "Month"), plain)
  expect_same(as_grouping(data.table::as.data.table(airquality), "Month"), plain)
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
  for (case in cases) expect_error_no_call(eval(case[[1]]), case[[2]])
  many <- as.data.frame(matrix(0, 1, 30))
  expect_error_no_call(
    as_grouping(many, "W"),
    paste0("`by` names columns that do not exist: W. Available columns: ",
           paste0("V", 1:20, collapse = ", "), ", ... (10 more).")
  )
  expect_same(as_grouping(mtcars, "cyl")$n_groups, 3L)
})

test_that("shared checks: flags, choices and weights", {
  expect_error_no_call(check_flag(NA, "na_rm"), "`na_rm` must be TRUE or FALSE.")
  expect_error_no_call(check_flag(c(TRUE, FALSE), "na_rm"), "`na_rm` must be TRUE or FALSE.")
  expect_true(check_flag(TRUE, "na_rm"))
  cols <- data_columns(mtcars)$columns
  expect_same(weight_vector(cols, "wt", 32L), mtcars$wt)
  # a single number is a weight on one row, never a column position
  expect_error_no_call(weight_vector(cols, 6, 32L),
                       "`w` must be the name of a weight column or a numeric vector with one weight per row (32), not one number.")
  expect_same(weight_vector(list(x = 5), 6, 1L), 6)
  expect_same(weight_vector(cols, rep(1L, 32), 32L), rep(1, 32))
  expect_null(weight_vector(cols, NULL, 32L))
  expect_error_no_call(weight_vector(cols, "wtt", 32L),
                       "`w` names columns that do not exist: wtt. Available columns: mpg, cyl, disp, hp, drat, wt, qsec, vs, am, gear, carb.")
  expect_error_no_call(weight_vector(cols, 1:3 + 0.5, 32L), "`w` must have one weight per row (32), not 3.")
  expect_error_no_call(weight_vector(cols, c("wt", "hp"), 32L),
                       "`w` must name one column or be a numeric vector.")
  expect_error_no_call(weight_vector(list(f = factor(1:2)), "f", 2L), "`w` must be numeric.")
})

# ---------------------------------------------------------------------------
# The codes themselves, against match() on the distinct keys: sorted as
# order(method = "radix") sorts them (strings by their UTF-8 bytes), or in
# order of first appearance.
codes_by_match <- function(x, order) {
  u <- unique(x)
  if (order == "sorted") {
    sortable <- if (is.character(u)) enc2utf8(u) else u
    u <- u[base::order(sortable, na.last = TRUE, method = "radix")]
  }
  match(x, u)
}

# One key of each type, with missing values, repeated and absent values.
key_cases <- function(n, seed) {
  set.seed(seed)
  latin1 <- iconv(c("caf\u00e9", "na\u00efve"), "UTF-8", "latin1")
  mixed <- c(latin1, "caf\u00e9", "na\u00efve", "\u00f6l", "zebra", NA)
  list(
    integer = sample(c(-3L, 0L, 7L, 2L, NA), n, TRUE),
    integer_extremes = sample(c(-.Machine$integer.max, -.Machine$integer.max + 1L, NA), n, TRUE),
    wide_integer = sample(c(-2147483647L, 2147483647L, 0L, NA), n, TRUE),
    double = sample(c(2.5, -1, 0, -0, NaN, NA, Inf, -Inf, 1e-300, 1 + 2^-52), n, TRUE),
    nan_first = c(NaN, sample(c(NA, NaN, 1), n - 1, TRUE)),
    logical = sample(c(TRUE, FALSE, NA), n, TRUE),
    factor = factor(sample(c("lo", "hi", NA), n, TRUE), levels = c("mid", "lo", "unused", "hi", "top")),
    character = sample(c("b", "a", "B", "", NA, "a b", "\u00e9t\u00e9"), n, TRUE),
    encodings = sample(mixed, n, TRUE),
    date = as.Date("2024-01-01") + sample(c(0, 31, -5, NA), n, TRUE),
    datetime = as.POSIXct("2024-03-01 12:00:00", tz = "UTC") + sample(c(0, 0.5, -3600, NA), n, TRUE)
  )
}

test_that("codes of every key type equal match() on the sorted or first distinct keys", {
  keys <- key_cases(500, 11)
  for (name in names(keys)) {
    for (order in c("sorted", "first")) {
      g <- as_grouping(keys[name], name, order = order)
      expected <- codes_by_match(keys[[name]], order)
      expect_same(g$codes, expected, label = paste(name, order))
      expect_same(g$sizes, tabulate(expected, max(expected)), label = paste(name, order))
    }
  }
  # the same accented words in latin1 and in UTF-8 are one key each
  g <- as_grouping(keys["encodings"], "encodings")
  expect_same(g$n_groups, 5L)
  expect_same(enc2utf8(as.character(g$keys$encodings[1:4])),
                   c("caf\u00e9", "na\u00efve", "zebra", "\u00f6l"))
  # NA and NaN are two groups after every number, in order of first appearance
  g <- as_grouping(keys["nan_first"], "nan_first")
  expect_same(g$keys$nan_first, c(1, NaN, NA))
})

test_that("thousands of strings sharing long prefixes sort by their bytes", {
  set.seed(16)
  stems <- c("prefix--", "prefix--\u00e9", "prefix-", "PREFIX--", "pr\u00e9fix--", "")
  words <- unique(paste0(sample(stems, 8000, TRUE), sample(c("", letters, "\u00fc"), 8000, TRUE),
                         sample(0:999, 8000, TRUE)))
  # a third of the accented words declared latin1
  latin1 <- sample(length(words), length(words) %/% 3)
  words[latin1] <- iconv(words[latin1], "UTF-8", "latin1")
  x <- c(sample(c(words, NA), 30000, TRUE), words)
  for (order in c("sorted", "first")) {
    g <- as_grouping(x, order = order)
    expect_same(g$codes, codes_by_match(x, order))
  }
})

test_that("a string with no declared encoding and its UTF-8 twin are one key; raw bytes are not", {
  utf8 <- "\u00e9t\u00e9"
  native <- utf8
  Encoding(native) <- "unknown"
  raw <- utf8
  Encoding(raw) <- "bytes"
  x <- c(utf8, native, raw, "ete", raw, utf8)
  g <- as_grouping(x)
  expect_same(g$codes, c(2L, 2L, 3L, 1L, 3L, 2L))
  # (neither match() nor unique() is an oracle here: once one string is raw
  # bytes they compare the others by their objects or bytes too)
})

test_that("strings that agree on whole blocks of eight bytes sort by the bytes after", {
  # texts equal up to 8, 16 or 24 bytes, and prefixes of each other ending
  # on those boundaries, in runs both longer and shorter than 16
  set.seed(17)
  stems <- c("abcdefgh", "abcdefghabcdefgh", "abcdefghabcdefghabcdefgh", "abcdefg", "abcdefghi")
  words <- unique(c(stems, paste0(sample(stems, 3000, TRUE), sample(c("", "0", "a", "zz"), 3000, TRUE),
                                  sample(c("", 0:99), 3000, TRUE))))
  ids <- sprintf("id%010d", sample(1e5, 2000))
  x <- c(sample(c(words, ids, NA, ""), 20000, TRUE), words)
  for (order in c("sorted", "first")) {
    expect_same(as_grouping(x, order = order)$codes, codes_by_match(x, order))
  }
})

test_that("a string key is coded the same by any number of threads", {
  # enough rows for 2, 3 and 4 threads to share the coding; an accented
  # word's latin1 twin, NA and raw bytes first appear in the last rows,
  # which another thread numbers than the first rows
  set.seed(18)
  n <- 6e5
  words <- c(sprintf("id%010d", sample(1e6, 3e4)), "", "caf\u00e9", "na\u00efve")
  late <- c(iconv(c("caf\u00e9", "na\u00efve"), "UTF-8", "latin1"), NA, "late")
  raw <- "\u00e9t\u00e9"
  Encoding(raw) <- "bytes"
  x <- c(sample(words, n - 1000, TRUE), sample(c(words, late, raw), 1000, TRUE))
  for (order in c("sorted", "first")) {
    g <- expect_same_for_any_threads(as_grouping(x, order = order))
    # the raw bytes sort by their bytes, as the same bytes read as UTF-8 do
    utf8 <- x
    utf8[x %in% raw] <- "\u00e9t\u00e9"
    expect_same(g$codes, codes_by_match(utf8, order), label = order)
    expect_same(g$sizes, tabulate(g$codes, g$n_groups))
    expect_same(g$keys$key, x[match(seq_len(g$n_groups), g$codes)])
  }
})

test_that("bit64 integers group by their 64-bit values, missing last", {
  skip_if_not_installed("bit64")
  x <- bit64::as.integer64(c("9007199254740993", "0", NA, "-9223372036854775807",
                             "9007199254740992", "0", "9223372036854775807", NA))
  g <- as_grouping(x)
  expect_same(g$codes, c(4L, 2L, 6L, 1L, 3L, 2L, 5L, 6L))
  expect_same(as.character(g$keys$key),
                   c("-9223372036854775807", "0", "9007199254740992", "9007199254740993",
                     "9223372036854775807", NA))
  expect_same(as_grouping(x, order = "first")$codes, c(1L, 2L, 3L, 4L, 5L, 2L, 6L, 3L))
})

# Codes of several keys: rows with the same keys share a code, codes ascend
# with the keys compared one after the other (or follow first appearance).
combined_by_match <- function(keys, order) {
  ranks <- lapply(keys, codes_by_match, order = "sorted")
  combined <- do.call(paste, c(ranks, sep = "\r"))
  u <- unique(combined)
  if (order == "sorted") {
    first <- match(u, combined)
    u <- u[do.call(base::order, unname(lapply(ranks, function(r) r[first])))]
  }
  match(combined, u)
}

test_that("codes of several keys equal match() on the distinct combinations", {
  keys <- key_cases(2000, 12)
  sets <- list(c("factor", "character"), c("logical", "double", "integer"),
               c("date", "wide_integer", "encodings"), c("datetime", "integer_extremes"),
               names(keys))
  for (set in sets) {
    for (order in c("sorted", "first")) {
      g <- as_grouping(keys[set], set, order = order)
      expected <- combined_by_match(keys[set], order)
      expect_same(g$codes, expected, label = paste(c(set, order), collapse = " "))
      expect_same(g$sizes, tabulate(expected, max(expected)))
    }
  }
})

test_that("combined keys of more than 2^31 slots are coded exactly", {
  set.seed(13)
  n <- 60000
  # 60000 x 40000 slots for the first two keys, then times 300 for the third,
  # of which fewer than n are used
  keys <- list(a = sample(n) * 30000L - 1e9L,
               b = sprintf("k%d", sample(40000L, n, TRUE)),
               c = sample(300, n, TRUE) / 7)
  keys$a[1:5000] <- keys$a[5001:10000]
  keys$b[1:5000] <- keys$b[5001:10000]
  keys$c[1:5000] <- keys$c[5001:10000]
  for (order in c("sorted", "first")) {
    g <- as_grouping(keys, names(keys), order = order)
    expect_same(g$codes, combined_by_match(keys, order))
  }
  # two keys of 50000 distinct values each, every row its own group
  wide <- list(x = sample(50000L) * 40000L, y = -sample(50000L))
  g <- as_grouping(wide, c("x", "y"))
  expect_same(g$codes, combined_by_match(wide, "sorted"))
  expect_same(g$keys$x, sort(wide$x))
})

test_that("locations and the row order come from the codes as split() and order() give them", {
  keys <- key_cases(3000, 14)
  for (order in c("sorted", "first")) {
    g <- as_grouping(keys, c("character", "double"), order = order)
    expect_same(g$locations,
                     unname(split(seq_len(3000), factor(g$codes, levels = seq_len(g$n_groups)))))
    expect_same(g$row_order, base::order(g$codes, method = "radix"))
    expect_same(g[["locations"]], g$locations)
    expect_same(g[["row_order"]], g$row_order)
    expect_same(g[["codes"]], g$codes)
    expect_same(g[[4]], g$codes)
    expect_false(g$stored_by_group)
  }
  # data stored by group: the row order is every row in turn
  sorted <- as_grouping(warpbreaks, c("wool", "tension"))
  expect_same(sorted$row_order, seq_len(54))
  # rows coded NA belong to no group
  expect_same(grouping_locations(c(2L, NA, 1L, 2L), c(1L, 2L, 0L)), list(3L, c(1L, 4L), integer(0)))
  expect_same(grouping_row_order(c(2L, NA, 1L, 2L), c(1L, 2L, 0L)), c(3L, 1L, 4L))
  for (routine in list(grouping_locations, grouping_row_order)) {
    expect_error_no_call(routine(c(1L, 3L), c(1L, 1L)),
                           "Group codes must lie between 1 and the number of groups.")
    expect_error_no_call(routine(c(1L, 0L), c(1L, 1L)),
                           "Group codes must lie between 1 and the number of groups.")
    expect_error_no_call(routine(c(1L, 2L, 2L), c(1L, 1L)), "Group sizes must count the group codes.")
    expect_error_no_call(routine(c(1L, 2L), c(1L, NA)), "Group sizes must count the group codes.")
  }
})

test_that("groupings are identical to the ones split() finds on large random keys", {
  set.seed(15)
  n <- 2e5
  # a dense integer range with gaps, and a wider range that is hashed
  for (x in list(sample(c(1:500, 700:900), n, TRUE), sample(1e6L, n, TRUE) - 5e5L)) {
    g <- as_grouping(x)
    expected <- unname(split(seq_len(n), x))
    expect_same(g$locations, expected)
    expect_same(g$keys$key, sort(unique(x)))
    expect_same(g$sizes, lengths(expected))
  }
})

test_that("a grouped data frame whose groups do not split its rows is refused", {
  groups <- data.frame(cyl = c(4, 6))
  groups$.rows <- list(1:3, 3:5)
  overlapping <- structure(mtcars[1:5, ], groups = groups, class = c("grouped_df", "data.frame"))
  expect_error_no_call(
    as_grouping(overlapping),
    "`data` is a grouped data frame whose groups do not split its rows into ascending sets."
  )
})

test_that("a reused grouping is refused on data whose keys are not its own", {
  g <- as_grouping(mtcars, c("cyl", "gear"))
  resorted <- mtcars[order(mtcars$mpg), ]
  message <- paste("`by` is a grouping built on other values of cyl, gear than `data` holds;",
                   "build it again with as_grouping().")
  expect_error_no_call(group_mean(resorted, "mpg", by = g), message)
  expect_error_no_call(group_summary(resorted, "mpg", by = g), message)
  expect_error_no_call(as_grouping(resorted, g), message)
  changed <- mtcars
  changed$gear[3] <- 5
  expect_error_no_call(group_sum(changed, "mpg", by = g),
    "`by` is a grouping built on other values of gear than `data` holds; build it again with as_grouping().")
  # the same rows, also in a copy or with other value columns, are served
  copy <- data.frame(cyl = mtcars$cyl, gear = mtcars$gear, mpg = rev(mtcars$mpg))
  expect_same(group_sum(copy, "mpg", by = g), group_sum(copy, "mpg", by = c("cyl", "gear")))
  expect_equal(group_sum(copy, "mpg", by = g)$mpg,
               as.vector(rowsum(copy$mpg, paste(copy$cyl, copy$gear))))
  expect_same(group_mean(mtcars, "mpg", by = g), group_mean(mtcars, "mpg", by = c("cyl", "gear")))
  # a grouping of key vectors serves data that holds those columns
  k <- as_grouping(NULL, list(half = rep(1:2, each = 16)))
  expect_same(group_sum(transform(mtcars, half = rep(1:2, each = 16)), "am", by = k)$am,
              c(sum(mtcars$am[1:16]), sum(mtcars$am[17:32])))
  skip_if_not_installed("dplyr")
  gd <- as_grouping(dplyr::group_by(mtcars, cyl))
  expect_error_no_call(group_sum(resorted, "mpg", by = gd),
    "`by` is a grouping built on other values of cyl than `data` holds; build it again with as_grouping().")
})

test_that("keys given alone are refused by as_grouping(), integer64 and labelled keys are read by value", {
  expect_error_no_call(as_grouping(mtcars, mtcars$cyl),
    "`by` holds one value per row rather than grouping columns of `data`; pass such keys in a list, as `by = list(cyl = mtcars$cyl)`.")
  expect_error_no_call(as_grouping(mtcars, as.character(mtcars$gear)),
    "`by` holds one value per row rather than grouping columns of `data`; pass such keys in a list, as `by = list(cyl = mtcars$cyl)`.")
  skip_if_not_installed("bit64")
  k <- bit64::as.integer64(c(7, NA, 0, -3, 0, NA))
  g <- as_grouping(list(k = k), "k")
  expect_same(as.character(g$keys$k), c("-3", "0", "7", NA))
  expect_same(g$sizes, c(1L, 2L, 1L, 2L))
  expect_same(as_grouping(list(k = k), "k", order = "first")$sizes, c(1L, 2L, 2L, 1L))
  skip_if_not_installed("haven")
  l <- haven::labelled_spss(c(2, -9, 1, 99), na_values = -9, na_range = c(90, 100))
  gl <- as_grouping(list(l = l), "l")
  expect_same(gl$sizes, c(1L, 1L, 2L))
  expect_same(as.vector(unclass(gl$keys$l)), c(1, 2, NA))
})

test_that("a grouping prints its groups and rows in words", {
  cases <- list(
    list(as_grouping(mtcars[1, ], "cyl"),
         c("<brisvane grouping: 1 group of 1 row by cyl; sorted by key>", " cyl .size", "   6     1")),
    list(as_grouping(mtcars, c("am", "vs"), order = "first"),
         c("<brisvane grouping: 4 groups of 32 rows by am, vs; in order of first appearance>",
           " am vs .size", "  1  0     6", "  1  1     7", "  0  1     7", "  0  0    12")),
    list(as_grouping(mtcars), c("<brisvane grouping: 1 group of 32 rows by (all rows); sorted by key>",
                                " .size", "    32")),
    list(as_grouping(mtcars[0, ], "cyl"), "<brisvane grouping: 0 groups of 0 rows by cyl; sorted by key>"),
    list(as_grouping(data.frame(k = 1:11)),
         "<brisvane grouping: 1 group of 11 rows by (all rows); sorted by key>")
  )
  for (case in cases) {
    expect_same(head(capture.output(print(case[[1]])), length(case[[2]])), case[[2]])
  }
  # beyond ten groups the rest is counted
  expect_same(tail(capture.output(print(as_grouping(data.frame(k = 1:11), "k"))), 1),
                   "# ... and 1 more group")
  expect_same(tail(capture.output(print(as_grouping(data.frame(k = 1:1012), "k"))), 1),
                   "# ... and 1,002 more groups")
  g <- as_grouping(mtcars, "cyl")
  capture.output(shown <- withVisible(print(g)))
  expect_false(shown$visible)
  expect_same(shown$value, g)
})

test_that("a reused grouping is refused on data that lacks its key columns", {
  lacking <- function(keys) {
    paste0("`by` is a grouping whose key columns `data` lacks, so its rows cannot be checked: ", keys,
           ". Keep the key columns in `data`, or pass the keys themselves as `by`.")
  }
  g <- as_grouping(mtcars, "cyl")
  resorted <- mtcars[order(mtcars$mpg), ]
  # the grouping's old row order gave 21.70 16.10 20.82 for the re-sorted rows
  expect_error_no_call(group_mean(resorted[c("mpg", "hp")], "mpg", by = g), lacking("cyl"),
                       class = "brisvane_error_argument")
  half <- as_grouping(NULL, list(half = rep(1:2, each = 16)))
  two <- as_grouping(mtcars, c("cyl", "gear"))
  calls <- list(
    list(quote(group_sum(resorted["mpg"], by = g)), "cyl"),
    list(quote(group_summary(resorted$mpg, by = g)), "cyl"),
    list(quote(group_quantiles(resorted[c("mpg", "gear")], "mpg", by = two)), "cyl"),
    list(quote(group_n_distinct(resorted["hp"], by = two)), "cyl, gear"),
    list(quote(group_cumsum(resorted$mpg, by = g)), "cyl"),
    list(quote(panel_lag(resorted[c("mpg", "qsec")], "mpg", time = "qsec", by = g)), "cyl"),
    list(quote(as_grouping(resorted["mpg"], g)), "cyl"),
    # key vectors given in a list cannot be checked either
    list(quote(group_sum(resorted, "am", by = half)), "half"),
    list(quote(group_sum(c(a = 1, b = 2), by = as_grouping(c(1, 1)))), "key")
  )
  for (call in calls) expect_error_no_call(eval(call[[1]]), lacking(call[[2]]))
  # with its key columns the re-sorted data is refused as before, and the
  # keys themselves give the truth
  expect_error_no_call(group_mean(resorted, "mpg", by = g),
    "`by` is a grouping built on other values of cyl than `data` holds; build it again with as_grouping().")
  expect_equal(group_mean(resorted["mpg"], "mpg", by = list(cyl = resorted$cyl))$mpg,
               as.vector(tapply(mtcars$mpg, mtcars$cyl, mean)))
  expect_equal(round(group_mean(resorted["mpg"], "mpg", by = list(cyl = resorted$cyl))$mpg, 2),
               c(26.66, 19.74, 15.10))
})

test_that("many groups on several keys are coded the same by any number of threads", {
  # a million rows, enough for the rows' sort to be split over 7 threads;
  # the first set folds into one 64-bit key, the second overflows it and is
  # made dense on the way
  set.seed(21)
  n <- 1e6
  base <- key_cases(n, 22)
  keys <- c(base[c("double", "encodings", "integer", "datetime")], list(
    many = sample(c(-5e4:5e4, NA), n, TRUE),
    text = sprintf("k%05d", sample(3e4, n, TRUE)),
    cents = sample(c(round(runif(2e4), 2), NA, NaN, -0), n, TRUE),
    big = bit64::as.integer64(sample(c(2^60, -2^60, NA, sample(1e5, 2e4)), n, TRUE))
  ))
  sets <- list(c("text", "many", "double"), c("many", "text", "cents", "big", "encodings"))
  for (set in sets) {
    for (order in c("sorted", "first")) {
      g <- expect_same_for_any_threads(as_grouping(keys[set], set, order = order))
      expected <- combined_by_match(keys[set], order)
      expect_same(g$codes, expected, label = paste(c(set, order), collapse = " "))
      expect_same(g$sizes, tabulate(expected, max(expected)))
      first <- match(seq_len(g$n_groups), g$codes)
      expect_same(g$keys, key_frame(lapply(keys[set], function(x) x[first]), g$n_groups))
    }
  }
  # every row its own group, and one group of all rows
  unique_rows <- list(a = sample(n), b = -sample(n))
  expect_same(expect_same_for_any_threads(as_grouping(unique_rows, c("a", "b")))$keys$a, seq_len(n))
  one <- list(a = rep(7L, n), b = rep("x", n), c = rep(NaN, n))
  expect_same(expect_same_for_any_threads(as_grouping(one, c("a", "b", "c")))$sizes, as.integer(n))
})
