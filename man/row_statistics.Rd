\name{row_statistics}
\alias{row_statistics}
\alias{row_sum_dbl}
\alias{row_mean_dbl}
\alias{row_min_dbl}
\alias{row_max_dbl}
\alias{row_var_dbl}
\alias{row_sd_dbl}
\alias{row_median_dbl}
\alias{row_unique_dbl}
\alias{row_na_count}
\title{Row Statistics Across a Set of Columns}
\description{
  Compute one statistic per row across the columns of a list or data frame:
  sum, mean, minimum, maximum, sample variance, standard deviation, median,
  number of distinct values and number of missing values.
}
\usage{
row_sum_dbl(columns, na_rm)
row_mean_dbl(columns, na_rm)
row_min_dbl(columns)
row_max_dbl(columns)
row_var_dbl(columns, na_rm)
row_sd_dbl(columns, na_rm)
row_median_dbl(columns, na_rm)
row_unique_dbl(columns)
row_na_count(columns, mask)
}
\arguments{
  \item{columns}{a list or data frame of columns of equal length, combined
    in list order. For all kernels except \code{row_na_count} each column
    must be a logical, integer (factors included, read through their codes)
    or double vector; \code{TRUE} reads as 1 and \code{FALSE} as 0.
    \code{row_na_count} also accepts character columns.}
  \item{na_rm}{a single logical value: \code{TRUE} removes missing values
    before the statistic is computed; \code{FALSE} (or \code{NA}) gives
    \code{NA} for any row that holds a missing value.}
  \item{mask}{a logical vector with one flag per column. A column whose flag
    is \code{TRUE} must be logical and is taken as an indicator: the rows
    where it is \code{TRUE} count as missing. \code{FALSE} and \code{NA}
    flags count the column's own missing values.}
}
\details{
  A value is missing when it is \code{NA} or \code{NaN}; infinities are
  ordinary values. Sums, means and variances are accumulated in extended
  precision and rounded to double once, so the mean of \code{1e308} and
  \code{1e308} is \code{1e308} while their sum is \code{Inf}.

  \describe{
    \item{\code{row_sum_dbl}, \code{row_mean_dbl}}{With \code{na_rm = TRUE}
      a row whose values are all missing has sum 0 and mean \code{NA}.
      A missing value never gives \code{NaN}; \code{NaN} only arises from
      arithmetic such as \code{Inf + -Inf}.}
    \item{\code{row_min_dbl}, \code{row_max_dbl}}{Missing values are always
      left out (there is no \code{na_rm}); a row without any non-missing
      value gives \code{NA}.}
    \item{\code{row_var_dbl}, \code{row_sd_dbl}}{Sample variance and
      standard deviation (denominator \eqn{k - 1} for \eqn{k} values). A row
      with fewer than two non-missing values gives \code{NA}, and so does a
      row with a missing value when \code{na_rm} is \code{FALSE}; otherwise
      a row holding an infinity gives \code{NaN}. A row of equal values gives
      exactly 0.}
    \item{\code{row_median_dbl}}{The median of the row's values (the mean of
      the two middle values for an even count, computed so that two large
      finite values cannot overflow). A row without non-missing values gives
      \code{NA}.}
    \item{\code{row_unique_dbl}}{The number of distinct values of the row,
      compared as doubles (0 and -0 are one value, an integer 2 equals a
      double 2). All missing values of a row together count as one extra
      value.}
    \item{\code{row_na_count}}{The number of missing values per row. A
      character \code{NA} counts, the string \code{"NA"} does not; an
      indicator column (set \code{mask} flag) counts its \code{TRUE} rows
      only.}
  }
}
\value{
  A double vector with one element per row, or for \code{row_unique_dbl}
  and \code{row_na_count} an integer vector with one element per row.
  Zero-length columns give a zero-length result. The result has no names.
}
\section{Errors}{
  All kernels except \code{row_na_count} stop with
  \code{"Select at least one column."} for an empty list,
  \code{"Row kernels require equal-length columns."} when a column's length
  differs from the first column's, and
  \code{"Numeric kernels require logical, integer or double vectors."} for
  any other column type. Columns are checked in order, the length of each
  before its type.

  \code{row_na_count} accepts an empty list (giving \code{integer(0)}) and
  stops with \code{"Each column needs a mask flag."} when \code{mask} and
  \code{columns} differ in length, with
  \code{"Row kernels require equal-length columns."} for unequal lengths,
  and with \code{"Unsupported column type for counting missing values."}
  for a masked column that is not logical or an unmasked column that is
  not double, integer, logical or character.

  A \code{columns} argument that is not a list, a \code{mask} that is not a
  logical vector, or an \code{na_rm} that is not a single logical value
  gives an argument conversion error (for example
  \code{"Expected single logical value"}).
}
\seealso{
  \code{\link{group_statistics}}, \code{\link{rowSums}},
  \code{\link{rowMeans}}
}
\examples{
cols <- list(c(1, NA, 3), c(2, 5, NaN), c(4L, 6L, 1L))
row_sum_dbl(cols, na_rm = FALSE)   # 7 NA NA
row_sum_dbl(cols, na_rm = TRUE)    # 7 11 4
row_mean_dbl(cols, na_rm = TRUE)
row_min_dbl(cols)
row_max_dbl(cols)
row_var_dbl(cols, na_rm = TRUE)
row_sd_dbl(cols, na_rm = FALSE)
row_median_dbl(cols, na_rm = TRUE)
row_unique_dbl(list(c(1, 1), c(1, NA), c(2, NaN)))  # 2 2

aq <- airquality[, 1:4]
head(row_mean_dbl(aq, na_rm = TRUE))
row_na_count(list(c(1, NA, NaN), c("a", NA, "NA")), mask = c(FALSE, FALSE))
row_na_count(list(c(TRUE, NA, FALSE)), mask = TRUE)  # 1 0 0

try(row_sum_dbl(list(1:3, 1:2), na_rm = TRUE))
}
\keyword{univar}
