# Reading partitions: files of the built-in readers against the bound data
# as their own packages read them, and partitions(cols =, filter =) against
# the verbs on the subset of the bound data.

# Four partitions of a small panel: firms over years, with missing values,
# a text key and a factor.
read_fixture <- function() {
  set.seed(41)
  n <- 400
  d <- data.frame(
    year = sample(2015:2018, n, TRUE),
    firm = sample(1:30, n, TRUE),
    sector = sample(c("a", "b", NA), n, TRUE),
    x = round(stats::rnorm(n, 50, 10), 2),
    y = sample(c(1:5, NA), n, TRUE),
    w = round(stats::runif(n, 0, 2), 2),
    stringsAsFactors = FALSE
  )
  d$x[sample(n, 20)] <- NA
  parts <- unname(split(d, d$year))
  lapply(parts, function(p) { rownames(p) <- NULL; p })
}

write_parts <- function(parts, ext, write) {
  dir <- tempfile("partitions-read")
  dir.create(dir)
  paths <- file.path(dir, sprintf("year%d.%s", seq_along(parts), ext))
  for (i in seq_along(parts)) write(parts[[i]], paths[i])
  paths
}

# The verbs over the partitions against the verbs over `union`.
expect_verbs_on_union <- function(p, union) {
  stats <- c("n", "mean", "sd", "min", "max", "sum")
  # years lie whole in their partitions, firms spread over them
  expect_same(group_summary(p, c("x", "y"), by = c("year", "sector"), stats = stats, na_rm = TRUE),
              group_summary(union, c("x", "y"), by = c("year", "sector"), stats = stats, na_rm = TRUE))
  expect_same(group_summary(p, c("x", "y"), by = "firm", stats = c("n", "min", "max"), na_rm = TRUE),
              group_summary(union, c("x", "y"), by = "firm", stats = c("n", "min", "max"), na_rm = TRUE))
  expect_same(group_summary(p, "x", by = "year", stats = c("median", "p90", "n")),
              group_summary(union, "x", by = "year", stats = c("median", "p90", "n")))
  expect_same(freq_table(p, "sector", "year"), freq_table(union, "sector", "year"))
  expect_same(group_n_distinct(p, c("firm", "sector"), by = "year"),
              group_n_distinct(union, c("firm", "sector"), by = "year"))
}

test_that("parquet, SPSS and Stata files are read by extension, as their packages read them", {
  parts <- read_fixture()
  skip_if_not_installed("nanoparquet")
  paths <- write_parts(parts, "parquet", nanoparquet::write_parquet)
  on.exit(unlink(dirname(paths[1]), recursive = TRUE), add = TRUE)
  bound <- do.call(rbind, lapply(paths, nanoparquet::read_parquet))
  expect_verbs_on_union(partitions(paths), bound)
  skip_if_not_installed("haven")
  skip_if_not_installed("dplyr")
  # labelled values with declared missing values, as survey files have them
  labelled <- lapply(parts, function(p) {
    p$y <- haven::labelled_spss(p$y, labels = c(low = 1, high = 5, refused = 9), na_values = 9)
    p$y[p$firm == 3] <- 9
    p$sector <- ifelse(is.na(p$sector), "", p$sector)
    p
  })
  for (kind in c("sav", "dta")) {
    write <- if (kind == "sav") haven::write_sav else function(d, path) haven::write_dta(haven::zap_missing(d), path)
    read <- if (kind == "sav") haven::read_sav else haven::read_dta
    paths <- write_parts(labelled, kind, write)
    on.exit(unlink(dirname(paths[1]), recursive = TRUE), add = TRUE)
    bound <- dplyr::bind_rows(lapply(paths, read))
    expect_verbs_on_union(partitions(paths), bound)
    expect_same(freq_table(partitions(paths), "y"), freq_table(bound, "y"), info = kind)
  }
})

