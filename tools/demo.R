# A short demonstration: row totals over a built-in data set.
library(brisvane)
aq <- airquality[1:8, c("Ozone", "Solar.R", "Wind", "Temp")]
shown <- cbind(
  aq,
  sum = row_sum_dbl(aq, na_rm = FALSE),
  sum_na_rm = row_sum_dbl(aq, na_rm = TRUE),
  mean_na_rm = row_mean_dbl(aq, na_rm = TRUE)
)
print(shown)
