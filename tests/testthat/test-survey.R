skip_if_not_installed("survey")
suppressPackageStartupMessages(library(survey))
data(api, package = "survey", envir = environment())

expect_relative <- function(object, expected, tolerance = 1e-10) {
  object <- unname(as.vector(object))
  expected <- unname(as.vector(expected))
  expect_equal(is.na(object), is.na(expected))
  ok <- !is.na(expected)
  expect_lt(max(abs(object[ok] - expected[ok]) / pmax(abs(expected[ok]), 1e-300), 0), tolerance)
}

# survey's domain estimates of x by g, of the mean and of the total, beside
# group_summary()'s of the same design.
expect_like_svyby <- function(result, x, g, design, df = NULL) {
  q <- if (is.null(df)) Inf else df
  for (stat in c("mean", "total")) {
    f <- if (stat == "mean") svymean else svytotal
    s <- svyby(stats::as.formula(paste0("~", x)), stats::as.formula(paste0("~", g)), design, f,
               deff = TRUE, keep.var = TRUE)
    prefix <- paste0(x, if (stat == "mean") "_" else "_sum_")
    expect_relative(result[[paste0(x, if (stat == "mean") "_mean" else "_sum")]], coef(s))
    expect_relative(result[[paste0(prefix, "se")]], SE(s))
    expect_relative(result[[paste0(prefix, "cv")]], cv(s))
    expect_relative(result[[paste0(prefix, "deff")]], deff(s))
    ci <- if (is.null(df)) confint(s) else confint(s, df = df)
    expect_relative(result[[paste0(prefix, "ci_low")]], ci[, 1])
    expect_relative(result[[paste0(prefix, "ci_high")]], ci[, 2])
  }
}

all_design_stats <- c("mean", "se", "ci_low", "ci_high", "cv", "deff",
                      "sum", "sum_se", "sum_ci_low", "sum_ci_high", "sum_cv", "sum_deff")

test_that("the api samples' domain estimates are survey's, from columns and from svydesign()", {
  cases <- list(
    strat = list(data = apistrat, design = survey_design(strata = "stype", fpc = "fpc"),
                 svy = svydesign(id = ~1, strata = ~stype, fpc = ~fpc, weights = ~pw, data = apistrat),
                 g = "awards"),
    clus1 = list(data = apiclus1, design = survey_design(cluster = "dnum", fpc = "fpc"),
                 svy = svydesign(id = ~dnum, fpc = ~fpc, weights = ~pw, data = apiclus1),
                 g = "stype"),
    clus2 = list(data = apiclus2, design = survey_design(cluster = "dnum"),
                 svy = svydesign(id = ~dnum + snum, weights = ~pw, data = apiclus2), g = "stype"),
    srs = list(data = apisrs, design = survey_design(fpc = "fpc"),
               svy = svydesign(id = ~1, fpc = ~fpc, data = apisrs), g = "sch.wide")
  )
  for (case in cases) {
    w <- if (identical(case$data, apisrs)) NULL else "pw"
    from_columns <- group_summary(case$data, "api00", by = case$g, w = w, design = case$design,
                                  stats = all_design_stats)
    expect_like_svyby(from_columns, "api00", case$g, case$svy)
    from_object <- group_summary(case$svy, "api00", by = case$g, stats = all_design_stats)
    expect_equal(from_object, from_columns, tolerance = 1e-14)
    t_based <- group_summary(case$svy, "api00", by = case$g, stats = all_design_stats,
                             df = "design", level = 0.9)
    s <- svyby(~api00, stats::as.formula(paste0("~", case$g)), case$svy, svymean)
    expect_relative(t_based$api00_ci_low, confint(s, df = degf(case$svy), level = 0.9)[, 1])
  }
  # the whole sample as one domain, as svymean() and svytotal() give it
  one <- group_summary(cases$strat$svy, "api00", stats = c("se", "sum_se", "deff"))
  m <- svymean(~api00, cases$strat$svy, deff = TRUE)
  expect_relative(one$api00_se, SE(m))
  expect_relative(one$api00_deff, deff(m))
  expect_relative(one$api00_sum_se, SE(svytotal(~api00, cases$strat$svy)))
})

