// The thread count in force and the shared state of a split; see threads.h.
#include "threads.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// A count as the user gives it: a whole number from 1 up; 0 when it is not.
int count_of(double n) {
  if (!(n >= 1) || n != std::floor(n)) return 0;
  return n > 1024 ? 1024 : static_cast<int>(n);
}

int count_of(const char* text) {
  char* end = nullptr;
  errno = 0;
  const double n = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0) return 0;
  return count_of(n);
}

// The option brisvane.threads, 0 when unset.
int option_threads() {
  SEXP value = Rf_GetOption1(Rf_install("brisvane.threads"));
  if (value == R_NilValue) return 0;
  int n = 0;
  if ((TYPEOF(value) == INTSXP || TYPEOF(value) == REALSXP) && Rf_xlength(value) == 1) {
    n = count_of(Rf_asReal(value));
  }
  if (n == 0) cpp11::stop("The option `brisvane.threads` must be a whole number from 1 up.");
  return n;
}

// The environment variable BRISVANE_THREADS, 0 when unset or empty.
int environment_threads() {
  const char* text = std::getenv("BRISVANE_THREADS");
  if (text == nullptr || *text == '\0') return 0;
  const int n = count_of(text);
  if (n == 0) {
    cpp11::stop("The environment variable `BRISVANE_THREADS` must be a whole number from 1 up.");
  }
  return n;
}

#ifdef _OPENMP
// R CMD check (and CRAN) asks packages to use at most two cores, as
// parallel::detectCores() callers do, whenever _R_CHECK_LIMIT_CORES_ is set
// to anything but "false".
bool cores_limited_by_check() {
  const char* text = std::getenv("_R_CHECK_LIMIT_CORES_");
  if (text == nullptr || *text == '\0') return false;
  std::string value(text);
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));
  });
  return value != "false";
}

// The cores the process may run on (OpenMP reads the CPU affinity), within
// OMP_NUM_THREADS where it is set.
int available_cores() {
  int n = omp_get_num_procs();
  const char* asked = std::getenv("OMP_NUM_THREADS");
  if (asked != nullptr && *asked != '\0') n = std::min(n, omp_get_max_threads());
  return std::max(n, 1);
}
#endif

}  // namespace

int threads_in_force() {
#ifdef _OPENMP
  int n = option_threads();
  if (n == 0) n = environment_threads();
  if (n == 0) n = available_cores();
  n = std::min(n, omp_get_thread_limit());
  if (cores_limited_by_check()) n = std::min(n, 2);
  return std::max(n, 1);
#else
  // The settings are still checked, so that a wrong one fails the same way
  // on every build.
  if (option_threads() == 0) environment_threads();
  return 1;
#endif
}

int threads_for(R_xlen_t items, R_xlen_t per_thread) {
  const int n = threads_in_force();
  if (n <= 1 || per_thread <= 0) return n;
  const R_xlen_t useful = items / per_thread;
  return useful < 1 ? 1 : (useful < n ? static_cast<int>(useful) : n);
}

// R's interrupt, as the graphics devices' API raises it (declared by
// R_ext/GraphicsDevice.h, which a kernel has no other use for).
extern "C" void Rf_onintr(void);

namespace {

void check_interrupt(void*) { R_CheckUserInterrupt(); }

bool on_main_thread() {
#ifdef _OPENMP
  return omp_get_thread_num() == 0;
#else
  return true;
#endif
}

}  // namespace

bool SharedWork::keep_going() {
  if (on_main_thread() && !stop_.load(std::memory_order_relaxed)) {
    // R_CheckUserInterrupt() jumps out on an interrupt; run inside
    // R_ToplevelExec(), the jump ends there and the threads can wind down.
    if (!R_ToplevelExec(check_interrupt, nullptr)) {
      interrupted_ = true;
      stop_.store(true, std::memory_order_relaxed);
    }
  }
  return !stop_.load(std::memory_order_relaxed);
}

void SharedWork::fail(const char* message) {
  bool expected = false;
  if (failed_.compare_exchange_strong(expected, true)) message_ = message;
  stop_.store(true, std::memory_order_relaxed);
}

void SharedWork::finish() {
  if (failed_.load()) cpp11::stop("%s", message_.c_str());
  // The interrupt that R_ToplevelExec() caught is raised again, now that no
  // thread is running.
  if (interrupted_) cpp11::safe[Rf_onintr]();
}

[[cpp11::register]] int threads_count() { return threads_in_force(); }
