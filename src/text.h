// Text of R strings as the kernels compare it.
#pragma once

#include <cpp11.hpp>

#include <string>

// The text of a string (not NA) in UTF-8.  R's translation allocates on its
// transient stack, which is reset at once so that many distinct strings do
// not pile up allocations until the call ends; the translation may raise an
// R error (an invalid string), so it runs under unwind protection.
inline std::string utf8_text(SEXP s) {
  const void* top = vmaxget();
  std::string text = cpp11::safe[Rf_translateCharUTF8](s);
  vmaxset(top);
  return text;
}
