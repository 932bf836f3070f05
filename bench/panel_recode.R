# Panel lag index and recoding against R peers.
#
# - panel_lag_index on 1,000,000 periods with gaps (whole numbers, about one
#   in four periods absent), sorted and shuffled, against match(p - 1, p) and
#   collapse::flag with `t =` on the row numbers;
# - recode_apply on 10,000,000 SPSS-style labelled codes with 5 rules (a
#   single value, a value set, ranges, missing values) and a fallback,
#   against data.table::fcase, a findInterval/match pipeline and a match()
#   lookup table over every code (which only works for whole numbers).
#
# Every peer's result is checked against ours before timing.  Each runs at
# 1 and at 2 threads (collapse and data.table set to the same count).
source("bench/common.R")
need("collapse", "data.table")
library(brisvane)
panel_lag_index <- brisvane:::panel_lag_index
recode_apply <- brisvane:::recode_apply
thread_counts <- c(1L, 2L)

set.seed(42)
n <- 1e6
p <- as.double(sort(sample.int(4 * n / 3, n)))
shuffled <- sample(p)
row <- seq_len(n)

for (case in list(list("sorted", p), list("shuffled", shuffled))) {
  periods <- case[[2]]
  stopifnot(
    identical(panel_lag_index(periods, NULL, 1), match(periods - 1, periods)),
    identical(panel_lag_index(periods, NULL, 1), collapse::flag(row, 1, t = periods))
  )
  for (threads in thread_counts) {
    set_threads(threads)
    compare(
      sprintf("lag index, 1M %s periods with gaps, %d threads", case[[1]], threads),
      ours = list(panel_lag_index = bquote(panel_lag_index(.(periods), NULL, 1))),
      peers = list(
        `match(p - 1, p)` = bquote(match(.(periods) - 1, .(periods))),
        `collapse::flag(t =)` = bquote(collapse::flag(row, 1, t = .(periods)))
      )
    )
  }
}

# Survey codes 1..99 with the declared missing values -9 and -8 and 5% NA.
m <- 1e7
codes <- as.double(sample(c(1:99, -9, -8), m, TRUE, prob = c(rep(1, 99), 3, 2)))
codes[sample.int(m, m / 20)] <- NA
x <- structure(codes, class = c("haven_labelled_spss", "haven_labelled", "vctrs_vctr", "double"),
               na_values = c(-9, -8))
rule <- function(values = numeric(0), lower = numeric(0), upper = numeric(0),
                 missing = FALSE, code) {
  list(select = list(values = values, lower = lower, upper = upper, missing = missing),
       code = code)
}
rules <- list(
  rule(1, code = 1L),
  rule(c(2, 3, 4), code = 2L),
  rule(lower = 5, upper = 20, code = 3L),
  rule(lower = c(21, 90), upper = c(50, 98), code = 4L),
  rule(missing = TRUE, code = -1L)
)
v <- unclass(codes)

fcase_peer <- function(v) {
  data.table::fcase(
    is.na(v) | v == -9 | v == -8, -1L,
    v == 1, 1L,
    v %in% c(2, 3, 4), 2L,
    v >= 5 & v <= 20, 3L,
    (v >= 21 & v <= 50) | (v >= 90 & v <= 98), 4L,
    default = 0L
  )
}
# Ranges by interval, values by match, missing values last; whole numbers
# only (the intervals are half-open at the next whole number).
pipeline_peer <- function(v) {
  out <- c(0L, 3L, 4L, 0L, 4L, 0L)[findInterval(v, c(5, 21, 51, 90, 99)) + 1L]
  hit <- match(v, c(1, 2, 3, 4), nomatch = 0L)
  out[hit > 0L] <- c(1L, 2L, 2L, 2L)[hit[hit > 0L]]
  out[is.na(v) | v == -9 | v == -8] <- -1L
  out
}
keys <- c(-9, -8, NA, 1:99)
lookup <- c(-1L, -1L, -1L, 1L, 2L, 2L, 2L, rep(3L, 16), rep(4L, 30), rep(0L, 39), rep(4L, 9), 0L)
match_peer <- function(v) lookup[match(v, keys)]

ours <- recode_apply(x, rules, 0, 1L)
stopifnot(identical(ours, fcase_peer(v)), identical(ours, pipeline_peer(v)),
          identical(ours, match_peer(v)))

for (threads in thread_counts) {
  set_threads(threads)
  compare(
    sprintf("recode, 10M labelled codes, 5 rules, integer result, %d threads", threads),
    ours = list(recode_apply = quote(recode_apply(x, rules, 0, 1L))),
    peers = list(
      `data.table::fcase` = quote(fcase_peer(v)),
      `findInterval/match` = quote(pipeline_peer(v)),
      `match() lookup table` = quote(match_peer(v))
    ),
    iterations = 5
  )
}

# panel_lag() of a panel of 100,000 units x 20 years with gaps, rows
# shuffled, against collapse::flag() with `g =` and `t =`, and data.table's
# keyed join on (unit, year - 1).
units <- 1e5
panel <- data.frame(id = rep(seq_len(units), each = 20), year = rep(2001:2020, units))
panel <- panel[runif(nrow(panel)) < 0.8, ]
panel <- panel[sample.int(nrow(panel)), ]
panel$x <- rnorm(nrow(panel))
dt <- data.table::as.data.table(panel)
dt_lag <- function() {
  prev <- dt[, .(id, year = year + 1L, x_prev = x)]
  prev[dt, on = .(id, year), x_prev]
}
ours <- panel_lag(panel, "x", "year", by = "id")
stopifnot(identical(ours, collapse::flag(panel$x, 1, g = panel$id, t = panel$year)),
          identical(ours, dt_lag()))
for (threads in thread_counts) {
  set_threads(threads)
  compare(
    sprintf("panel_lag(), 1.6M rows of 100,000 units with gaps, shuffled, %d threads", threads),
    ours = list(panel_lag = quote(panel_lag(panel, "x", "year", by = "id"))),
    peers = list(
      `collapse::flag(g =, t =)` = quote(collapse::flag(panel$x, 1, g = panel$id, t = panel$year)),
      `data.table join` = quote(dt_lag())
    ),
    iterations = 10
  )
}
