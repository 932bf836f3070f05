#include "tab.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "columns.h"
#include "compiler.h"
#include "numeric.h"
#include "text.h"
#include "threads.h"

namespace {

// Long loops give R a chance to interrupt them once every this many rows.
constexpr R_xlen_t poll_rows = 65536;

// R's integer NA as a compile-time constant: NA_INTEGER reads a global
// variable, which a loop that stores through a pointer has to reload.
constexpr int na_int = INT_MIN;

// Rows are reported as R integers (first rows of categories and cells), so a
// variable longer than INT_MAX has no dense answer: its later rows would wrap.
bool rows_fit_int(R_xlen_t n) { return n <= INT_MAX; }

bool holds_integer_categories(SEXP x) {
  return TYPEOF(x) == INTSXP || TYPEOF(x) == LGLSXP;
}

// A logical vector shares the integer layout: FALSE 0, TRUE 1, NA the
// integer NA code.
const int* category_values(SEXP x) {
  return TYPEOF(x) == LGLSXP ? read_only_logicals(x) : read_only_ints(x);
}

// Returned as a writable vector, which keeps it protected while the caller
// allocates anything else.
cpp11::writable::integers integer_vector(const int* values, R_xlen_t n) {
  cpp11::writable::integers out(n);
  if (n > 0) std::memcpy(INTEGER(out), values, n * sizeof(int));
  return out;
}

// Both elements must be protected by the caller: the list is allocated
// after them.
SEXP pair_list(SEXP first, SEXP second) {
  return cpp11::writable::list({first, second});
}

}  // namespace

// ---------------------------------------------------------------------------
// Integer category range

namespace {

// The rows below which a thread of the passes over the rows is not worth
// starting (bench/tab.R).
constexpr R_xlen_t rows_per_thread = R_xlen_t(1) << 17;

// Weighted tables: every thread places all rows and adds a share of them,
// so a thread pays off only on many rows, and beyond four threads the reads
// outweigh the shared additions (bench/tab.R).
constexpr R_xlen_t weighted_rows_per_thread = R_xlen_t(1) << 19;
constexpr int weighted_threads_max = 4;

// The smallest and largest values of some rows, and whether one is NA.
struct IntegerExtent {
  int lowest = INT_MAX, highest = INT_MIN;
  bool missing = false;

  void add(const IntegerExtent& other) {
    lowest = std::min(lowest, other.lowest);
    highest = std::max(highest, other.highest);
    missing |= other.missing;
  }
};

IntegerExtent integer_extent(const int* values, ItemRange rows) {
  int lowest = INT_MAX;
  int highest = INT_MIN;
  bool missing = false;
  for (R_xlen_t i = rows.begin; i < rows.end; ++i) {
    const int v = values[i];
    const bool na = v == na_int;
    missing |= na;
    // NA is the smallest int, so it can never raise the maximum.
    highest = std::max(highest, v);
    lowest = std::min(lowest, na ? INT_MAX : v);
  }
  IntegerExtent extent;
  extent.lowest = lowest;
  extent.highest = highest;
  extent.missing = missing;
  return extent;
}

}  // namespace

[[cpp11::register]] SEXP tab_integer_range(SEXP x) {
  if (!holds_integer_categories(x)) cpp11::stop("Integer categories required.");
  const R_xlen_t n = Rf_xlength(x);
  if (n == 0 || !rows_fit_int(n)) return R_NilValue;

  const int* values = category_values(x);
  // Per-thread extents over ranges of rows, combined exactly.
  const int threads = threads_for(n, rows_per_thread);
  std::vector<IntegerExtent> parts(threads);
  for_each_block(n, threads, threads, [&](int part, ItemRange r, SharedWork&) {
    parts[part] = integer_extent(values, r);
  });
  IntegerExtent all;
  for (const IntegerExtent& part : parts) all.add(part);
  const int lowest = all.lowest, highest = all.highest;
  const bool missing = all.missing;
  const int flag = missing ? 1 : 0;
  // Every non-missing value exceeds INT_MIN: an unmoved maximum means that
  // all values are missing.
  if (highest == INT_MIN) {
    const int all_missing[3] = {0, 0, 1};
    return integer_vector(all_missing, 3);
  }
  const int64_t span = static_cast<int64_t>(highest) - lowest + 1;
  if (span + flag > n) return R_NilValue;
  const int range[3] = {lowest, static_cast<int>(span), flag};
  return integer_vector(range, 3);
}