# A random design of strata with several PSUs, strata of one PSU, domains
# absent from some strata, zero weights and missing values.
random_design_data <- function(n = 400, seed = 1) {
  set.seed(seed)
  d <- data.frame(y = rnorm(n, 10, 3), w = runif(n, 1, 5),
                  g = factor(sample(c("a", "b", "c", "d"), n, TRUE), levels = c("a", "b", "c", "d", "e")),
                  h = sample(1:8, n, TRUE), psu = sample(1:5, n, TRUE))
  d$psu[d$h %in% c(2, 5)] <- 1L          # two strata of one PSU
  d$g[d$h == 3] <- "a"                   # b, c and d absent from stratum 3
  d$h[d$h == 5 & d$g == "b"] <- 6L       # b absent from a lonely stratum
  d$w[c(3, 17, 40)] <- 0
  d$g[c(17, 40)] <- "e"                  # a domain of zero weights only
  d$y[c(5, 60)] <- NA
  d
}

test_that("every lonely-PSU rule, NA values and zero weights give svyby()'s domain estimates", {
  d <- random_design_data()
  old <- options(survey.lonely.psu = "fail")
  on.exit(options(old))
  for (rule in c("remove", "certainty", "adjust", "average")) {
    options(survey.lonely.psu = rule)
    svy <- svydesign(ids = ~psu, strata = ~h, weights = ~w, data = d, nest = TRUE)
    r <- group_summary(d, "y", by = "g", w = "w", na_rm = TRUE, stats = all_design_stats,
                       design = survey_design(strata = "h", cluster = "psu", lonely_psu = rule))
    expect_equal(group_summary(svy, "y", by = "g", na_rm = TRUE, stats = all_design_stats), r,
                 tolerance = 1e-14, ignore_attr = TRUE)
    r <- r[r$g != "e", ]
    for (stat in c("mean", "total")) {
      s <- svyby(~y, ~g, svy, if (stat == "mean") svymean else svytotal, na.rm = TRUE)
      expect_relative(r[[if (stat == "mean") "y_se" else "y_sum_se"]], SE(s))
    }
  }
  # without na_rm the domains holding NA are NA; the others keep their values
  r <- group_summary(d, "y", by = "g", w = "w", stats = c("n", "mean", "se", "sum_se"),
                     design = survey_design("h", "psu", lonely_psu = "remove"))
  holds_na <- levels(d$g) %in% d$g[is.na(d$y) & d$w > 0]
  expect_true(all(is.na(r$y_se[holds_na])) && all(is.na(r$y_sum_se[holds_na])))
  options(survey.lonely.psu = "remove")
  svy <- svydesign(ids = ~psu, strata = ~h, weights = ~w, data = d, nest = TRUE)
  s <- svyby(~y, ~g, svy, svymean)
  keep <- !holds_na[seq_len(4)]
  expect_relative(r$y_se[seq_len(4)][keep], SE(s)[keep])
  # the domain of zero weights: no observations, so no standard error
  expect_true(is.na(r$y_se[5]) && is.nan(r$y_mean[5]) && r$y_n[5] == 0)
})

test_that("a stratum of one PSU fails by default, naming it, unless sampled with certainty", {
  d <- random_design_data()
  expect_error(group_summary(d, "y", by = "g", w = "w", na_rm = TRUE, stats = "se",
                             design = survey_design(strata = "h", cluster = "psu")),
               paste("The design has strata of one PSU: 2, 5. Choose what they contribute with",
                     "`lonely_psu` (\"remove\", \"certainty\", \"adjust\" or \"average\")."),
               fixed = TRUE, class = "brisvane_error")
  # a census of a lonely stratum: its PSU has no variance whatever the rule
  d$f <- ifelse(d$h %in% c(2, 5), 1, 0.1)
  r <- group_summary(d, "y", by = "g", w = "w", na_rm = TRUE, stats = "se",
                     design = survey_design(strata = "h", cluster = "psu", fpc = "f"))
  svy <- svydesign(ids = ~psu, strata = ~h, weights = ~w, fpc = ~f, data = d, nest = TRUE)
  expect_relative(r$y_se[1:4], SE(svyby(~y, ~g, svy, svymean, na.rm = TRUE)))
})

