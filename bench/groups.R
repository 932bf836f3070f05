# Group kernels against the fastest R peers: 10,000,000 double values in
# 100,000 groups of random sizes, rows assigned to groups at random, then the
# same values stored group after group.  The layouts (location lists, segment
# sizes), collapse's GRP objects and data.table's key are built before
# timing; data.table and rowsum group inside the timed call, as their users
# do.
# bench/groups_floor.R gives the floor of the location-list kernels on the
# data stored group after group.
source("bench/common.R")
need("collapse", "data.table")
attach_kernels()
suppressPackageStartupMessages(library(data.table))

set.seed(42)
n <- 1e7
k <- 1e5
g <- sample.int(k, n, replace = TRUE, prob = runif(k))  # random group sizes
x <- rnorm(n)
locations <- unname(split(seq_len(n), factor(g, levels = seq_len(k))))
grp <- collapse::GRP(g)
dt <- data.table(g = g, x = x)
counts <- tabulate(g, k)

compare(
  "group sums (location lists)",
  ours = list(group_sum_dbl = quote(group_sum_dbl(x, locations))),
  peers = list(
    `collapse::fsum(GRP)` = quote(collapse::fsum(x, grp, na.rm = FALSE, use.g.names = FALSE)),
    `data.table sum by g` = quote(dt[, sum(x), by = g]),
    `rowsum` = quote(rowsum(x, g, reorder = FALSE))
  ),
  iterations = 5
)
compare(
  "group means (location lists)",
  ours = list(group_mean_dbl = quote(group_mean_dbl(x, locations))),
  peers = list(
    `collapse::fmean(GRP)` = quote(collapse::fmean(x, grp, na.rm = FALSE, use.g.names = FALSE)),
    `data.table mean by g` = quote(dt[, mean(x), by = g]),
    `rowsum / counts` = quote(rowsum(x, g) / counts[counts > 0])
  ),
  iterations = 5
)
compare(
  "group cumulative sums (location lists)",
  ours = list(group_cumsum_dbl = quote(group_cumsum_dbl(x, locations))),
  peers = list(
    `collapse::fcumsum(GRP)` = quote(collapse::fcumsum(x, grp, na.rm = FALSE)),
    `data.table cumsum by g` = quote(dt[, cumsum(x), by = g])
  ),
  iterations = 5
)

# The same values stored group after group, as panel and survey files
# usually are: each group's location list is then one run of consecutive
# rows.  The peers get the same sorted data: collapse a GRP built on it, and
# data.table a key on the group column.
sorted <- order(g)
xs <- x[sorted]
gs <- g[sorted]
sizes <- tabulate(g, k)
grp_sorted <- collapse::GRP(gs)
dt_sorted <- data.table(g = gs, x = xs, key = "g")
rm(sorted)

runs <- unname(split(seq_len(n), rep(factor(seq_len(k)), sizes)))
compare(
  "group sums, rows stored by group (location lists)",
  ours = list(group_sum_dbl = quote(group_sum_dbl(xs, runs))),
  peers = list(
    `collapse::fsum(GRP)` = quote(collapse::fsum(xs, grp_sorted, na.rm = FALSE, use.g.names = FALSE)),
    `data.table keyed sum by g` = quote(dt_sorted[, sum(x), by = g])
  )
)
compare(
  "group means, rows stored by group (location lists)",
  ours = list(group_mean_dbl = quote(group_mean_dbl(xs, runs))),
  peers = list(
    `collapse::fmean(GRP)` = quote(collapse::fmean(xs, grp_sorted, na.rm = FALSE, use.g.names = FALSE)),
    `data.table keyed mean by g` = quote(dt_sorted[, mean(x), by = g])
  )
)
compare(
  "group cumulative sums, rows stored by group (location lists)",
  ours = list(group_cumsum_dbl = quote(group_cumsum_dbl(xs, runs))),
  peers = list(
    `collapse::fcumsum(GRP)` = quote(collapse::fcumsum(xs, grp_sorted, na.rm = FALSE)),
    `data.table keyed cumsum by g` = quote(dt_sorted[, cumsum(x), by = g])
  )
)
rm(runs, dt_sorted)