// ---------------------------------------------------------------------------
// Character category ids

namespace {

// Never more categories than this, whatever the caller allows.
constexpr int max_categories = 4096;

// Identity of each string object met so far, keyed by the object's address:
// R keeps one object per distinct string and encoding, so almost every
// element is resolved here without reading its text.
//
// The objects and their identities are listed in order of insertion; an
// open-addressing table of 32-bit positions in that list finds them.  The
// table is kept at most 1/16 full, so that a lookup almost always ends at
// its first slot (a predictable branch), while the 4-byte slots keep it small
// enough for the cache.
class StringObjectIds {
  struct Entry {
    SEXP object;
    int id;
  };

 public:
  // What a lookup reads, copied into the caller's registers; valid until the
  // next insert.
  class View {
   public:
    View(const uint32_t* slots, const Entry* entries, size_t mask, int shift)
        : slots_(slots), entries_(entries), mask_(mask), shift_(shift) {}

    // 0 when the object has not been seen.  Entry 0 of the list is an empty
    // sentinel that matches no object.
    int find(SEXP s) const {
      for (size_t i = home(s, shift_);; i = (i + 1) & mask_) {
        const uint32_t j = slots_[i];
        if (entries_[j].object == s) return entries_[j].id;
        if (j == 0) return 0;
      }
    }

   private:
    const uint32_t* slots_;
    const Entry* entries_;
    size_t mask_;
    int shift_;
  };

  StringObjectIds() : slots_(size_t(1) << initial_bits, 0), entries_(1, Entry{nullptr, 0}) {}

  View view() const {
    return View(slots_.data(), entries_.data(), slots_.size() - 1, 64 - bits_);
  }

  // `s` must not be in the table yet.
  void insert(SEXP s, int id) {
    entries_.push_back(Entry{s, id});
    const size_t count = entries_.size() - 1;
    if (16 * count > slots_.size()) {
      ++bits_;
      slots_.assign(size_t(1) << bits_, 0);
      for (size_t j = 1; j <= count; ++j) place(j);
    } else {
      place(count);
    }
  }

 private:
  // The table's first size and its fill limit were tuned with the
  // character-id comparison of bench/tab.R.
  static constexpr int initial_bits = 10;

  // Fibonacci hashing of the address without its three low bits, which are
  // always zero (R's objects are 8-byte aligned) and would only weaken the
  // spread of addresses that lie a power of two apart.
  static size_t home(SEXP s, int shift) {
    constexpr uint64_t golden = UINT64_C(0x9E3779B97F4A7C15);
    const uint64_t h = (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(s)) >> 3) * golden;
    return static_cast<size_t>(h >> shift);
  }

  void place(size_t j) {
    const size_t mask = slots_.size() - 1;
    size_t i = home(entries_[j].object, 64 - bits_);
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<uint32_t>(j);
  }

  std::vector<uint32_t> slots_;
  std::vector<Entry> entries_;
  int bits_ = initial_bits;
};

// The distinct categories met so far: identities by UTF-8 text, NA's
// identity, and the first row of each identity.
class CharacterCategories {
 public:
  explicit CharacterCategories(int limit) : limit_(limit) {}

  // Identity of a string object that the object cache does not know yet,
  // met first at 0-based `row`; 0 when the strings cannot be identified (raw
  // bytes) or the category would be one too many.  Kept out of line: it runs
  // once per distinct object, and inlined it would crowd the registers of the
  // loop over the elements.
  __attribute__((noinline)) int identify(SEXP s, R_xlen_t row) {
    if (s == NA_STRING) {
      if (na_id_ == 0) na_id_ = add(row);
      return na_id_;
    }
    // Raw bytes have no defined translation, so no category.
    if (Rf_getCharCE(s) == CE_BYTES) return 0;
    std::string text = utf8_text(s);
    const auto found = by_text_.find(text);
    if (found != by_text_.end()) return found->second;
    const int id = add(row);
    if (id != 0) by_text_.emplace(std::move(text), id);
    return id;
  }

