// R's mathematical library: the distribution functions and the power
// function that the kernels call, under their full names.  They are
// declared here rather than through Rmath.h, whose short-name macros (beta,
// sign, ...) would rename ordinary identifiers, and which declares only the
// short names once those macros are turned off.
#pragma once

extern "C" {
double Rf_pbeta(double x, double a, double b, int lower_tail, int log_p);
double Rf_gammafn(double x);
double Rf_pnorm5(double x, double mu, double sigma, int lower_tail, int log_p);
double R_pow(double x, double y);
}
