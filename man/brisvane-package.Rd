\name{brisvane-package}
\alias{brisvane}
\alias{brisvane-package}
\docType{package}
\title{Fast, Exact Kernels for Descriptive Statistics on Data-Frame Columns}
\description{
  \pkg{brisvane} provides compiled kernels for the descriptive statistics
  that survey and panel analyses compute over and over: one statistic per
  row across a set of columns (\code{\link{row_statistics}}), reductions per
  group, with groups given as lists of row positions or as consecutive
  segments (\code{\link{group_statistics}}), and dense tabulation of
  categorical variables (\code{\link{tabulation}}). Every kernel takes plain
  R vectors or lists (a data frame is a list of columns), never modifies its
  inputs and returns a new vector or list. Sums and moments are accumulated
  in extended precision and rounded once, missing values follow R's own
  rules, and every input is checked before it is read: bad input stops the
  call with a fixed English error message and leaves nothing behind.
}
\seealso{
  \code{\link{row_statistics}}, \code{\link{group_statistics}},
  \code{\link{tabulation}}
}
\examples{
row_mean_dbl(airquality[1:5, 1:4], na_rm = TRUE)
}
\keyword{package}