  const std::vector<int>& first_rows() const { return first_rows_; }

 private:
  int add(R_xlen_t row) {
    if (static_cast<int>(first_rows_.size()) >= limit_) return 0;
    first_rows_.push_back(static_cast<int>(row + 1));
    return static_cast<int>(first_rows_.size());
  }

  int limit_;
  int na_id_ = 0;
  std::unordered_map<std::string, int> by_text_;
  std::vector<int> first_rows_;
};

// The string objects of a range of rows, in order of first occurrence, with
// the 0-based row where each is first met.
struct RangeObjects {
  std::vector<SEXP> objects;
  std::vector<R_xlen_t> first_rows;
  bool complete = true;  // false when the range met more than it may keep
};

// Sets out[i] for the rows of the range to the 1-based position of their
// object in `found`: the objects are told apart by address alone, which
// needs no R API.  Gives up, incomplete, beyond `most` objects.
void list_objects(const SEXP* elements, ItemRange rows, std::size_t most, int* out,
                  RangeObjects& found, SharedWork& shared) {
  StringObjectIds known;
  StringObjectIds::View cache = known.view();
  SEXP last = nullptr;
  int last_id = 0;
  for (R_xlen_t begin = rows.begin; begin < rows.end; begin += poll_rows) {
    if (!shared.keep_going()) return;
    const R_xlen_t end = std::min(rows.end, begin + poll_rows);
    for (R_xlen_t i = begin; i < end; ++i) {
      const SEXP s = elements[i];
      if (s != last) {
        int id = cache.find(s);
        if (id == 0) {
          if (found.objects.size() == most) {
            found.complete = false;
            return;
          }
          found.objects.push_back(s);
          found.first_rows.push_back(i);
          id = static_cast<int>(found.objects.size());
          known.insert(s, id);
          cache = known.view();
        }
        last = s;
        last_id = id;
      }
      out[i] = last_id;
    }
  }
}

// The identities of the rows on threads, or false when a range met too many
// objects (the rows are then identified again on one thread).  Each thread
// lists the objects of a range of rows; the main thread identifies them
// range after range, which meets them in the order one pass over the rows
// would (their texts are read through R); then each thread turns the
// positions of its range into identities.  NULL in *answer where one pass
// gives NULL.
bool character_ids_in_ranges(const SEXP* elements, R_xlen_t n, int threads,
                             CharacterCategories& categories, int* out, SEXP* answer) {
  // Distinct objects that make one category (the same text in several
  // encodings) are few; a range with many more objects than categories
  // allowed will find no dense answer anyway.
  const std::size_t most = 4 * static_cast<std::size_t>(max_categories);
  std::vector<RangeObjects> found(threads);
  for_each_block(n, threads, threads, [&](int part, ItemRange rows, SharedWork& shared) {
    list_objects(elements, rows, most, out, found[part], shared);
  });
  for (const RangeObjects& f : found) {
    if (!f.complete) return false;
  }
  StringObjectIds known;
  std::vector<std::vector<int>> ids(threads);
  for (int part = 0; part < threads; ++part) {
    const RangeObjects& f = found[part];
    for (std::size_t j = 0; j < f.objects.size(); ++j) {
      const SEXP s = f.objects[j];
      int id = known.view().find(s);
      if (id == 0) {
        id = categories.identify(s, f.first_rows[j]);
        if (id == 0) {
          *answer = R_NilValue;
          return true;
        }
        known.insert(s, id);
      }
      ids[part].push_back(id);
    }
  }
  for_each_block(n, threads, threads, [&](int part, ItemRange rows, SharedWork& shared) {
    const int* id = ids[part].data();
    for (R_xlen_t begin = rows.begin; begin < rows.end; begin += poll_rows) {
      if (!shared.keep_going()) return;
      const R_xlen_t end = std::min(rows.end, begin + poll_rows);
      for (R_xlen_t i = begin; i < end; ++i) out[i] = id[out[i] - 1];
    }
  });
  *answer = nullptr;
  return true;
}