test_that("the variances are the same for any number of threads", {
  # enough rows for threads to start (65,536 a thread) and, with each row
  # its own PSU, for the strata to go in several rounds
  set.seed(3)
  n <- 150000
  d <- data.frame(y = rnorm(n), w = runif(n), g = sample(c(1:40, NA), n, TRUE),
                  h = sample(c(letters, NA), n, TRUE), psu = sample(1:6, n, TRUE))
  d$y[sample(n, 30)] <- c(NA, NaN, Inf, -Inf, -0)
  d$w[sample(n, 30)] <- 0
  d$h[is.na(d$h)] <- "zz"
  d$h[1] <- "one row"
  d$g[d$h == "a"] <- 41L  # a domain of one stratum
  design <- survey_design("h", "psu", lonely_psu = "average")
  expect_same_for_any_threads(
    group_summary(d, "y", by = "g", w = "w", stats = all_design_stats, design = design,
                  na_rm = TRUE))
  strata <- factor(d$h)
  for (rule in 0:2) {
    expect_same_for_any_threads(
      survey_domain_variance(d$y, d$w, as.integer(factor(d$g, exclude = NULL)), 42L,
                             rep(0, 42), as.integer(strata), NULL, n,
                             rep_len(c(1, 0.5, 0), nlevels(strata)), rule, rule == 1L))
  }
})

test_that("a design prints its parts", {
  expect_output(print(survey_design("stype", fpc = "fpc", lonely_psu = "adjust")),
                "<survey design> strata: stype, clusters: none, fpc: fpc, lonely PSUs: adjust",
                fixed = TRUE)
})

