\name{group_statistics}
\alias{group_statistics}
\alias{group_sum_dbl}
\alias{group_mean_dbl}
\alias{group_cumsum_dbl}
\alias{group_min_dbl}
\alias{group_max_dbl}
\alias{group_var_dbl}
\alias{group_unique_id}
\title{Grouped Sums, Means, Extremes, Variances and Distinct Counts}
\description{
  Reduce a vector over groups. Groups are given either as a list of row
  positions (\code{group_sum_dbl}, \code{group_mean_dbl},
  \code{group_cumsum_dbl}, \code{group_unique_id}) or, for values stored
  group after group, as a vector of group sizes (\code{group_min_dbl},
  \code{group_max_dbl}, \code{group_var_dbl}).
}
\usage{
group_sum_dbl(values, locations)
group_mean_dbl(values, locations)
group_cumsum_dbl(values, locations)
group_min_dbl(values, sizes)
group_max_dbl(values, sizes)
group_var_dbl(values, sizes)
group_unique_id(ids, locations)
}
\arguments{
  \item{values}{a double vector (integer and logical vectors are refused).
    \code{NA}, \code{NaN} and infinities are data.}
  \item{locations}{a list with one integer vector per group holding the
    1-based positions of the group's rows in \code{values} (or \code{ids}),
    for example \code{split(seq_along(g), g)}. Groups may be empty, overlap
    or leave rows out, and a position may be repeated; positions are
    visited in the order given. Positions stored as doubles are refused.}
  \item{sizes}{an integer vector of nonnegative group sizes adding up to
    \code{length(values)}: the first group holds the first \code{sizes[1]}
    values, the next group the following \code{sizes[2]}, and so on.}
  \item{ids}{an integer vector of category identities, one per row, each
    between 1 and \code{length(ids)}, such as the identities returned by
    \code{\link{tab_character_id}}.}
}
\details{
  Missing values are not removed.
  \describe{
    \item{\code{group_sum_dbl}}{Sum in extended precision; a sum beyond the
      double range becomes \code{Inf} or \code{-Inf}. An empty group gives 0.}
    \item{\code{group_mean_dbl}}{Mean computed as \code{\link{mean}} does
      (with a correction pass), recovering a finite mean when only the sum
      overflows. An empty group gives \code{NaN}.}
    \item{\code{group_cumsum_dbl}}{Running sum within each group, in the
      order of its positions, written back at the rows' own positions. After
      the first \code{NA} of a group everything is \code{NA}; after a
      \code{NaN} everything is \code{NaN} until an \code{NA} arrives. Rows in
      no group are \code{NA}; a row in several groups keeps the value of the
      last group that lists it.}
    \item{\code{group_min_dbl}, \code{group_max_dbl}}{A group holding
      \code{NA} gives \code{NA}, otherwise a group holding \code{NaN} gives
      \code{NaN}. An empty group gives \code{NA} (not an infinity).}
    \item{\code{group_var_dbl}}{Sample variance (denominator \eqn{m - 1}).
      Groups with fewer than two values or with a missing value give
      \code{NA}; a group holding an infinity gives \code{NaN}.}
    \item{\code{group_unique_id}}{Number of distinct identities among the
      group's rows; a repeated row counts once, an empty group gives 0.}
  }
}
\value{
  A double vector with one element per group (\code{group_sum_dbl},
  \code{group_mean_dbl}, \code{group_min_dbl}, \code{group_max_dbl},
  \code{group_var_dbl}), a double vector with one element per value
  (\code{group_cumsum_dbl}), or an integer vector with one element per group
  (\code{group_unique_id}). Results carry no names.
}
\section{Errors}{
  Location lists stop with \code{"Group locations must be integer vectors."}
  when a group is not an integer vector and with
  \code{"Group locations must index the input."} when a position is
  \code{NA}, below 1 or beyond the input; groups are checked in list order.
  Sizes stop with \code{"Group sizes must be nonnegative."} for a negative or
  \code{NA} size and with
  \code{"Group sizes must add up to the number of values."} otherwise.
  \code{group_unique_id} first checks every identity and stops with
  \code{"Invalid category identity."} for one that is \code{NA}, below 1 or
  above \code{length(ids)}. Arguments of the wrong type give a type error
  such as \code{"Invalid input type, expected 'double' actual 'integer'"}.
}
\seealso{
  \code{\link{row_statistics}}, \code{\link{tabulation}},
  \code{\link{rowsum}}, \code{\link{tapply}}
}
\examples{
x <- c(4, 8, 6, 1, 3)
locations <- list(c(1L, 3L), c(2L, 4L, 5L), integer(0))
group_sum_dbl(x, locations)     # 10 12 0
group_mean_dbl(x, locations)    # 5 4 NaN
group_cumsum_dbl(x, locations)  # 4 8 10 9 12

sizes <- c(2L, 3L)              # x[1:2] and x[3:5]
group_min_dbl(x, sizes)         # 4 1
group_max_dbl(x, sizes)         # 8 6
group_var_dbl(x, sizes)

g <- c("a", "b", "a", "b", "b")
group_sum_dbl(x, split(seq_along(g), g))

group_unique_id(c(1L, 1L, 2L), list(c(1L, 2L), c(1L, 3L), 3L))  # 1 2 1

try(group_sum_dbl(x, list(c(1, 2))))
}
\keyword{univar}
