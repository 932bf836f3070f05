\name{tabulation}
\alias{tabulation}
\alias{tab_integer_range}
\alias{tab_character_id}
\alias{tab_count_dense}
\title{Dense Tabulation of Categorical Variables}
\description{
  Building blocks for fast cross tables: \code{tab_integer_range} describes
  the dense slot layout of an integer or logical variable,
  \code{tab_character_id} turns a character variable into integer category
  identities in order of first occurrence, and \code{tab_count_dense} counts
  (or sums weights over) every combination of two categorical variables in
  one pass. A \code{NULL} result means that the dense method does not apply
  to the data; it is not an error.
}
\usage{
tab_integer_range(x)
tab_character_id(x, max_levels)
tab_count_dense(x, x_range, y, y_range, y_order, weights, x_major)
}
\arguments{
  \item{x}{for \code{tab_integer_range} and \code{tab_count_dense}: an
    integer (factors included, through their codes) or logical vector of
    category values. For \code{tab_character_id}: a character vector.}
  \item{max_levels}{a single integer: the largest number of distinct
    categories accepted (never more than 4096).}
  \item{x_range}{the integer category range of \code{x}, as returned by
    \code{tab_integer_range}.}
  \item{y}{an integer or logical vector of the same length as \code{x}:
    category values described by \code{y_range}, or, when \code{y_range}
    is empty, category identities \code{1..length(y_order)}.}
  \item{y_range}{the integer category range of \code{y}, or
    \code{integer(0)} to give \code{y} as identities.}
  \item{y_order}{an integer vector; with identities, entry \code{j} is the
    0-based slot of identity \code{j}, which sets the order of the
    categories of \code{y} (identities sharing a slot are counted together).
    Its entries must lie in \code{0..l - 1}, where \code{l} is the number of
    slots of \code{y}, also when \code{y_range} is given.}
  \item{weights}{\code{NULL} to count rows, or a double vector of the same
    length as \code{x} whose values are totalled per cell (missing and
    negative weights are added like any other).}
  \item{x_major}{a single logical value: \code{TRUE} orders cells by the
    slot of \code{x} and then of \code{y}; \code{FALSE} lets the slot of
    \code{x} vary fastest, as in a matrix with \code{x} in rows.}
}
\details{
  An integer category range is an integer vector \code{c(lowest, span,
  missing)}: the smallest non-missing value, the number of values from the
  smallest to the largest, and 1 if the variable holds \code{NA} (else 0).
  Value \code{v} occupies slot \code{v - lowest} and \code{NA} slot
  \code{span}. \code{tab_integer_range} returns \code{NULL} for an empty
  vector, a long vector, or when the slots outnumber the values; a variable
  that is entirely \code{NA} gives \code{c(0L, 0L, 1L)}.

  \code{tab_character_id} gives identity 1 to the first string, 2 to the
  next distinct one, and so on; \code{NA} is a category of its own and the
  empty string another. Strings are compared after translation to UTF-8,
  so one text declared in latin1 and in UTF-8 is one category. It returns
  \code{NULL} when \code{max_levels} is not positive, when there are more
  than \code{min(max_levels, 4096)} categories, or when a string is marked
  as raw bytes.

  \code{tab_count_dense} returns \code{NULL} when the table would have more
  cells than there are rows (or the data are a long vector). Weighted totals
  are accumulated in extended precision; a total beyond the double range
  becomes \code{Inf} or \code{-Inf}.
}
\value{
  \code{tab_integer_range}: the integer category range, an integer vector
  \code{c(lowest, span, missing)}, or \code{NULL}.

  \code{tab_character_id}: a list of two integer vectors, the identity of
  every element of \code{x} and the 1-based row of the first occurrence of
  each identity; or \code{NULL}.

  \code{tab_count_dense}: a list of two vectors, one element per cell that
  occurs, in cell order: the 1-based row at which the cell first occurs
  (from which the caller reads its categories) and its count (integer) or
  weight total (double); or \code{NULL}.
}
\section{Errors}{
  \code{tab_integer_range} and \code{tab_count_dense} stop with
  \code{"Integer categories required."} when a variable is not integer or
  logical. \code{tab_count_dense} also stops, in this order, with
  \code{"Category identities must have equal lengths."} when \code{x} and
  \code{y} differ in length, \code{"Invalid integer category range."} for a
  malformed range, \code{"Weights must match category identities."} for
  weights that are neither \code{NULL} nor a double vector of the right
  length, \code{"Invalid category order."} for an \code{NA}, negative or too
  large entry of \code{y_order}, and \code{"Invalid category identity."}
  for a value outside its range, an \code{NA} without a missing-value slot,
  or an identity outside \code{1..length(y_order)}. Arguments of the wrong
  type or length give conversion errors such as
  \code{"Expected single integer value"}.
}
\seealso{
  \code{\link{group_unique_id}}, \code{\link{table}}, \code{\link{match}}
}
\examples{
tab_integer_range(c(3L, 5L, 3L))       # 3 3 0
tab_integer_range(c(TRUE, FALSE, NA))  # 0 2 1
tab_integer_range(c(1L, 1000L))        # NULL: too many slots

tab_character_id(c("b", "a", "b", NA, "a"), 10L)
tab_character_id(c("x", "y", "z"), 2L)  # NULL: too many categories

x <- c(1L, 2L, 1L, 2L)
y <- c(1L, 1L, 1L, 2L)
tab_count_dense(x, tab_integer_range(x), y, c(1L, 2L, 0L),
                y_order = integer(0), weights = NULL, x_major = TRUE)

# y as identities, identity 2 placed first
tab_count_dense(c(5L, 5L, 5L), c(5L, 1L, 0L), c(2L, 1L, 2L), integer(0),
                y_order = c(1L, 0L), weights = c(0.5, 1, 2), x_major = TRUE)
}
\keyword{category}