test_that("designs the verbs cannot reproduce and bad arguments are refused by name", {
  svy <- svydesign(id = ~1, strata = ~stype, fpc = ~fpc, weights = ~pw, data = apistrat)
  why <- function(what) {
    sprintf(paste("`data` is %s, whose standard errors group_summary() cannot reproduce",
                  "exactly: use the survey package (svyby())."), what)
  }
  expect_error(group_summary(as.svrepdesign(svy), "api00", stats = "se"),
               why("a replicate-weight design"), fixed = TRUE, class = "brisvane_error")
  post <- postStratify(svy, ~stype, data.frame(stype = c("E", "H", "M"), Freq = c(4421, 755, 1018)))
  expect_error(group_summary(post, "api00", stats = "se"),
               why("a calibrated or post-stratified design"), fixed = TRUE)
  two <- svydesign(id = ~dnum + snum, fpc = ~fpc1 + fpc2, data = apiclus2)
  expect_error(group_summary(two, "api00", stats = "se"),
               why("a multistage design with an fpc below the first stage"), fixed = TRUE)
  expect_error(group_summary(svy, "api00", w = "pw", stats = "se"),
               "`w` must be NULL when `data` is a survey design: its weights are the design's.",
               fixed = TRUE)
  cases <- list(
    list(quote(survey_design(lonely_psu = "drop")),
         "`lonely_psu` must be one of: \"fail\", \"remove\", \"certainty\", \"adjust\", \"average\"."),
    list(quote(survey_design(strata = 1)), "`strata` must be NULL or the name of one column."),
    list(quote(group_summary(apistrat, "api00", design = survey_design(strata = "nope"))),
         "`strata` names columns that do not exist: nope."),
    list(quote(group_summary(apistrat, "api00", design = survey_design(fpc = "pw"), stats = "se")),
         "`fpc` must be constant within strata: pw differs in stratum (all rows)."),
    list(quote(group_summary(transform(apistrat, f = ifelse(stype == "E", 0.5, 2)), "api00",
                             design = survey_design("stype", fpc = "f"))),
         paste("`fpc` must hold population sizes (from 1 up) or sampling fractions (from 0 to 1),",
               "not both nor negative values: f.")),
    list(quote(group_summary(transform(apistrat, f = 10), "api00",
                             design = survey_design("stype", fpc = "f"))),
         "`fpc` must be at least the PSUs of its stratum in the sample: f in stratum E, H, M."),
    list(quote(group_summary(transform(apistrat, s = replace(stype, 1, NA)), "api00",
                             design = survey_design("s"))),
         "`design` columns must not hold missing values: s."),
    list(quote(group_summary(apistrat, "api00", design = survey_design(), stats = "var")),
         paste("`stats` holds unknown statistics: var. Known with a design: n, mean, sd, se, min,",
               "max, sum, median, mad, iqr, skew, kurtosis, ci_low, ci_high, cv, deff, sum_se,",
               "sum_ci_low, sum_ci_high, sum_cv, sum_deff, and percentiles such as p10 or p99.5.")),
    list(quote(group_summary(apistrat, "api00", design = "stype")),
         "`design` must be NULL or a design made by survey_design()."),
    list(quote(group_summary(apistrat, "api00", design = survey_design(), level = 95)),
         "`level` must be a number between 0 and 1."),
    list(quote(group_summary(apistrat, "api00", design = survey_design(), df = "t")),
         "`df` must be one of: \"normal\", \"design\"."),
    list(quote(group_summary(apistrat, "api00", w = "pw", weights = "frequency",
                             design = survey_design())),
         "`weights` must be \"sampling\" with a survey design: its weights stand for units of the population."),
    list(quote(group_summary(data.frame(d = Sys.Date() + 1:3), "d", design = survey_design(),
                             stats = "se")),
         "`cols` selects dates or times, which have no standard error: d.")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "brisvane_error")
  }
})

test_that("without a design nothing changes; other statistics keep their meaning", {
  plain <- group_summary(apistrat, "api00", by = "stype", w = "pw",
                         stats = c("n", "mean", "sd", "se", "median"))
  designed <- group_summary(apistrat, "api00", by = "stype", w = "pw",
                            stats = c("n", "mean", "sd", "se", "median"),
                            design = survey_design(strata = "stype"))
  expect_same(designed[c("stype", "api00_n", "api00_mean", "api00_sd", "api00_median")],
              plain[c("stype", "api00_n", "api00_mean", "api00_sd", "api00_median")])
  # tibbles stay tibbles; the design's columns are no default value columns
  tb <- tibble::as_tibble(apistrat[c("stype", "dnum", "pw", "api00", "fpc")])
  r <- group_summary(tb, by = "stype", w = "pw", stats = "se",
                     design = survey_design("stype", cluster = "dnum", fpc = "fpc"))
  expect_s3_class(r, "tbl_df")
  expect_named(r, c("stype", "api00_se"))
  # nor are those a svydesign() object was made of
  svy <- svydesign(ids = ~dnum, strata = ~stype, fpc = ~fpc, weights = ~pw, data = tb,
                   nest = TRUE)
  expect_named(group_summary(svy, stats = "se"), "api00_se")
  # data without rows gives no groups, as without a design
  none <- group_summary(apistrat[0, ], "api00", by = "stype", w = "pw",
                        stats = c("n", "mean", "se", "sum_ci_low"),
                        design = survey_design(strata = "stype", fpc = "fpc"))
  expect_named(none, c("stype", "api00_n", "api00_mean", "api00_se", "api00_sum_ci_low"))
  expect_equal(nrow(none), 0L)
})