// list(identities, first row of each identity).
SEXP identities_found(const cpp11::writable::integers& ids,
                      const CharacterCategories& categories) {
  const std::vector<int>& rows = categories.first_rows();
  const cpp11::writable::integers first_rows = integer_vector(rows.data(), rows.size());
  return pair_list(ids, first_rows);
}

}  // namespace

[[cpp11::register]] SEXP tab_character_id(cpp11::strings x, int_scalar max_levels) {
  if (max_levels <= 0) return R_NilValue;
  // Decided on the length alone, before the identities are allocated or an
  // element (of a deferred conversion, say) is materialised.
  const R_xlen_t n = x.size();
  if (!rows_fit_int(n)) return R_NilValue;
  cpp11::writable::integers ids(n);
  int* out = INTEGER(ids);
  const SEXP* elements = read_only_strings(x);
  const int limit = std::min(static_cast<int>(max_levels), max_categories);

  const int threads = threads_for(n, rows_per_thread);
  if (threads > 1) {
    CharacterCategories categories(limit);
    SEXP answer = nullptr;
    if (character_ids_in_ranges(elements, n, threads, categories, out, &answer)) {
      if (answer == R_NilValue) return R_NilValue;
      return identities_found(ids, categories);
    }
  }

  CharacterCategories categories(limit);
  StringObjectIds known;
  StringObjectIds::View cache = known.view();
  // Data often repeats one string in runs: the previous element's object
  // answers those without a table lookup.
  SEXP last = nullptr;
  int last_id = 0;
  for (R_xlen_t begin = 0; begin < n; begin += poll_rows) {
    cpp11::check_user_interrupt();
    const R_xlen_t end = std::min(n, begin + poll_rows);
    for (R_xlen_t i = begin; i < end; ++i) {
      const SEXP s = elements[i];
      if (s != last) {
        int id = cache.find(s);
        if (id == 0) {
          id = categories.identify(s, i);
          if (id == 0) return R_NilValue;
          known.insert(s, id);
          cache = known.view();
        }
        last = s;
        last_id = id;
      }
      out[i] = last_id;
    }
  }
  return identities_found(ids, categories);
}

// ---------------------------------------------------------------------------
// Dense category counting

namespace {

// Rows are placed in cells a block at a time, and a block is counted only
// once every row in it has a cell, so a bad row never leaves a write behind.
// Small blocks keep the cell numbers and the rows just read in the
// first-level cache between placing and counting (size tuned with
// bench/tab.R).
constexpr R_xlen_t block_rows = 1024;
static_assert(poll_rows % block_rows == 0, "polls fall on block starts");

bool is_category_range(const cpp11::integers& range) {
  if (range.size() != 3) return false;
  const int span = range[1];
  const int flag = range[2];
  return span >= 0 && (flag == 0 || flag == 1);  // a missing span is negative
}

int64_t range_slot_count(const cpp11::integers& range) {
  return static_cast<int64_t>(range[1]) + range[2];
}

// Slots of a variable described by an integer category range: value v in
// slot v - lowest, NA in slot span when the range has one.
//
// Arithmetic is 32-bit unsigned so that whole blocks vectorise; it decides
// exactly as 64-bit arithmetic would.  `value_span` stops the value slots at
// INT_MAX (no int lies beyond), so lowest .. lowest + value_span - 1 is a
// range of ints.  A non-missing v above it differs from lowest by
// value_span or more without wrapping around; for a v below it the wrapped
// difference is 2^32 - (lowest - v), at least value_span because
// lowest + value_span - 1 - v <= INT_MAX - (INT_MIN + 1) < 2^32.
class RangeSlots {
 public:
  explicit RangeSlots(const cpp11::integers& range) {
    const int64_t lowest = range[0];
    const int64_t span = range[1];
    lowest_ = static_cast<uint32_t>(lowest);
    value_span_ = static_cast<uint32_t>(std::min<int64_t>(span, INT64_C(2147483647) - lowest + 1));
    // NA's difference from lowest plus this is span, the missing slot.
    na_shift_ = static_cast<uint32_t>(span) - (static_cast<uint32_t>(na_int) - lowest_);
    no_na_slot_ = range[2] == 1 ? 0u : ~0u;
  }

