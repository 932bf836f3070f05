# Some tests pin results that only an extended-precision (80-bit x87)
# accumulator gives: 1e16 + 1 + 1 - 1e16 == 2, or 1e308 + 1e308 staying
# finite until it is divided.  Where `long double` is a plain double (some
# platforms) or is emulated at double precision (valgrind), those results
# differ by design and the tests are skipped.
#
# R's sum() accumulates in long double: with a 64-bit significand 2^63 + 1 is
# exact and the sum is 1; with a 53-bit one the 1 is lost and the sum is 0.
has_extended_precision <- function() sum(c(2^63, 1, -2^63)) == 1

skip_if_no_extended_precision <- function() {
  if (!has_extended_precision()) skip("long double is not extended precision here")
}