test_that("a srvyr design, grouped or not, is the svydesign() it wraps", {
  svy <- svydesign(id = ~dnum, fpc = ~fpc, weights = ~pw, data = apiclus1)
  expected <- group_summary(svy, "api00", by = "stype", stats = all_design_stats)
  # srvyr's tbl_svy is a svydesign() object of one more class whose
  # variables are a tibble (grouped by its group_by()); that shape is what
  # the verbs read, so it stands in for srvyr, which needs a newer dplyr
  # than the tests run with
  shaped <- svy
  shaped$variables <- tibble::as_tibble(shaped$variables)
  class(shaped) <- c("tbl_svy", class(svy))
  r <- group_summary(shaped, "api00", by = "stype", stats = all_design_stats)
  expect_s3_class(r, "tbl_df")
  expect_equal(as.data.frame(r), expected)
  shaped$variables <- dplyr::group_by(shaped$variables, stype)
  expect_equal(as.data.frame(group_summary(shaped, "api00", stats = all_design_stats)), expected)
})

# survey's domain means of the indicators of `y`'s categories within the
# categories of `g` (NULL: the whole sample), in percent, as a table lists
# its cells: g's categories slowest (or y's, `by_g` FALSE).
svy_percentages <- function(y, g, design, level = 0.95, df = Inf, by_g = TRUE) {
  f <- stats::as.formula(paste0("~", y))
  if (is.null(g)) {
    s <- svymean(f, design)
    return(list(est = 100 * coef(s), se = 100 * SE(s), ci = 100 * confint(s, level = level, df = df)))
  }
  s <- svyby(f, stats::as.formula(paste0("~", g)), design, svymean)
  # svyby() lists the means variable by variable
  by_rows <- function(v) if (by_g) as.vector(t(matrix(v, nrow(s)))) else unname(v)
  ci <- confint(s, level = level, df = df)
  list(est = 100 * by_rows(coef(s)), se = 100 * by_rows(unlist(SE(s))),
       ci = 100 * cbind(by_rows(ci[, 1]), by_rows(ci[, 2])))
}

expect_percentages <- function(table, expected, prefix = "percent") {
  expect_relative(table[[prefix]], expected$est)
  expect_relative(table[[paste0(prefix, "_se")]], expected$se)
  expect_relative(table[[paste0(prefix, "_low")]], expected$ci[, 1])
  expect_relative(table[[paste0(prefix, "_high")]], expected$ci[, 2])
}

test_that("freq_table() with a design gives svymean()'s and svyby()'s percentages and limits", {
  strat <- svydesign(id = ~1, strata = ~stype, fpc = ~fpc, weights = ~pw, data = apistrat)
  clus1 <- svydesign(id = ~dnum, fpc = ~fpc, weights = ~pw, data = apiclus1)
  cases <- list(
    list(data = apistrat, design = survey_design(strata = "stype", fpc = "fpc"), svy = strat),
    list(data = apiclus1, design = survey_design(cluster = "dnum", fpc = "fpc"), svy = clus1)
  )
  for (case in cases) {
    one_way <- freq_table(case$data, "awards", w = "pw", percent = "total", design = case$design)
    expect_percentages(one_way, svy_percentages("awards", NULL, case$svy))
    plain <- freq_table(case$data, "awards", w = "pw", percent = "total")
    expect_same(unclass(one_way)[names(plain)], unclass(plain)[names(plain)])
    # rows and columns of a two-way table as domains (awards = "Yes" has no
    # school without sch.wide, an empty cell), and groups of `by`
    rows <- freq_table(case$data, "awards", "sch.wide", w = "pw", percent = "row", design = case$design)
    expect_percentages(rows, svy_percentages("sch.wide", "awards", case$svy))
    cols <- freq_table(case$data, "sch.wide", "awards", w = "pw", percent = "col", design = case$design,
                       level = 0.9)
    expect_percentages(cols, svy_percentages("sch.wide", "awards", case$svy, level = 0.9,
                                             by_g = FALSE))
    within <- freq_table(case$data, "sch.wide", by = "stype", w = "pw", percent = "total",
                         design = case$design, df = "design")
    expect_percentages(within, svy_percentages("sch.wide", "stype", case$svy, df = degf(case$svy)))
    # the svydesign object as data is the design of the columns named
    expect_equal(freq_table(case$svy, "awards", "sch.wide", percent = "row"), rows, tolerance = 1e-14)
  }
})

