# A short demonstration of the package's verbs on a built-in data set.
library(brisvane)
cat("Mean ozone and temperature per month (airquality):\n")
print(group_mean(airquality, c("Ozone", "Temp"), by = "Month"))
cat("\nBreaks per wool and tension, one grouping for two calls (warpbreaks):\n")
g <- as_grouping(warpbreaks, c("wool", "tension"))
print(cbind(group_sum(warpbreaks, "breaks", by = g),
            mean = group_mean(warpbreaks, "breaks", by = g)$breaks))