for (stat in c("min", "max", "var")) {
  peer <- switch(stat, min = collapse::fmin, max = collapse::fmax, var = collapse::fvar)
  ours <- switch(stat, min = group_min_dbl, max = group_max_dbl, var = group_var_dbl)
  compare(
    sprintf("group %s (segments)", stat),
    ours = setNames(list(quote(ours(xs, sizes))), sprintf("group_%s_dbl", stat)),
    peers = setNames(
      list(quote(peer(xs, grp_sorted, na.rm = FALSE, use.g.names = FALSE))),
      sprintf("collapse::f%s(GRP)", stat)
    )
  )
}

# Category identities as dense codes over 1,000 categories.
ids <- sample.int(1000L, n, replace = TRUE)
compare(
  "distinct identities per group (location lists)",
  ours = list(group_unique_id = quote(group_unique_id(ids, locations))),
  peers = list(
    `collapse::fndistinct(GRP)` = quote(collapse::fndistinct(ids, grp, na.rm = FALSE, use.g.names = FALSE))
  )
)
rm(locations, ids)

# Building groupings: the keys of the database-like benchmark's q10 (id1,
# id2: 100 strings, id3: n / 100 strings, id4, id5: integers 1..100, id6:
# integers 1..n / 100; about n groups), its q3 (id3 alone) and its q2 (id1,
# id2), against collapse::GRP() with its unique keys.
draw <- function(m, text) {
  v <- sample.int(m, n, replace = TRUE)
  if (is.null(text)) v else sprintf(text, v)[seq_len(n)]
}
keys <- data.frame(id1 = draw(100, "id%03d"), id2 = draw(100, "id%03d"),
                   id3 = draw(n / 100, "id%010d"), id4 = draw(100, NULL),
                   id5 = draw(100, NULL), id6 = draw(n / 100, NULL),
                   stringsAsFactors = FALSE)
for (set in list(paste0("id", 1:6), "id3", c("id1", "id2"))) {
  compare_interleaved(
    sprintf("grouping by %s", paste(set, collapse = ", ")),
    ours = list(as_grouping = bquote(as_grouping(keys, .(set)))),
    peers = list(`collapse::GRP` = bquote(collapse::GRP(keys, .(set)))),
    iterations = 5
  )
}
rm(keys)

# Distinct values per group of a double column of 100,000 distinct values
# (5% NA) and of integers 1..100,000, in 100,000 and in 100 groups, missing
# values left out or counted: on groupings built before timing, and with
# the grouping built in the call (collapse then groups the key itself).
doubles <- round(runif(1e5) * 1000, 3)[sample.int(1e5, n, replace = TRUE)]
doubles[sample.int(n, n / 20)] <- NA
values <- data.frame(d = doubles, i = sample.int(1e5, n, replace = TRUE))
for (groups in c(1e5, 100)) {
  values$g <- sample.int(groups, n, replace = TRUE)
  by <- as_grouping(values, "g")
  by_grp <- collapse::GRP(values$g)
  for (col in c("d", "i")) {
    for (na_rm in c(TRUE, FALSE)) {
      compare_interleaved(
        sprintf("distinct %s per group, %s groups, na_rm = %s",
                if (col == "d") "doubles" else "integers", format(groups, big.mark = ","), na_rm),
        ours = list(
          group_n_distinct = bquote(group_n_distinct(values, .(col), by = by, na_rm = .(na_rm))),
          `group_n_distinct, grouping in the call` =
            bquote(group_n_distinct(values, .(col), by = "g", na_rm = .(na_rm)))),
        peers = list(
          `collapse::fndistinct(GRP)` = bquote(collapse::fndistinct(
            values[[.(col)]], by_grp, na.rm = .(na_rm), use.g.names = FALSE)),
          `collapse::fndistinct(g)` = bquote(collapse::fndistinct(
            values[[.(col)]], values$g, na.rm = .(na_rm), use.g.names = FALSE))),
        iterations = 5
      )
    }
  }
}