test_that("cols and filter keep the columns and rows they select, on every kind of partition", {
  parts <- read_fixture()
  union <- do.call(rbind, parts)
  limit <- 45
  selected <- subset(union, x > limit & !is.na(sector), c("firm", "year", "x"))
  # the columns kept, as `cols = NULL` of the verbs sees them: firm, year, x
  check <- function(p, info) {
    expect_same(as.list(group_sum(p, by = "year")), as.list(group_sum(selected, by = "year")),
                info = info)
    expect_same(as.list(group_summary(p, "x", by = "year", stats = c("n", "mean", "median"))),
                as.list(group_summary(selected, "x", by = "year", stats = c("n", "mean", "median"))),
                info = info)
  }
  check(partitions(parts, cols = c("firm", "year", "x"), filter = x > limit & !is.na(sector)),
        "expression")
  keep <- ~ x > limit & !is.na(sector)
  check(partitions(parts, cols = c("firm", "year", "x"), filter = keep), "formula in a variable")
  check(partitions(lapply(parts, as.list), cols = c("firm", "year", "x"),
                   filter = ~ x > limit & !is.na(sector)), "lists of columns")
  if (requireNamespace("data.table", quietly = TRUE)) {
    check(partitions(lapply(parts, data.table::as.data.table), cols = c("firm", "year", "x"),
                     filter = ~ x > limit & !is.na(sector)), "data.tables")
  }
  csv <- write_parts(parts, "csv", function(d, path) utils::write.csv(d, path, row.names = FALSE))
  rds <- write_parts(parts, "rds", saveRDS)
  on.exit(unlink(c(dirname(csv[1]), dirname(rds[1])), recursive = TRUE), add = TRUE)
  check(partitions(rds, cols = c("firm", "year", "x"), filter = x > limit & !is.na(sector)), "rds")
  if (requireNamespace("data.table", quietly = TRUE)) {
    from_csv <- partitions(csv, cols = c("firm", "year", "x"), filter = x > limit & sector != "")
    expect_same(as.list(group_sum(from_csv, by = "year")), as.list(group_sum(selected, by = "year")))
  }
  if (requireNamespace("nanoparquet", quietly = TRUE)) {
    parquet <- write_parts(parts, "parquet", nanoparquet::write_parquet)
    on.exit(unlink(dirname(parquet[1]), recursive = TRUE), add = TRUE)
    check(partitions(parquet, cols = c("firm", "year", "x"), filter = x > limit & !is.na(sector)),
          "parquet")
  }
  # a filter alone keeps every column; one value keeps all rows or none
  expect_same(group_mean(partitions(parts, filter = year != 2016), "x", by = "sector"),
              group_mean(subset(union, year != 2016), "x", by = "sector"))
  expect_same(group_sum(partitions(parts, filter = TRUE), "x", by = "year"), group_sum(union, "x", by = "year"))
  expect_output(print(partitions(parts, cols = c("x", "year"), filter = year > 2015)),
                "columns read: x, year \nrows kept where: year > 2015")

  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  # the caller's variables travel with the filter to the workers
  check(partitions(rds, cols = c("firm", "year", "x"), filter = x > limit & !is.na(sector)), "workers")
})

test_that("partitions() refuses columns and filters that cannot select", {
  parts <- read_fixture()
  cases <- list(
    list(quote(partitions(parts, cols = 1:2)), "`cols` must be NULL or the names of the columns to read."),
    list(quote(partitions(parts, cols = c("x", NA))), "`cols` must be NULL or the names of the columns to read."),
    list(quote(partitions(parts, filter = x ~ y)), "`filter` must be an expression or a one-sided formula."),
    list(quote(group_sum(partitions(parts, filter = x + 1), "x")),
         "In partition 1: `filter` must give TRUE or FALSE for each row, not a double vector."),
    list(quote(group_sum(partitions(parts, filter = ifelse(x > 50, "yes", "no")), "x")),
         "In partition 1: `filter` must give TRUE or FALSE for each row, not a character vector."),
    list(quote(group_sum(partitions(parts, filter = factor(x > 50)), "x")),
         "In partition 1: `filter` must give TRUE or FALSE for each row, not an object of class factor."),
    list(quote(group_sum(partitions(parts, filter = c(TRUE, FALSE)), "x")),
         "In partition 1: `filter` must give TRUE or FALSE for each row, not 2 values for 96 rows."),
    list(quote(group_sum(partitions(parts, cols = c("x", "z")), "x")),
         "In partition 1: `cols` of partitions() names columns that do not exist: z. Available columns: year, firm, sector, x, y, w."),
    list(quote(partitions(c("a.rds", "b.xlsx"))),
         "`read` must be given for files other than .rds, .csv, .parquet, .sav and .dta: b.xlsx.")
  )
  for (case in cases) {
    expect_error_no_call(eval(case[[1]]), case[[2]])
  }
  # a column the filter reads but the call does not is dropped after it
  p <- partitions(parts, cols = "x", filter = year == 2015)
  expect_same(group_sum(p), group_sum(parts[[1]]["x"]))
  expect_error_no_call(group_sum(p, "x", by = "year"),
                       "In partition 1: `by` names columns that do not exist: year. Available columns: x.")
})