  // Branch-free, in masks: NA is a data value, and a mispredicted branch per
  // NA would cost more than the arithmetic.  `bad` is set when v has no slot.
  uint32_t slot(int v, uint32_t& bad) const {
    const uint32_t na = 0u - static_cast<uint32_t>(v == na_int);
    const uint32_t d = static_cast<uint32_t>(v) - lowest_;
    const uint32_t outside = 0u - static_cast<uint32_t>(d >= value_span_);
    bad |= (outside & ~na) | (na & no_na_slot_);
    return d + (na & na_shift_);
  }

 private:
  uint32_t lowest_, value_span_, na_shift_, no_na_slot_;
};

// Slots of category identities 1..l: identity j in slot order[j - 1].
class OrderSlots {
 public:
  OrderSlots(const int* order, int64_t count)
      : order_(order), count_(static_cast<uint32_t>(count)) {}

  uint32_t slot(int v, uint32_t& bad) const {
    const uint32_t id = static_cast<uint32_t>(v) - 1u;  // 0 and NA wrap high
    const bool outside = id >= count_;
    bad |= 0u - static_cast<uint32_t>(outside);
    return static_cast<uint32_t>(order_[outside ? 0 : id]);
  }

 private:
  const int* order_;
  uint32_t count_;
};

// Turns rows into cell numbers: h * l + g when the cells run by x slot,
// g * u + h otherwise; `stride` is l or u accordingly.
template <class YSlots, bool XMajor>
class CellPlacer {
 public:
  CellPlacer(const int* x, RangeSlots x_slots, const int* y, YSlots y_slots, uint32_t stride)
      : x_(x), y_(y), x_slots_(x_slots), y_slots_(y_slots), stride_(stride) {}

  // Cells of rows begin .. begin + len - 1 into `cells`; false when a row
  // has no cell.
  bool place(R_xlen_t begin, R_xlen_t len, uint32_t* cells) const {
    // A full block has a constant trip count, which lets the compiler
    // vectorise the loop without a scalar remainder.
    return len == block_rows ? place_rows(x_ + begin, y_ + begin, block_rows, cells)
                             : place_rows(x_ + begin, y_ + begin, len, cells);
  }

 private:
  bool place_rows(const int* __restrict x, const int* __restrict y, R_xlen_t len,
                  uint32_t* __restrict cells) const {
    // Local copies: the loop's stores cannot alias them, so they stay in
    // registers.
    const RangeSlots x_slots = x_slots_;
    const YSlots y_slots = y_slots_;
    const uint32_t stride = stride_;
    uint32_t bad = 0;
    for (R_xlen_t k = 0; k < len; ++k) {
      const uint32_t h = x_slots.slot(x[k], bad);
      const uint32_t g = y_slots.slot(y[k], bad);
      // Wraps only for rows that are bad anyway; valid cells are < n.
      cells[k] = XMajor ? h * stride + g : g * stride + h;
    }
    return bad == 0;
  }

  const int* x_;
  const int* y_;
  RangeSlots x_slots_;
  YSlots y_slots_;
  uint32_t stride_;
};

// First row of each cell (0 = not seen yet) and the number of cells seen.
struct FirstRows {
  explicit FirstRows(R_xlen_t cells) : row(cells, 0) {}
  std::vector<int> row;
  R_xlen_t seen = 0;

  // list(first row of each cell seen, value(c) of that cell c), cells in
  // increasing order; the values are an R vector of type Values.
  template <class Values, class Value>
  SEXP result(Value value) const {
    cpp11::writable::integers rows(seen);
    Values values(seen);
    R_xlen_t q = 0;
    for (size_t c = 0; c < row.size(); ++c) {
      if (row[c] == 0) continue;
      rows[q] = row[c];
      values[q] = value(c);
      ++q;
    }
    return pair_list(rows, values);
  }
};

// Row counts per cell; a cell is new exactly when its count is still 0.
class CellCounts {
 public:
  explicit CellCounts(R_xlen_t cells) : first_(cells), count_(cells, 0) {}

