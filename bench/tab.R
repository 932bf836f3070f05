# Tabulation kernels against R peers on 10,000,000 rows: a cross table of two
# integer variables (50 x 20 categories, 5% missing in each), unweighted and
# weighted, character category ids for 1,000 distinct strings, and
# freq_table() within 100 groups, the grouping built in every call.  Every
# tool runs on BRISVANE_BENCH_THREADS threads (1 by default): run it at 1 and
# at 2.
source("bench/common.R")
need("collapse", "data.table")
attach_kernels()
bench_threads <- as.integer(Sys.getenv("BRISVANE_BENCH_THREADS", "1"))
options(brisvane.threads = bench_threads)
data.table::setDTthreads(bench_threads)
collapse::set_collapse(nthreads = bench_threads)
cat(sprintf("threads: %d\n", bench_threads))

set.seed(42)
n <- 1e7
with_missing <- function(v, share) replace(v, runif(length(v)) < share, NA)
x <- with_missing(sample.int(50L, n, TRUE), 0.05)
y <- with_missing(sample.int(20L, n, TRUE), 0.05)
w <- runif(n, 0.5, 3)
x_range <- tab_integer_range(x)
y_range <- tab_integer_range(y)
# tabulate's input: one code per cell, missing values given slots of their
# own; built beforehand, not timed.
code <- ifelse(is.na(x), 51L, x) + 51L * ifelse(is.na(y), 20L, y - 1L)
n_cells <- 51L * 21L
dt <- data.table::data.table(x = x, y = y, w = w)

compare(
  "cross table, 10M rows, 51 x 21 cells",
  ours = list(tab_count_dense = quote(tab_count_dense(x, x_range, y, y_range, integer(0), NULL, FALSE))),
  peers = list(
    `table(x, y, useNA)` = quote(table(x, y, useNA = "ifany")),
    `tabulate(code)` = quote(tabulate(code, n_cells)),
    `collapse::qtab` = quote(collapse::qtab(x, y, na.exclude = FALSE)),
    `data.table .N by` = quote(dt[, .N, by = .(x, y)])
  ),
  iterations = 5
)

compare(
  "weighted cross table, 10M rows, 51 x 21 cells",
  ours = list(tab_count_dense = quote(tab_count_dense(x, x_range, y, y_range, integer(0), w, FALSE))),
  peers = list(
    `collapse::qtab(w)` = quote(collapse::qtab(x, y, w = w, na.exclude = FALSE)),
    `data.table sum(w) by` = quote(dt[, sum(w), by = .(x, y)])
  ),
  iterations = 5
)

labels <- sprintf("category %04d", seq_len(1000))
s <- sample(labels, n, TRUE)
compare(
  "character ids, 10M strings, 1,000 distinct",
  ours = list(tab_character_id = quote(tab_character_id(s, 4096L))),
  peers = list(
    `match(x, unique(x))` = quote(match(s, unique(s))),
    `data.table::chmatch` = quote(data.table::chmatch(s, unique(s))),
    `collapse::qG(sort = FALSE)` = quote(collapse::qG(s, sort = FALSE))
  )
)

# Tables within groups, as users call them: freq_table(by =) against the
# grouped counts of the peers, each grouping in the call.  Weighted, every
# tool gives the weight total and the count of rows of each cell.
g <- sample.int(100L, n, TRUE)
y10 <- with_missing(sample.int(10L, n, TRUE), 0.05)
d <- data.frame(g = g, x = x, y = y10, w = w)
dt <- data.table::as.data.table(d)
compare(
  "one-way tables within 100 groups, 10M rows, 100 x 51 cells",
  ours = list(`freq_table(by)` = quote(freq_table(d, "x", by = "g"))),
  peers = list(
    `data.table .N by` = quote(dt[, .N, by = .(g, x)]),
    `collapse::fcount` = quote(collapse::fcount(d, g, x))
  ),
  iterations = 5
)
compare(
  "weighted one-way tables within 100 groups, 10M rows, 100 x 51 cells",
  ours = list(`freq_table(by, w)` = quote(freq_table(d, "x", by = "g", w = "w"))),
  peers = list(
    `data.table sum(w), .N by` = quote(dt[, .(weight = sum(w), n = .N), by = .(g, x)]),
    `collapse fsum, fnobs` = quote(collapse::fsummarise(collapse::fgroup_by(d, g, x),
                                                        weight = collapse::fsum(w),
                                                        n = collapse::fnobs(w)))
  ),
  iterations = 5
)
compare(
  "two-way tables within 100 groups, 10M rows, 100 x 51 x 11 cells",
  ours = list(`freq_table(by)` = quote(freq_table(d, "x", "y", by = "g"))),
  peers = list(
    `data.table .N by` = quote(dt[, .N, by = .(g, x, y)]),
    `collapse::fcount` = quote(collapse::fcount(d, g, x, y))
  ),
  iterations = 5
)
