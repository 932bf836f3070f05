# A short demonstration of the package's verbs on built-in data sets.
library(brisvane)

cat("Row totals and missing counts across columns (airquality):\n")
aq <- airquality[1:6, ]
print(transform(aq,
  total = row_stats(aq, c("Ozone", "Solar.R", "Wind"), "sum", na_rm = TRUE),
  missing = row_stats(aq, 1:4, "n_missing")
))

cat("\nMean ozone and temperature per month (airquality):\n")
print(group_mean(airquality, c("Ozone", "Temp"), by = "Month"))

cat("\nBreaks per wool and tension, one grouping for three calls (warpbreaks):\n")
g <- as_grouping(warpbreaks, c("wool", "tension"))
print(cbind(
  group_sum(warpbreaks, "breaks", by = g),
  mean = group_mean(warpbreaks, "breaks", by = g)$breaks,
  distinct = group_n_distinct(warpbreaks, "breaks", by = g)$breaks
))

cat("\nCylinders by gears, percentages of each row (mtcars):\n")
print(freq_table(mtcars, "cyl", "gear", percent = "row"))

cat("\nOzone and temperature per month: count, mean, median, 90th percentile (airquality):\n")
print(group_summary(airquality, c("Ozone", "Temp"), by = "Month",
                    stats = c("n", "mean", "median", "p90"), na_rm = TRUE))

cat("\nSpearman correlations with p-values (mtcars):\n")
print(cor_pairs(mtcars, c("mpg", "hp", "wt"), method = "spearman"))