  void add(const uint32_t* cells, R_xlen_t begin, R_xlen_t len) {
    int* first = first_.row.data();
    int* count = count_.data();
    // Once every cell has been seen there is no first row left to find.
    if (first_.seen == static_cast<R_xlen_t>(count_.size())) {
      for (R_xlen_t k = 0; k < len; ++k) ++count[cells[k]];
      return;
    }
    for (R_xlen_t k = 0; k < len; ++k) {
      const uint32_t c = cells[k];
      const int m = count[c];
      if (m == 0) {
        first[c] = static_cast<int>(begin + k + 1);
        ++first_.seen;
      }
      count[c] = m + 1;
    }
  }

  // Adds the counts of rows that come after all rows counted here.
  void add(const CellCounts& later) {
    int* first = first_.row.data();
    int* count = count_.data();
    const int* later_first = later.first_.row.data();
    const int* later_count = later.count_.data();
    const R_xlen_t cells = static_cast<R_xlen_t>(count_.size());
    for (R_xlen_t c = 0; c < cells; ++c) {
      if (later_count[c] == 0) continue;
      if (count[c] == 0) {
        first[c] = later_first[c];
        ++first_.seen;
      }
      count[c] += later_count[c];
    }
  }

  SEXP result() const {
    return first_.result<cpp11::writable::integers>([this](size_t c) { return count_[c]; });
  }

 private:
  FirstRows first_;
  std::vector<int> count_;
};

// Weight totals per cell in extended precision.
class CellWeights {
 public:
  CellWeights(R_xlen_t cells, const double* weights)
      : first_(cells), total_(cells, 0.0L), weights_(weights) {}

  void add(const uint32_t* cells, R_xlen_t begin, R_xlen_t len) {
    int* first = first_.row.data();
    long double* total = total_.data();
    const double* w = weights_ + begin;
    if (first_.seen == static_cast<R_xlen_t>(total_.size())) {
      for (R_xlen_t k = 0; k < len; ++k) total[cells[k]] += w[k];
      return;
    }
    for (R_xlen_t k = 0; k < len; ++k) {
      const uint32_t c = cells[k];
      if (first[c] == 0) {
        first[c] = static_cast<int>(begin + k + 1);
        ++first_.seen;
      }
      total[c] += w[k];
    }
  }

  // Adds the rows begin + listed[0], begin + listed[1], ... (in row order)
  // of `cells`, the cells of rows begin, begin + 1, ...; returns how many
  // cells they were the first rows of, which are not yet counted as seen.
  R_xlen_t add_listed(const uint32_t* cells, const int* listed, R_xlen_t len, R_xlen_t begin) {
    int* first = first_.row.data();
    long double* total = total_.data();
    const double* w = weights_ + begin;
    R_xlen_t seen = 0;
    for (R_xlen_t j = 0; j < len; ++j) {
      const int k = listed[j];
      const uint32_t c = cells[k];
      if (first[c] == 0) {
        first[c] = static_cast<int>(begin + k + 1);
        ++seen;
      }
      total[c] += w[k];
    }
    return seen;
  }
  void saw(R_xlen_t cells) { first_.seen += cells; }

  SEXP result() const {
    return first_.result<cpp11::writable::doubles>(
        [this](size_t c) { return clamped_to_double(total_[c]); });
  }