test_that("a percentage's se is group_summary()'s se of its indicator's mean in its base", {
  d <- random_design_data()
  d$x <- factor(sample(c("p", "q", "r"), nrow(d), TRUE), levels = c("p", "q", "r", "s"))
  d$in_q <- as.double(d$x == "q")
  for (rule in c("remove", "adjust", "average")) {
    design <- survey_design("h", "psu", lonely_psu = rule)
    table <- freq_table(d, "g", "x", w = "w", percent = "row", design = design)
    indicator <- group_summary(d, "in_q", by = "g", w = "w", design = design, stats = "se")
    expect_same(table$percent_se[table$x == "q" & table$g %in% indicator$g],
                100 * indicator$in_q_se)
    old <- options(survey.lonely.psu = rule)
    svy <- svydesign(ids = ~psu, strata = ~h, weights = ~w, data = d, nest = TRUE)
    expected <- svy_percentages("x", "g", svy)
    options(old)
    # svyby() lists no domain without rows (its level "e" holds zero weights only)
    listed <- table$g %in% levels(droplevels(d$g[d$w > 0]))
    expect_percentages(table[listed, ], expected)
    expect_true(all(is.na(table$percent_se[table$g == "e"])))
    # the unused level "s" has no rows: 0, exactly, within each listed row
    expect_same(unique(table$percent_se[listed & table$x == "s"]), 0)
  }
  expect_same_for_any_threads(freq_table(d, "g", "x", w = "w", percent = "col",
                                         design = survey_design("h", "psu", lonely_psu = "adjust")))
})

test_that("logit limits are svyciprop()'s; valid and cumulative percentages leave out missing values", {
  strat <- svydesign(id = ~1, strata = ~stype, fpc = ~fpc, weights = ~pw, data = apistrat)
  table <- freq_table(strat, "stype", percent = "total", ci = "logit", df = "design", level = 0.9)
  for (i in seq_len(nrow(table))) {
    category <- as.character(table$stype[i])
    p <- svyciprop(stats::as.formula(sprintf("~I(stype == \"%s\")", category)), strat,
                   method = "logit", level = 0.9)
    expect_relative(table$percent[i], 100 * coef(p), 1e-8)
    expect_relative(c(table$percent_low[i], table$percent_high[i]), 100 * confint(p), 1e-7)
    x <- svyciprop(stats::as.formula(sprintf("~I(stype == \"%s\")", category)), strat,
                   method = "xlogit", level = 0.9)
    expect_relative(c(table$percent_low[i], table$percent_high[i]), 100 * confint(x))
  }
  # a proportion of 0 or 100 percent has a limit of a single point
  empty <- freq_table(apistrat, "awards", "sch.wide", w = "pw", percent = "row", ci = "logit",
                      design = survey_design(strata = "stype", fpc = "fpc"))
  expect_same(unlist(empty[empty$awards == "Yes", c("percent_low", "percent_high")], use.names = FALSE),
              c(0, 100, 0, 100))

  skip_if_not_installed("haven")
  d <- apistrat
  set.seed(3)
  code <- sample(c(1, 2, 3, 9), nrow(d), TRUE, prob = c(4, 3, 2, 1))
  d$q <- haven::labelled_spss(code, c(low = 1, mid = 2, high = 3, refused = 9), na_values = 9)
  d$q_valid <- factor(ifelse(code == 9, NA, code))
  design <- survey_design(strata = "stype", fpc = "fpc")
  valid <- freq_table(d, "q", w = "pw", percent = c("valid", "cumulative"), design = design)
  expect_identical(names(valid)[-(1:5)],
                   c("valid_percent", "valid_percent_se", "valid_percent_low", "valid_percent_high",
                     "cumulative_percent", "cumulative_percent_se", "cumulative_percent_low",
                     "cumulative_percent_high"))
  svy <- svydesign(id = ~1, strata = ~stype, fpc = ~fpc, weights = ~pw, data = d)
  answered <- subset(svy, !is.na(q_valid))
  s <- svymean(~q_valid, answered)
  expect_relative(valid$valid_percent_se, c(100 * SE(s), NA))
  expect_relative(valid$valid_percent_low, c(100 * confint(s)[, 1], NA))
  for (top in 1:3) {
    up_to <- svymean(stats::as.formula(sprintf("~I(as.numeric(q_valid) <= %d)", top)), answered)
    expect_relative(valid$cumulative_percent_se[top], 100 * SE(up_to)[2])
  }
  expect_same(valid$cumulative_percent_se[3], 0)
  # an empty category between others has the cumulative limits of the one before
  d$r <- factor(ifelse(code == 2, 3, code), levels = c(1, 2, 3, 9))
  gap <- freq_table(d, "r", w = "pw", percent = "cumulative", design = design)
  expect_same(gap$cumulative_percent_se[2], gap$cumulative_percent_se[1])
})