# String keys on one and on two threads: the database-like benchmark's id3
# (n / 100 strings), the same with 5% of its values NA, and id1, id2 (100
# strings each), against collapse::GRP() with its unique keys.  The floor of
# one string key is a bare loop that numbers the rows' string objects in a
# table of their addresses (open addressing, prefetched, as the coding's
# first pass), on one thread, into codes allocated and written once before
# (a new result's page faults are not the loop's work): the coding adds the
# texts' sort and one pass renumbering the rows.
cpp11::cpp_source(code = '
#include <cpp11.hpp>
#include <cstdint>
#include <vector>

[[cpp11::register]] void string_objects_floor(cpp11::strings x, cpp11::integers codes) {
  const R_xlen_t n = x.size();
  const SEXP* s = STRING_PTR_RO(x);
  int bits = 10;
  std::vector<std::uint64_t> keys(std::size_t(1) << bits);
  std::vector<std::uint32_t> ids(std::size_t(1) << bits, 0);
  std::uint32_t count = 0;
  auto home = [&](std::uint64_t key) {
    return (std::size_t)((key * UINT64_C(0x9E3779B97F4A7C15)) >> (64 - bits));
  };
  int* out = INTEGER(codes);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (i + 32 < n) {
      const std::size_t h = home((std::uint64_t)(std::uintptr_t)s[i + 32]);
      __builtin_prefetch(&ids[h]);
      __builtin_prefetch(&keys[h]);
    }
    const std::uint64_t key = (std::uint64_t)(std::uintptr_t)s[i];
    std::size_t h = home(key);
    while (ids[h] != 0 && keys[h] != key) h = (h + 1) & (ids.size() - 1);
    if (ids[h] == 0) {
      keys[h] = key;
      ids[h] = ++count;
      if (4 * count > 3 * ids.size()) {
        std::vector<std::uint64_t> old_keys(ids.size() * 2);
        std::vector<std::uint32_t> old_ids(ids.size() * 2, 0);
        old_keys.swap(keys);
        old_ids.swap(ids);
        ++bits;
        for (std::size_t j = 0; j < old_ids.size(); ++j) {
          if (old_ids[j] == 0) continue;
          std::size_t g = home(old_keys[j]);
          while (ids[g] != 0) g = (g + 1) & (ids.size() - 1);
          keys[g] = old_keys[j];
          ids[g] = old_ids[j];
        }
        h = home(key);
        while (keys[h] != key) h = (h + 1) & (ids.size() - 1);
      }
    }
    out[i] = (int) ids[h];
  }
}
')
strings <- data.frame(id1 = draw(100, "id%03d"), id2 = draw(100, "id%03d"), id3 = draw(n / 100, "id%010d"),
                      stringsAsFactors = FALSE)
strings$id3_na <- strings$id3
strings$id3_na[strings$id3 %in% sample(unique(strings$id3), n / 2000)] <- NA
floor_codes <- integer(n)
for (threads in 1:2) {
  set_threads(threads)
  for (set in list("id3", "id3_na", c("id1", "id2"))) {
    compare_interleaved(
      sprintf("grouping by %s, %d thread%s", paste(set, collapse = ", "), threads,
              if (threads > 1) "s" else ""),
      ours = c(list(as_grouping = bquote(as_grouping(strings, .(set))),
                    `bare grouping_codes` = bquote(grouping_codes(unname(as.list(strings[.(set)])), TRUE))),
               if (length(set) == 1 && threads == 1) {
                 list(`floor: number the string objects` = bquote(string_objects_floor(strings[[.(set)]], floor_codes)))
               }),
      peers = list(`collapse::GRP` = bquote(collapse::GRP(strings, .(set)))),
      iterations = 7
    )
  }
}
set_threads(1)
rm(strings, floor_codes)