 private:
  FirstRows first_;
  std::vector<long double> total_;
  const double* weights_;
};

// Placing rows is most of the work and vectorises well: the AVX2 copy of
// the placing loop runs eight lanes with native 32-bit multiplies.
#ifdef BRISVANE_AVX2
template <class Placer>
AVX2_TARGET bool place_avx2(const Placer& placer, R_xlen_t begin, R_xlen_t len,
                            uint32_t* cells) {
  return placer.place(begin, len, cells);
}
#endif

template <class Placer>
bool place(const Placer& placer, R_xlen_t begin, R_xlen_t len, uint32_t* cells) {
#ifdef BRISVANE_AVX2
  if (cpu_has_avx2()) return place_avx2(placer, begin, len, cells);
#endif
  return placer.place(begin, len, cells);
}

const char* const invalid_identity = "Invalid category identity.";

// One pass over a range of rows: place a block, then add it to the table.
template <class Placer, class Table>
void count_rows(const Placer& placer, ItemRange rows, Table& table, SharedWork& shared) {
  std::vector<uint32_t> cells(block_rows);
  for (R_xlen_t begin = rows.begin; begin < rows.end; begin += block_rows) {
    if ((begin - rows.begin) % poll_rows == 0 && !shared.keep_going()) return;
    const R_xlen_t len = std::min(block_rows, rows.end - begin);
    if (!place(placer, begin, len, cells.data())) {
      shared.fail(invalid_identity);
      return;
    }
    table.add(cells.data(), begin, len);
  }
}

// Counts are exact, so each thread counts a range of rows in a table of its
// own and the tables are added in row order.  A thread clears its table
// first and the tables are added cell by cell: a thread is worth starting
// only with at least as many rows as cells.
template <class Placer>
SEXP count_rows_per_cell(const Placer& placer, R_xlen_t n, R_xlen_t cells) {
  const int threads = threads_for(n, std::max(rows_per_thread, cells));
  std::vector<CellCounts> tables(threads, CellCounts(cells));
  for_each_block(n, threads, threads, [&](int part, ItemRange rows, SharedWork& shared) {
    count_rows(placer, rows, tables[part], shared);
  });
  for (int part = 1; part < threads; ++part) tables[0].add(tables[part]);
  return tables[0].result();
}

// The weights of a cell are added in row order, as on one thread.  Each
// thread owns a range of cells: it places every row, a block at a time, and
// adds the rows of its own cells.
template <class Placer>
SEXP weigh_rows_per_cell(const Placer& placer, R_xlen_t n, R_xlen_t cells,
                         const double* weights) {
  CellWeights table(cells, weights);
  const int threads = std::min(threads_for(n, weighted_rows_per_thread), weighted_threads_max);
  if (threads == 1) {
    split_work(n, 1, [&](ItemRange rows, SharedWork& shared) {
      count_rows(placer, rows, table, shared);
    });
    return table.result();
  }
  std::vector<R_xlen_t> seen(threads, 0);
  for_each_block(cells, threads, threads, [&](int t, ItemRange owned, SharedWork& shared) {
    const uint32_t low = static_cast<uint32_t>(owned.begin);
    const uint32_t span = static_cast<uint32_t>(owned.end - owned.begin);
    std::vector<uint32_t> block(block_rows);
    std::vector<int> listed(block_rows);
    for (R_xlen_t begin = 0; begin < n; begin += block_rows) {
      if (begin % poll_rows == 0 && !shared.keep_going()) return;
      const R_xlen_t len = std::min(block_rows, n - begin);
      if (!place(placer, begin, len, block.data())) {
        shared.fail(invalid_identity);
        return;
      }
      // Without a jump: the owned rows are a share of every block.
      const uint32_t* c = block.data();
      R_xlen_t m = 0;
      for (R_xlen_t k = 0; k < len; ++k) {
        listed[m] = static_cast<int>(k);
        m += c[k] - low < span;
      }
      seen[t] += table.add_listed(c, listed.data(), m, begin);
    }
  });
  for (int t = 0; t < threads; ++t) table.saw(seen[t]);
  return table.result();
}

template <class Placer>
SEXP count_table(const Placer& placer, R_xlen_t n, R_xlen_t cells, SEXP weights) {
  if (weights == R_NilValue) return count_rows_per_cell(placer, n, cells);
  return weigh_rows_per_cell(placer, n, cells, read_only_doubles(weights));
}

template <class YSlots>
SEXP count_dense(const int* x, RangeSlots x_slots, const int* y, YSlots y_slots,
                 int64_t u, int64_t l, bool x_major, R_xlen_t n, SEXP weights) {
  const R_xlen_t cells = u * l;
  if (x_major) {
    const CellPlacer<YSlots, true> placer(x, x_slots, y, y_slots, static_cast<uint32_t>(l));
    return count_table(placer, n, cells, weights);
  }
  const CellPlacer<YSlots, false> placer(x, x_slots, y, y_slots, static_cast<uint32_t>(u));
  return count_table(placer, n, cells, weights);
}

}  // namespace