test_that("freq_table() refuses a design it cannot take by name", {
  design <- survey_design(strata = "stype", fpc = "fpc")
  cases <- list(
    list(quote(freq_table(apistrat, "awards", "sch.wide", w = "pw", wide = TRUE, design = design)),
         "`wide = TRUE` takes no design: the standard errors and confidence limits are columns of the long table."),
    list(quote(freq_table(apistrat, "awards", w = "pw", percent = "total", ci = "beta", design = design)),
         "`ci` must be one of: \"wald\", \"logit\"."),
    list(quote(freq_table(apistrat, "awards", w = "pw", design = design, level = 2)),
         "`level` must be a number between 0 and 1."),
    list(quote(freq_table(apistrat$awards, design = design)),
         "`data` must be a data frame with a survey design."),
    list(quote(freq_table(apistrat, "awards", w = "pw", design = "stype")),
         "`design` must be NULL or a design made by survey_design()."),
    list(quote(freq_table(transform(apistrat, percent_se = 1), "percent_se", w = "pw",
                          percent = "total", design = design)),
         "`x` must not select a column named like a column that the table adds: percent_se.")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "brisvane_error")
  }
})

test_that("characters in byte order, NA and tagged missing values are cells of their own", {
  skip_if_not_installed("haven")
  d <- random_design_data()
  d$s <- sample(c("b", "B", "a", NA), nrow(d), TRUE)
  d$t <- sample(c(1, 2, haven::tagged_na("a"), haven::tagged_na("b"), NA), nrow(d), TRUE)
  design <- survey_design("h", "psu", lonely_psu = "remove")
  for (x in c("s", "t")) {
    table <- freq_table(d, x, by = "g", w = "w", percent = c("total", "valid"), design = design)
    k <- if (x == "s") 4L else 5L
    codes <- if (x == "s") match(d$s, c("B", "a", "b", NA))
             else match(brisvane:::category_strings(d$t), brisvane:::category_strings(table$t[1:5]))
    for (j in seq_len(k)) {
      d$is <- as.double(codes == j)
      se <- group_summary(d, "is", by = "g", w = "w", design = design, stats = "se")
      expect_same(table$percent_se[seq(j, nrow(table), k)], 100 * se$is_se)
    }
    # the valid base leaves out NA and the tagged missing values
    valid_rows <- !is.na(d[[x]])
    d$is <- ifelse(valid_rows, as.double(codes == 1), NA)
    se <- group_summary(d, "is", by = "g", w = "w", design = design, stats = "se", na_rm = TRUE)
    expect_same(table$valid_percent_se[seq(1, nrow(table), k)], 100 * se$is_se)
  }
  # no rows: every category of a factor, without standard errors
  expect_same(freq_table(d[0, ], "g", w = "w", percent = "total", design = design)$percent_se,
              rep(NA_real_, 5))
})