[[cpp11::register]] SEXP tab_count_dense(SEXP x, cpp11::integers x_range, SEXP y,
                                         cpp11::integers y_range,
                                         cpp11::integers y_order, SEXP weights,
                                         bool x_major) {
  if (!holds_integer_categories(x) || !holds_integer_categories(y)) {
    cpp11::stop("Integer categories required.");
  }
  const R_xlen_t n = Rf_xlength(x);
  if (Rf_xlength(y) != n) cpp11::stop("Category identities must have equal lengths.");
  if (!is_category_range(x_range)) cpp11::stop("Invalid integer category range.");
  const bool identity_mode = y_range.size() == 0;
  if (!identity_mode && !is_category_range(y_range)) {
    cpp11::stop("Invalid integer category range.");
  }
  if (weights != R_NilValue && (TYPEOF(weights) != REALSXP || Rf_xlength(weights) != n)) {
    cpp11::stop("Weights must match category identities.");
  }

  // The table may not have more cells than there are rows; u * l is
  // compared without forming it, since a long order could overflow it.
  const int64_t u = range_slot_count(x_range);
  const int64_t l = identity_mode ? y_order.size() : range_slot_count(y_range);
  if (!rows_fit_int(n) || (l != 0 && u > n / l)) return R_NilValue;

  const R_xlen_t order_count = y_order.size();
  const int* order = read_only_ints(y_order);
  for (R_xlen_t j = 0; j < order_count; ++j) {
    if (order[j] < 0 || order[j] >= l) cpp11::stop("Invalid category order.");  // NA < 0
  }

  // No row has a cell in an empty table (and an empty order has no entry to
  // read).
  if ((u == 0 || l == 0) && n > 0) cpp11::stop(invalid_identity);

  const int* xv = category_values(x);
  const int* yv = category_values(y);
  const RangeSlots x_slots(x_range);
  if (identity_mode) {
    return count_dense(xv, x_slots, yv, OrderSlots(order, l), u, l, x_major, n, weights);
  }
  return count_dense(xv, x_slots, yv, RangeSlots(y_range), u, l, x_major, n, weights);
}

// ---------------------------------------------------------------------------
// Pairs of categories

// A table within groups has three keys (the group code and two variables),
// the dense kernel two: the pairs of the first two keys, numbered as the
// kernel numbers cells (x slot slowest), serve it as one variable.
[[cpp11::register]] SEXP tab_pair_slots(SEXP x, cpp11::integers x_range, SEXP y,
                                        cpp11::integers y_range) {
  if (!holds_integer_categories(x) || !holds_integer_categories(y)) {
    cpp11::stop("Integer categories required.");
  }
  const R_xlen_t n = Rf_xlength(x);
  if (Rf_xlength(y) != n) cpp11::stop("Category identities must have equal lengths.");
  if (!is_category_range(x_range) || !is_category_range(y_range)) {
    cpp11::stop("Invalid integer category range.");
  }
  // The pairs are numbered as R integers from 1: no more of them than rows.
  const int64_t u = range_slot_count(x_range);
  const int64_t l = range_slot_count(y_range);
  if (!rows_fit_int(n) || (l != 0 && u > n / l)) return R_NilValue;

  cpp11::writable::integers pairs(n);
  int* out = INTEGER(pairs);
  const int* xv = category_values(x);
  const int* yv = category_values(y);
  const RangeSlots x_slots(x_range);
  const RangeSlots y_slots(y_range);
  const uint32_t stride = static_cast<uint32_t>(l);
  split_work(n, threads_for(n, rows_per_thread), [&](ItemRange rows, SharedWork& shared) {
    for (R_xlen_t begin = rows.begin; begin < rows.end; begin += block_rows) {
      if ((begin - rows.begin) % poll_rows == 0 && !shared.keep_going()) return;
      const R_xlen_t end = std::min(begin + block_rows, rows.end);
      uint32_t bad = 0;
      for (R_xlen_t i = begin; i < end; ++i) {
        const uint32_t h = x_slots.slot(xv[i], bad);
        const uint32_t g = y_slots.slot(yv[i], bad);
        // wraps only for rows that are bad anyway
        out[i] = static_cast<int>(h * stride + g + 1u);
      }
      if (bad != 0) {
        shared.fail(invalid_identity);
        return;
      }
    }
  });
  return pairs;
}
