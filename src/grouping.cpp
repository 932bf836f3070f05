// Dense group codes of key columns, the verbs' fast path to a grouping.
//
// Each key column is coded in one pass over its rows: integer, logical and
// factor keys through the slots of their value range (one counter per value
// between the smallest and the largest), wide integer ranges, doubles and
// bit64 integers by hashing their values, strings by hashing R's string
// objects.  Several keys are combined in lexicographic order, (a - 1) * k_b +
// b: made dense again through slots while the pairs fit them, and beyond
// folded into 64-bit keys of several columns by which the rows are
// radix-sorted, the groups being the runs of equal keys.  Sorted codes of
// one key come from sorting its k distinct keys only and one remapping
// pass; the sizes and the first row of each group are counted in the pass
// that assigns the codes.
//
// The order of the groups is the one that order(method = "radix") gives the
// keys: ascending, 0 and -0 one key, missing keys last (NA and NaN are two
// keys, which the sort does not tell apart, so they follow in order of first
// appearance), strings by the bytes of their UTF-8 text.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <numeric>
#include <string>
#include <unordered_map>
#include <vector>

#include <R_ext/Rallocators.h>

#include "brisvane_types.h"
#include "entry.h"
#include "grouping.h"
#include "threads.h"

namespace {

// Codes 1..k written into the caller's buffer, and per group (in code
// order) its number of rows and its first row (0-based).
struct Groups {
  int k = 0;
  std::vector<int> sizes;
  std::vector<int> first;

  int add(R_xlen_t row) {
    sizes.push_back(0);
    first.push_back(static_cast<int>(row));
    return ++k;
  }

  // Puts the groups in the order `order` lists them (0-based): returns the
  // new code of each old group, rank[g - 1] for group g (both 1-based).
  std::vector<int> reorder(const std::vector<int>& order) {
    std::vector<int> rank(k);
    std::vector<int> new_sizes(k), new_first(k);
    for (int j = 0; j < k; ++j) {
      rank[order[j]] = j + 1;
      new_sizes[j] = sizes[order[j]];
      new_first[j] = first[order[j]];
    }
    sizes.swap(new_sizes);
    first.swap(new_first);
    return rank;
  }

  // The same, renumbering the rows' codes.
  void reorder(const std::vector<int>& order, int* codes, R_xlen_t n) {
    const std::vector<int> rank = reorder(order);
    for (R_xlen_t i = 0; i < n; ++i) codes[i] = rank[codes[i] - 1];
  }
};

// A table of slots is used for keys whose values fall in a range no wider
// than the rows plus a small constant: the table then costs at most 8 bytes
// per row, and a small one stays in the cache whatever the rows.
bool slots_fit(uint64_t slots, R_xlen_t n) {
  return slots <= static_cast<uint64_t>(n) + 65536 && slots < INT_MAX;
}

// A table of `size` entries, all `initial`, for scattered reads and writes:
// a table of tens of megabytes read at random costs a miss of the address
// translation cache on almost every access with 4 KiB pages, so huge pages
// are asked for before it is first written.
template <class T>
std::unique_ptr<T[]> scatter_table(uint64_t size, T initial) {
  std::unique_ptr<T[]> table(new T[size]);
  advise_huge_pages(table.get(), size * sizeof(T));
  std::fill(table.get(), table.get() + size, initial);
  return table;
}

// Rows ahead of the current one whose table entry is announced: enough to
// keep several misses in flight.
constexpr R_xlen_t lookahead = 32;

// Codes of rows whose keys occupy `slots` slots in key order (slot_of(i) in
// [0, slots)): by slot order, or by first appearance.  `codes` may be the
// buffer that slot_of reads, as long as slot_of(i) reads only row i.
template <class SlotOf>
Groups codes_by_slot(R_xlen_t n, uint64_t slots, SlotOf slot_of, bool sorted, int* codes) {
  Groups groups;
  if (sorted) {
    struct Slot {
      int count;
      int first;
    };
    auto table = scatter_table(slots, Slot{0, 0});
    // From the last row to the first, so that the first row of a slot is
    // the last one written there: where most rows start a group of their
    // own, a test for the first row would be mispredicted every other row.
    for (R_xlen_t i = n - 1; i >= 0; --i) {
      if (i >= lookahead) prefetch_write(&table[slot_of(i - lookahead)]);
      const uint64_t s = slot_of(i);
      Slot& slot = table[s];
      ++slot.count;
      slot.first = static_cast<int>(i);
      codes[i] = static_cast<int>(s + 1);
    }
    // The count of a used slot is replaced by its code.  Every slot's count
    // and first row are written at the next group's place, which only a
    // used slot takes: no branch on random data.
    const uint64_t most = std::min(slots, static_cast<uint64_t>(n));
    groups.sizes.resize(most + 1);
    groups.first.resize(most + 1);
    int k = 0;
    for (uint64_t s = 0; s < slots; ++s) {
      Slot& slot = table[s];
      const bool used = slot.count != 0;
      groups.sizes[k] = slot.count;
      groups.first[k] = slot.first;
      k += used;
      slot.count = k;
    }
    groups.k = k;
    groups.sizes.resize(k);
    groups.first.resize(k);
    // With every slot used (the common case) the slots are the codes.
    if (static_cast<uint64_t>(groups.k) < slots) {
      const R_xlen_t ahead = n - lookahead;
      for (R_xlen_t i = 0; i < n; ++i) {
        if (i < ahead) prefetch_read(&table[codes[i + lookahead] - 1]);
        codes[i] = table[codes[i] - 1].count;
      }
    }
    return groups;
  }
  auto code_of = scatter_table(slots, 0);
  const R_xlen_t ahead = n - lookahead;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (i < ahead) prefetch_write(&code_of[slot_of(i + lookahead)]);
    int& code = code_of[slot_of(i)];
    if (code == 0) code = groups.add(i);
    ++groups.sizes[code - 1];
    codes[i] = code;
  }
  return groups;
}

// 64-bit keys -> identities.  Open addressing with linear probing over two
// parallel arrays, the keys and their identities (0: empty slot), so that
// both entries of a key's home slot can be fetched ahead from its hash alone:
// with millions of distinct keys every lookup misses the cache, and a table
// of identities that pointed into a list of keys made that two misses in a
// row.  Kept at most 3/4 full: 12 bytes a slot, 16 to 32 a key.
class DistinctKeys {
 public:
  DistinctKeys() : keys_(size_t(1) << initial_bits), ids_(size_t(1) << initial_bits, 0) {}

  // The identity of `key`; a key not met yet gets new_id().
  template <class NewId>
  int find_or_add(uint64_t key, NewId new_id) {
    for (size_t i = home(key);; i = (i + 1) & mask()) {
      const uint32_t id = ids_[i];
      if (id == 0) {
        const int added = new_id();
        keys_[i] = key;
        ids_[i] = static_cast<uint32_t>(added);
        if (4 * ++count_ > 3 * ids_.size()) grow();
        return added;
      }
      if (keys_[i] == key) return static_cast<int>(id);
    }
  }

  // Identities 1, 2, ... in order of first appearance.
  int find_or_add(uint64_t key) {
    return find_or_add(key, [this] { return static_cast<int>(count_ + 1); });
  }

  // Announces the lookup of `key` a few rows ahead.
  void prefetch(uint64_t key) const {
    const size_t i = home(key);
    prefetch_read(&ids_[i]);
    prefetch_read(&keys_[i]);
  }

  // The keys by identity, when the identities are 1, 2, ... as given by
  // find_or_add(key).
  std::vector<uint64_t> keys_by_id() const {
    std::vector<uint64_t> keys(count_);
    for (size_t i = 0; i < ids_.size(); ++i) {
      if (ids_[i] != 0) keys[ids_[i] - 1] = keys_[i];
    }
    return keys;
  }

 private:
  static constexpr int initial_bits = 10;

  size_t mask() const { return ids_.size() - 1; }

  // Fibonacci hashing: the high bits of the product spread keys that differ
  // only in their low bits (consecutive integers, aligned addresses).
  size_t home(uint64_t key) const {
    return static_cast<size_t>((key * UINT64_C(0x9E3779B97F4A7C15)) >> (64 - bits_));
  }

  void grow() {
    std::vector<uint64_t> old_keys(size_t(1) << (bits_ + 1));
    std::vector<uint32_t> old_ids(size_t(1) << (bits_ + 1), 0);
    old_keys.swap(keys_);
    old_ids.swap(ids_);
    ++bits_;
    for (size_t j = 0; j < old_ids.size(); ++j) {
      if (old_ids[j] == 0) continue;
      size_t i = home(old_keys[j]);
      while (ids_[i] != 0) i = (i + 1) & mask();
      keys_[i] = old_keys[j];
      ids_[i] = old_ids[j];
    }
  }

  std::vector<uint64_t> keys_;
  std::vector<uint32_t> ids_;
  size_t count_ = 0;
  int bits_ = initial_bits;
};

// The positions 0..m-1 of `rank_keys` in ascending order of their values,
// ties in position order: a least-significant-digit radix sort over the
// bits in which the values differ.
std::vector<int> stable_order(std::vector<uint64_t> rank_keys) {
  const size_t m = rank_keys.size();
  std::vector<int> order(m);
  std::iota(order.begin(), order.end(), 0);
  if (m < 256) {
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return rank_keys[a] < rank_keys[b]; });
    return order;
  }
  uint64_t differ = 0;
  for (uint64_t v : rank_keys) differ |= v ^ rank_keys[0];
  constexpr int digit_bits = 11;
  constexpr size_t buckets = size_t(1) << digit_bits;
  std::vector<uint64_t> keys_next(m);
  std::vector<int> order_next(m);
  std::vector<size_t> start(buckets);
  for (int shift = 0; shift < 64 && (differ >> shift) != 0; shift += digit_bits) {
    if (((differ >> shift) & (buckets - 1)) == 0) continue;
    std::fill(start.begin(), start.end(), 0);
    for (uint64_t v : rank_keys) ++start[(v >> shift) & (buckets - 1)];
    size_t total = 0;
    for (size_t& s : start) {
      const size_t count = s;
      s = total;
      total += count;
    }
    for (size_t j = 0; j < m; ++j) {
      const size_t to = start[(rank_keys[j] >> shift) & (buckets - 1)]++;
      keys_next[to] = rank_keys[j];
      order_next[to] = order[j];
    }
    rank_keys.swap(keys_next);
    order.swap(order_next);
  }
  return order;
}

// ---------------------------------------------------------------------------
// Many groups: codes by sorting the rows' keys
//
// Where the keys take more values than slots fit, and most rows may start a
// group of their own, a hash table is slower than sorting: every row misses
// the cache, and the distinct keys must be sorted after.  The rows are put in
// order of their 64-bit keys instead, by a least-significant-digit radix sort
// whose passes read and write memory in order, and the groups are the runs
// of equal keys.  Each pass is split into fixed blocks of rows, one per
// thread: a block's digit counts place its rows after those of the blocks
// before it, so the order is the stable one whatever the threads.

// Rows per thread below which a pass over the rows is not split: starting
// the threads costs more than the pass over fewer rows.
constexpr R_xlen_t rows_per_thread = R_xlen_t(1) << 17;

// Rows between two polls for an interrupt within a block.
constexpr R_xlen_t rows_per_poll = R_xlen_t(1) << 18;

// Every rows_per_poll rows: false once the split is to stop.
inline bool keep_going_at(R_xlen_t i, SharedWork& shared) {
  return (i & (rows_per_poll - 1)) != 0 || shared.keep_going();
}

// The rows' keys, and the rows, in ascending order of the keys (equal keys in
// row order).  keys[i] < bound.
struct SortedRows {
  std::unique_ptr<uint64_t[]> keys;
  std::unique_ptr<int[]> rows;
};

SortedRows sort_rows(std::unique_ptr<uint64_t[]> keys, R_xlen_t n, uint64_t bound, int threads) {
  SortedRows sorted{std::move(keys), std::unique_ptr<int[]>(new int[n])};
  int bits = 0;
  while (bits < 64 && ((bound - 1) >> bits) != 0) ++bits;
  // Digits of at most 11 bits, as even as the bits allow: 2048 counts per
  // block stay in the first-level cache, and the rows' scattered writes go
  // to few enough places at once for the write buffers.
  const int passes = (bits + 10) / 11;
  const int width = passes > 0 ? (bits + passes - 1) / passes : 0;
  const size_t buckets = size_t(1) << width;
  const int blocks = threads;
  std::vector<R_xlen_t> count(static_cast<size_t>(blocks) * buckets);
  std::unique_ptr<uint64_t[]> keys_to(passes > 0 ? new uint64_t[n] : nullptr);
  std::unique_ptr<int[]> rows_to(passes > 0 ? new int[n] : nullptr);
  advise_huge_pages(keys_to.get(), n * sizeof(uint64_t));
  advise_huge_pages(rows_to.get(), n * sizeof(int));
  advise_huge_pages(sorted.rows.get(), n * sizeof(int));
  bool in_row_order = true;  // the rows not yet written: 0, 1, ...
  for (int pass = 0; pass < passes; ++pass) {
    const int shift = pass * width;
    const uint64_t* from = sorted.keys.get();
    auto digit = [=](R_xlen_t i) { return static_cast<size_t>((from[i] >> shift) & (buckets - 1)); };
    for_each_block(n, blocks, threads, [&](int b, ItemRange r, SharedWork& shared) {
      R_xlen_t* c = count.data() + b * buckets;
      std::fill(c, c + buckets, 0);
      for (R_xlen_t i = r.begin; i < r.end; ++i) {
        if (!keep_going_at(i, shared)) return;
        ++c[digit(i)];
      }
    });
    // A digit that all keys share leaves the order as it is.
    R_xlen_t start = 0;
    bool one_digit = false;
    for (size_t d = 0; d < buckets; ++d) {
      R_xlen_t total = 0;
      for (int b = 0; b < blocks; ++b) {
        R_xlen_t& c = count[b * buckets + d];
        const R_xlen_t here = c;
        c = start + total;
        total += here;
      }
      one_digit |= total == n;
      start += total;
    }
    if (one_digit) continue;
    const int* rows = sorted.rows.get();
    uint64_t* keys_out = keys_to.get();
    int* rows_out = rows_to.get();
    for_each_block(n, blocks, threads, [&](int b, ItemRange r, SharedWork& shared) {
      R_xlen_t* next = count.data() + b * buckets;
      for (R_xlen_t i = r.begin; i < r.end; ++i) {
        if (!keep_going_at(i, shared)) return;
        const R_xlen_t to = next[digit(i)]++;
        keys_out[to] = from[i];
        rows_out[to] = in_row_order ? static_cast<int>(i) : rows[i];
      }
    });
    in_row_order = false;
    sorted.keys.swap(keys_to);
    sorted.rows.swap(rows_to);
  }
  if (in_row_order) std::iota(sorted.rows.get(), sorted.rows.get() + n, 0);
  return sorted;
}

// Codes of the rows by their keys (keys[i] < bound, each key's code its
// rank among the distinct keys), with the size and first row of each group.
Groups codes_by_sorting(std::unique_ptr<uint64_t[]> keys, R_xlen_t n, uint64_t bound, int* codes) {
  const int threads = threads_for(n, rows_per_thread);
  const SortedRows sorted = sort_rows(std::move(keys), n, bound, threads);
  const uint64_t* key = sorted.keys.get();
  const int* row = sorted.rows.get();
  auto starts_group = [key](R_xlen_t j) { return j == 0 || key[j] != key[j - 1]; };
  // The groups starting in each block, then each block's groups numbered on
  // from those of the blocks before it.
  const int blocks = threads;
  std::vector<int> groups_before(blocks + 1, 0);
  for_each_block(n, blocks, threads, [&](int b, ItemRange r, SharedWork& shared) {
    int starts = 0;
    for (R_xlen_t j = r.begin; j < r.end; ++j) {
      if (!keep_going_at(j, shared)) return;
      starts += starts_group(j);
    }
    groups_before[b + 1] = starts;
  });
  std::partial_sum(groups_before.begin(), groups_before.end(), groups_before.begin());
  Groups groups;
  groups.k = groups_before[blocks];
  groups.sizes.resize(groups.k);
  groups.first.resize(groups.k);
  // sizes[g] holds the start of group g in the sorted rows until the last
  // pass below makes it the distance to the next start.
  int* start = groups.sizes.data();
  int* first = groups.first.data();
  for_each_block(n, blocks, threads, [&](int b, ItemRange r, SharedWork& shared) {
    int g = groups_before[b] - 1;
    const R_xlen_t ahead = r.end - lookahead;
    for (R_xlen_t j = r.begin; j < r.end; ++j) {
      if (!keep_going_at(j, shared)) return;
      if (j < ahead) prefetch_write(codes + row[j + lookahead]);
      if (starts_group(j)) {
        ++g;
        start[g] = static_cast<int>(j);
        first[g] = row[j];
      }
      codes[row[j]] = g + 1;
    }
  });
  for (int g = 0; g < groups.k; ++g) {
    start[g] = (g + 1 < groups.k ? start[g + 1] : static_cast<int>(n)) - start[g];
  }
  return groups;
}

// Renumbers groups in order of their first rows.
void order_by_first_row(Groups& groups, int* codes, R_xlen_t n) {
  if (groups.k < 2) return;
  std::vector<uint64_t> first(groups.first.begin(), groups.first.end());
  groups.reorder(stable_order(std::move(first)), codes, n);
}

// Codes by hashing 64-bit keys, in order of first appearance, or sorted by
// rank_of(key), an unsigned value that orders the keys as wanted (equal
// ranks keep the order of first appearance).
template <class KeyOf, class RankOf>
Groups codes_by_hash(R_xlen_t n, KeyOf key_of, RankOf rank_of, bool sorted, int* codes) {
  Groups groups;
  DistinctKeys distinct;
  const R_xlen_t ahead = n - lookahead;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (i < ahead) distinct.prefetch(key_of(i + lookahead));
    const int code = distinct.find_or_add(key_of(i));
    if (code > groups.k) groups.add(i);
    ++groups.sizes[code - 1];
    codes[i] = code;
  }
  if (sorted && groups.k > 1) {
    std::vector<uint64_t> ranks = distinct.keys_by_id();
    std::transform(ranks.begin(), ranks.end(), ranks.begin(), rank_of);
    groups.reorder(stable_order(std::move(ranks)), codes, n);
  }
  return groups;
}

// ---------------------------------------------------------------------------
// Integer keys (integer, logical, factor level codes)

// Ranks of 32-bit integers: ascending, NA last.
uint64_t integer_rank(uint64_t key) {
  const int v = static_cast<int>(static_cast<uint32_t>(key));
  if (v == NA_INTEGER) return UINT64_MAX;
  return static_cast<uint64_t>(static_cast<int64_t>(v) - INT_MIN);
}

Groups integer_codes(const int* x, R_xlen_t n, bool sorted, int* codes) {
  int lowest = INT_MAX, highest = INT_MIN;
  bool missing = false;
  for (R_xlen_t i = 0; i < n; ++i) {
    const int v = x[i];
    if (v == NA_INTEGER) {
      missing = true;
    } else {
      lowest = std::min(lowest, v);
      highest = std::max(highest, v);
    }
  }
  // All missing: the missing slot alone.
  if (lowest > highest) lowest = highest = 0;
  const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(highest) - lowest + 1);
  if (slots_fit(span + missing, n)) {
    // The NA slot follows the value slots; NA - lowest would wrap around, so
    // it is tested first.
    auto slot_of = [=](R_xlen_t i) -> uint64_t {
      const int v = x[i];
      return v == NA_INTEGER ? span : static_cast<uint32_t>(v) - static_cast<uint32_t>(lowest);
    };
    return codes_by_slot(n, span + missing, slot_of, sorted, codes);
  }
  auto key_of = [=](R_xlen_t i) -> uint64_t { return static_cast<uint32_t>(x[i]); };
  return codes_by_hash(n, key_of, integer_rank, sorted, codes);
}

// ---------------------------------------------------------------------------
// Doubles and bit64 integers

constexpr uint64_t sign_bit = UINT64_C(1) << 63;

uint64_t bits_of(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// Ascending doubles: flipping the sign bit of positive values and all bits
// of negative ones orders the bit patterns as the values.  NA and NaN rank
// last, equal to each other.
uint64_t double_rank(uint64_t bits) {
  if (bits == na_bits || bits == nan_bits) return UINT64_MAX;
  return (bits & sign_bit) ? ~bits : bits | sign_bit;
}

// bit64 stores 64-bit integers in the bits of a double, with NA the most
// negative value.
constexpr uint64_t integer64_na = sign_bit;

uint64_t integer64_rank(uint64_t bits) {
  if (bits == integer64_na) return UINT64_MAX;
  // -(2^63 - 1) .. 2^63 - 1 onto 0 .. 2^64 - 2, below NA
  return (bits ^ sign_bit) - 1;
}

Groups double_codes(const double* x, R_xlen_t n, bool sorted, int* codes) {
  auto key_of = [=](R_xlen_t i) { return double_key(x[i]); };
  return codes_by_hash(n, key_of, double_rank, sorted, codes);
}

Groups integer64_codes(const double* x, R_xlen_t n, bool sorted, int* codes) {
  auto key_of = [=](R_xlen_t i) { return bits_of(x[i]); };
  return codes_by_hash(n, key_of, integer64_rank, sorted, codes);
}

// ---------------------------------------------------------------------------
// Strings

// A string's bytes, read in place (in R's string object or in a copy that
// outlives the call's use of it).
struct Text {
  const char* data;
  size_t size;

  // By bytes as unsigned values, a prefix first: the C locale's order.
  bool operator<(const Text& other) const {
    const int c = std::memcmp(data, other.data, std::min(size, other.size));
    return c < 0 || (c == 0 && size < other.size);
  }
};

// Eight bytes of a text from `offset` on as a number that orders texts as
// their bytes do: big-endian, short texts padded with zero bytes (which no R
// string holds, so a prefix sorts before its extensions).
uint64_t bytes_at(Text text, size_t offset) {
  uint64_t v = 0;
  for (size_t i = offset; i < offset + 8; ++i) {
    v = (v << 8) | (i < text.size ? static_cast<unsigned char>(text.data[i]) : 0u);
  }
  return v;
}

bool is_ascii(Text text) {
  for (size_t i = 0; i < text.size; ++i) {
    if (static_cast<unsigned char>(text.data[i]) > 127) return false;
  }
  return true;
}

// The distinct strings met so far, each with its UTF-8 text.  A string that
// R holds in one encoding may appear under another in the same vector (the
// same accented word marked latin1 in one element and UTF-8 in the next):
// those are one key, like the categories of the tabulation kernels.
class StringKeys {
 public:
  // The group of a string object met first at `row`.  Runs once per
  // distinct object.
  int group_of(SEXP s, R_xlen_t row, Groups& groups) {
    if (s == NA_STRING) {
      if (na_group_ == 0) na_group_ = add(Text{"", 0}, row, groups);
      return na_group_;
    }
    Text text{CHAR(s), static_cast<size_t>(LENGTH(s))};
    // R keeps a string of ASCII characters under one object whatever its
    // declared encoding, so no other object can carry the same text.
    if (is_ascii(text)) return add(text, row, groups);
    // Raw bytes have no translation: as match() has them, they equal only
    // strings of raw bytes, byte for byte.
    const bool raw = Rf_getCharCE(s) == CE_BYTES;
    if (!raw) text = utf8_text(s, text);
    auto& known = raw ? by_bytes_ : by_text_;
    const std::string key(text.data, text.size);
    const auto found = known.find(key);
    if (found != known.end()) return found->second;
    const int group = add(text, row, groups);
    known.emplace(key, group);
    return group;
  }

  // The groups in ascending order of their keys: by the bytes of their UTF-8
  // texts, NA last; equal texts (raw bytes beside a translated text) keep
  // their order of first appearance.
  std::vector<int> sorted_groups() const {
    const int na = na_group_ - 1;
    std::vector<int> order;
    order.reserve(texts_.size());
    for (int g = 0; g < static_cast<int>(texts_.size()); ++g) {
      if (g != na) order.push_back(g);
    }
    sort_by_text(order.data(), order.size(), 0);
    if (na >= 0) order.push_back(na);
    return order;
  }

 private:
  // Sorts the m groups at `groups`, whose texts share their first `offset`
  // bytes, stably by their texts: a radix sort on the next eight bytes, then
  // the same on each run that shares those too, eight bytes further on.
  // Texts that share long prefixes ("id0000000001", ...) are thus sorted by
  // the bytes in which they differ, never compared in full; a run too short
  // for a radix sort to pay is compared in full.
  void sort_by_text(int* groups, size_t m, size_t offset) const {
    if (m <= 16) {
      std::stable_sort(groups, groups + m, [this](int a, int b) { return texts_[a] < texts_[b]; });
      return;
    }
    std::vector<uint64_t> chunks(m);
    // The texts lie scattered in memory: their reads are announced ahead.
    for (size_t j = 0; j < m; ++j) {
      if (j + lookahead < m) prefetch_read(texts_[groups[j + lookahead]].data + offset);
      chunks[j] = bytes_at(texts_[groups[j]], offset);
    }
    const std::vector<int> order = stable_order(chunks);
    const std::vector<int> unsorted(groups, groups + m);
    for (size_t j = 0; j < m; ++j) groups[j] = unsorted[order[j]];
    // Texts that share these eight bytes and all end within them are equal;
    // a run where some go on is sorted on by the bytes after.
    size_t start = 0;
    bool longer = false;
    for (size_t j = 0; j < m; ++j) {
      longer |= texts_[groups[j]].size > offset + 8;
      if (j + 1 < m && chunks[order[j + 1]] == chunks[order[start]]) continue;
      if (longer && j > start) sort_by_text(groups + start, j + 1 - start, offset + 8);
      start = j + 1;
      longer = false;
    }
  }

  int add(Text text, R_xlen_t row, Groups& groups) {
    texts_.push_back(text);
    return groups.add(row);
  }

  // Text in UTF-8 of a non-ASCII string.  Strings marked UTF-8 are read in
  // place; other encodings are translated, and the translation copied out of
  // R's transient stack, which is reset at once so that many distinct
  // strings do not pile up there.
  Text utf8_text(SEXP s, Text bytes) {
    if (Rf_getCharCE(s) == CE_UTF8) return bytes;
    const void* vmax = vmaxget();
    const char* translated = cpp11::safe[Rf_translateCharUTF8](s);
    if (translated != CHAR(s)) {
      translations_.emplace_back(translated);
      bytes = Text{translations_.back().data(), translations_.back().size()};
    }
    vmaxset(vmax);
    return bytes;
  }

  int na_group_ = 0;
  std::vector<Text> texts_;
  std::unordered_map<std::string, int> by_text_;
  std::unordered_map<std::string, int> by_bytes_;
  std::deque<std::string> translations_;
};

// The distinct string objects of a block of rows, numbered 1, 2, ... in
// order of first appearance in the block, with the first row and the count
// of each.
struct BlockStrings {
  std::vector<uint64_t> objects;  // addresses
  std::vector<int> first;
  std::vector<int> count;
};

uint64_t address_of(SEXP s) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(s)); }

// Numbers the string objects of rows r into ids[r.begin .. r.end - 1] by
// their addresses, which R's one object per distinct string (and encoding)
// makes keys: no text is read.  Reads only the array of pointers, on any
// thread.
BlockStrings number_objects(const SEXP* strings, ItemRange r, int* ids, SharedWork& shared) {
  BlockStrings found;
  DistinctKeys objects;
  const R_xlen_t ahead = r.end - lookahead;
  for (R_xlen_t i = r.begin; i < r.end; ++i) {
    if (!keep_going_at(i, shared)) break;
    if (i < ahead) objects.prefetch(address_of(strings[i + lookahead]));
    const int id = objects.find_or_add(address_of(strings[i]), [&] {
      found.first.push_back(static_cast<int>(i));
      found.count.push_back(0);
      return static_cast<int>(found.first.size());
    });
    ++found.count[id - 1];
    ids[i] = id;
  }
  found.objects = objects.keys_by_id();
  return found;
}

// Rows per thread below which a string column is coded on one thread.
constexpr R_xlen_t string_rows_per_thread = R_xlen_t(1) << 17;

// Codes of a string column.  Each block of rows (one per thread) numbers its
// string objects; on the main thread the blocks' objects, block after block,
// are then numbered once over all rows and given their groups by their text
// (which may need R to translate it), so that the groups come in order of
// first appearance whatever the blocks; sorting them and renumbering the
// rows' codes by block follow.
Groups string_codes(SEXP x, R_xlen_t n, bool sorted, int* codes) {
  const SEXP* strings = read_only_strings(x);
  const int blocks = threads_for(n, string_rows_per_thread);
  std::vector<BlockStrings> found(blocks);
  for_each_block(n, blocks, blocks, [&](int b, ItemRange r, SharedWork& shared) {
    found[b] = number_objects(strings, r, codes, shared);
  });
  Groups groups;
  StringKeys keys;
  // An object met in an earlier block has its group already.
  DistinctKeys objects;
  std::vector<std::vector<int>> code_of(blocks);
  bool renumber = blocks > 1;
  for (int b = 0; b < blocks; ++b) {
    const BlockStrings& block = found[b];
    std::vector<int>& code = code_of[b];
    code.resize(block.first.size());
    for (size_t l = 0; l < code.size(); ++l) {
      const SEXP s = reinterpret_cast<SEXP>(static_cast<uintptr_t>(block.objects[l]));
      auto group = [&] { return keys.group_of(s, block.first[l], groups); };
      code[l] = blocks > 1 ? objects.find_or_add(block.objects[l], group) : group();
      groups.sizes[code[l] - 1] += block.count[l];
      renumber |= code[l] != static_cast<int>(l + 1);
    }
  }
  if (sorted && groups.k > 1) {
    const std::vector<int> rank = groups.reorder(keys.sorted_groups());
    for (std::vector<int>& code : code_of) {
      for (int& c : code) c = rank[c - 1];
    }
    renumber = true;
  }
  if (renumber) {
    for_each_block(n, blocks, blocks, [&](int b, ItemRange r, SharedWork& shared) {
      const int* to = code_of[b].data();
      for (R_xlen_t i = r.begin; i < r.end; ++i) {
        if (!keep_going_at(i, shared)) return;
        codes[i] = to[codes[i] - 1];
      }
    });
  }
  return groups;
}

// ---------------------------------------------------------------------------
// Key columns

bool is_integer64(SEXP x) { return TYPEOF(x) == REALSXP && Rf_inherits(x, "integer64"); }

Groups key_codes(SEXP x, R_xlen_t n, bool sorted, int* codes) {
  switch (TYPEOF(x)) {
    case INTSXP:
      return integer_codes(read_only_ints(x), n, sorted, codes);
    case LGLSXP:
      return integer_codes(read_only_logicals(x), n, sorted, codes);
    case REALSXP:
      if (is_integer64(x)) return integer64_codes(read_only_doubles(x), n, sorted, codes);
      return double_codes(read_only_doubles(x), n, sorted, codes);
    case STRSXP:
      return string_codes(x, n, sorted, codes);
    default:
      cpp11::stop("Group keys must be integer, logical, double or character vectors.");
  }
}

// Codes of the pairs (a, b) of two codings, in lexicographic order of the
// pairs, when their k_a * k_b combinations fit slots: into `a` in place.
Groups combined_codes(int* a, int k_a, const int* b, int k_b, R_xlen_t n, bool sorted) {
  const uint64_t slots = static_cast<uint64_t>(k_a) * static_cast<uint64_t>(k_b);
  auto pair_of = [=](R_xlen_t i) -> uint64_t {
    return static_cast<uint64_t>(a[i] - 1) * static_cast<uint64_t>(k_b) + static_cast<uint64_t>(b[i] - 1);
  };
  return codes_by_slot(n, slots, pair_of, sorted, a);
}

// Lexicographic 64-bit keys of the pairs (a, b) of two codings (b of k_b
// codes): (a - 1) * k_b + b - 1.
std::unique_ptr<uint64_t[]> pair_keys(const int* a, const int* b, uint64_t k_b, R_xlen_t n) {
  std::unique_ptr<uint64_t[]> keys(new uint64_t[n]);
  uint64_t* out = keys.get();
  advise_huge_pages(out, n * sizeof(uint64_t));
  const int threads = threads_for(n, rows_per_thread);
  for_each_block(n, threads, threads, [=](int, ItemRange r, SharedWork&) {
    for (R_xlen_t i = r.begin; i < r.end; ++i) {
      out[i] = static_cast<uint64_t>(a[i] - 1) * k_b + static_cast<uint64_t>(b[i] - 1);
    }
  });
  return keys;
}

// Extends lexicographic keys by one more coding (of k codes).
void fold_key(uint64_t* keys, const int* codes, uint64_t k, R_xlen_t n) {
  const int threads = threads_for(n, rows_per_thread);
  for_each_block(n, threads, threads, [=](int, ItemRange r, SharedWork&) {
    for (R_xlen_t i = r.begin; i < r.end; ++i) keys[i] = keys[i] * k + static_cast<uint64_t>(codes[i] - 1);
  });
}

bool nondecreasing(const int* codes, R_xlen_t n) {
  for (R_xlen_t i = 1; i < n; ++i) {
    if (codes[i] < codes[i - 1]) return false;
  }
  return true;
}

SEXP integer_vector(const std::vector<int>& values, bool one_based) {
  cpp11::writable::integers out(static_cast<R_xlen_t>(values.size()));
  int* p = INTEGER(out);
  advise_huge_pages(p, values.size() * sizeof(int));
  for (size_t j = 0; j < values.size(); ++j) p[j] = values[j] + one_based;
  return out;
}

}  // namespace

namespace {

// Identities 1..m of the rows' 64-bit keys in no particular order, and the
// key of each identity: for counting distinct values, which any numbering
// serves.  Split over threads: each block of rows numbers its keys in a
// table of its own, the blocks' keys are numbered in one table, block after
// block, and the rows renumbered.  One block numbers by first appearance.
template <class KeyOf>
std::vector<uint64_t> ids_by_hash(R_xlen_t n, KeyOf key_of, int* ids) {
  const int blocks = threads_for(n, rows_per_thread);
  std::vector<std::vector<uint64_t>> block_keys(blocks);
  for_each_block(n, blocks, blocks, [&](int b, ItemRange r, SharedWork& shared) {
    DistinctKeys distinct;
    const R_xlen_t ahead = r.end - lookahead;
    for (R_xlen_t i = r.begin; i < r.end; ++i) {
      if (!keep_going_at(i, shared)) return;
      if (i < ahead) distinct.prefetch(key_of(i + lookahead));
      ids[i] = distinct.find_or_add(key_of(i));
    }
    block_keys[b] = distinct.keys_by_id();
  });
  if (blocks == 1) return std::move(block_keys[0]);
  DistinctKeys all;
  std::vector<std::vector<int>> global(blocks);
  for (int b = 0; b < blocks; ++b) {
    for (uint64_t key : block_keys[b]) global[b].push_back(all.find_or_add(key));
  }
  for_each_block(n, blocks, blocks, [&](int b, ItemRange r, SharedWork& shared) {
    const int* to = global[b].data();
    for (R_xlen_t i = r.begin; i < r.end; ++i) {
      if (!keep_going_at(i, shared)) return;
      ids[i] = to[ids[i] - 1];
    }
  });
  return all.keys_by_id();
}

bool missing_at(SEXP x, R_xlen_t row) {
  switch (TYPEOF(x)) {
    case INTSXP:
      return read_only_ints(x)[row] == NA_INTEGER;
    case LGLSXP:
      return read_only_logicals(x)[row] == NA_LOGICAL;
    default:
      return read_only_strings(x)[row] == NA_STRING;
  }
}

// Whether each identity of value_ids() stands for a missing value.
std::vector<bool> missing_ids(SEXP x, int* ids) {
  const R_xlen_t n = Rf_xlength(x);
  std::vector<bool> missing;
  if (TYPEOF(x) == REALSXP) {
    const double* v = read_only_doubles(x);
    if (is_integer64(x)) {
      for (uint64_t key : ids_by_hash(n, [v](R_xlen_t i) { return bits_of(v[i]); }, ids)) {
        missing.push_back(key == integer64_na);
      }
    } else {
      for (uint64_t key : ids_by_hash(n, [v](R_xlen_t i) { return double_key(v[i]); }, ids)) {
        missing.push_back(key == na_bits || key == nan_bits);
      }
    }
    return missing;
  }
  const Groups values = key_codes(x, n, false, ids);
  for (int first : values.first) missing.push_back(missing_at(x, first));
  return missing;
}

}  // namespace

ValueIds value_ids(SEXP x, int* ids) {
  const R_xlen_t n = Rf_xlength(x);
  const std::vector<bool> missing = missing_ids(x, ids);
  const int distinct = static_cast<int>(missing.size());
  // The missing values' identities (two at most: NA and NaN) move after the
  // others unless they are there already.
  std::vector<int> rank(distinct);
  int kept = 0;
  for (int v = 0; v < distinct; ++v) rank[v] = missing[v] ? 0 : ++kept;
  bool moved = false;
  for (int v = 0, last = kept; v < distinct; ++v) {
    if (rank[v] == 0) rank[v] = ++last;
    moved |= rank[v] != v + 1;
  }
  if (moved) {
    const int threads = threads_for(n, rows_per_thread);
    for_each_block(n, threads, threads, [&](int, ItemRange r, SharedWork& shared) {
      for (R_xlen_t i = r.begin; i < r.end; ++i) {
        if (!keep_going_at(i, shared)) return;
        ids[i] = rank[ids[i] - 1];
      }
    });
  }
  return {distinct, distinct - kept};
}

void check_group_counts(const int* codes, R_xlen_t n, const int* sizes, R_xlen_t k) {
  std::vector<R_xlen_t> counts(k, 0);
  for (R_xlen_t i = 0; i < n; ++i) {
    const int c = codes[i];
    if (c == NA_INTEGER) continue;
    if (c < 1 || c > k) cpp11::stop("Group codes must lie between 1 and the number of groups.");
    ++counts[c - 1];
  }
  for (R_xlen_t g = 0; g < k; ++g) {
    if (counts[g] != sizes[g]) cpp11::stop("Group sizes must count the group codes.");
  }
}

// The verbs' grouping: the dense codes of the rows grouped by the key
// columns `keys` (atomic vectors of one length, at most INT_MAX rows),
// groups in ascending key order (`sorted`) or in order of first appearance.
// Returns list(codes, sizes, first row of each group, TRUE when the codes
// never decrease).
[[cpp11::register]] SEXP grouping_codes(cpp11::list keys, bool sorted) {
  const R_xlen_t m = keys.size();
  if (m == 0) cpp11::stop("Group keys must be given.");
  const R_xlen_t n = Rf_xlength(keys[0]);
  for (R_xlen_t j = 1; j < m; ++j) {
    if (Rf_xlength(keys[j]) != n) cpp11::stop("Group keys must have one length.");
  }
  if (n > INT_MAX) cpp11::stop("Group keys must have at most 2147483647 rows.");
  cpp11::writable::integers codes(n);
  int* out = INTEGER(codes);
  advise_huge_pages(out, n * sizeof(int));
  // Groups of the keys so far in `out`; the next key coded into `next`.
  // The keys before the last are combined into a lexicographic code whatever
  // the order asked for, since only the last combination decides it.  While
  // the pairs of codes fit slots they are made dense key by key; beyond, the
  // keys are folded into 64-bit lexicographic keys (`wide`, each below
  // `bound`) for as long as those hold them, and the rows sorted by them.
  Groups groups = key_codes(keys[0], n, sorted, out);
  std::vector<int> next(m > 1 ? n : 0);
  std::unique_ptr<uint64_t[]> wide;
  uint64_t bound = 0;
  for (R_xlen_t j = 1; j < m; ++j) {
    cpp11::check_user_interrupt();
    const Groups key = key_codes(keys[j], n, sorted, next.data());
    const uint64_t k = static_cast<uint64_t>(key.k);
    if (wide && bound > UINT64_MAX / k) {
      groups = codes_by_sorting(std::move(wide), n, bound, out);
      wide.reset();
    }
    if (wide) {
      fold_key(wide.get(), next.data(), k, n);
      bound *= k;
      continue;
    }
    bound = static_cast<uint64_t>(groups.k) * k;
    if (slots_fit(bound, n)) {
      groups = combined_codes(out, groups.k, next.data(), key.k, n, sorted);
      continue;
    }
    wide = pair_keys(out, next.data(), k, n);
  }
  if (wide) {
    std::vector<int>().swap(next);
    groups = codes_by_sorting(std::move(wide), n, bound, out);
    if (!sorted) order_by_first_row(groups, out, n);
  }
  // Filled element by element: a list built from named arguments would copy
  // the codes.
  cpp11::writable::list result(4);
  SET_VECTOR_ELT(result, 0, codes);
  SET_VECTOR_ELT(result, 1, integer_vector(groups.sizes, false));
  SET_VECTOR_ELT(result, 2, integer_vector(groups.first, true));
  SET_VECTOR_ELT(result, 3, cpp11::as_sexp(nondecreasing(out, n)));
  result.names() = {"codes", "sizes", "first", "stored_by_group"};
  return result;
}

// The largest value of an integer key that already numbers its groups: every
// value a whole number from 1 up, none missing, and the largest within the
// slot table's bound, so that a pass keeping one record per value stays as
// small as one over dense codes.  0 when the key is anything else.  A verb
// whose result depends neither on the order of the groups nor on their keys
// (running sums) can then take the key itself as the codes, unused values
// being groups without rows, and save building the grouping.
[[cpp11::register]] int dense_key_bound(SEXP key) {
  if (TYPEOF(key) != INTSXP) return 0;
  const R_xlen_t n = Rf_xlength(key);
  const int* x = read_only_ints(key);
  // Less one, a value below 1 (NA included) wraps to INT_MAX or more as an
  // unsigned word, above every bound.
  std::uint32_t highest = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    highest = std::max(highest, static_cast<std::uint32_t>(x[i]) - 1u);
  }
  if (n == 0 || highest >= INT_MAX || !slots_fit(highest + 1, n)) return 0;
  return static_cast<int>(highest) + 1;
}

// The location list of codes 1..k whose groups hold `sizes` rows: the
// 1-based rows of each group, in ascending order (rows coded NA belong to no
// group).
[[cpp11::register]] SEXP grouping_locations(cpp11::integers codes, cpp11::integers sizes) {
  const int* c = read_only_ints(codes);
  const int* size = read_only_ints(sizes);
  const R_xlen_t n = codes.size();
  const R_xlen_t k = sizes.size();
  check_group_counts(c, n, size, k);
  cpp11::writable::list locations(k);
  std::vector<int*> next(k);
  for (R_xlen_t g = 0; g < k; ++g) {
    SEXP rows = cpp11::safe[Rf_allocVector](INTSXP, size[g]);
    SET_VECTOR_ELT(locations, g, rows);
    next[g] = INTEGER(rows);
  }
  scatter_rows(c, n, next.data());
  return locations;
}

// All rows grouped by codes 1..k whose groups hold `sizes` rows, group after
// group, each group's rows in ascending order (rows coded NA are left out).
[[cpp11::register]] SEXP grouping_row_order(cpp11::integers codes, cpp11::integers sizes) {
  const int* c = read_only_ints(codes);
  const int* size = read_only_ints(sizes);
  const R_xlen_t n = codes.size();
  const R_xlen_t k = sizes.size();
  check_group_counts(c, n, size, k);
  const R_xlen_t total = std::accumulate(size, size + k, R_xlen_t(0));
  cpp11::writable::integers rows(total);
  int* out = INTEGER(rows);
  advise_huge_pages(out, total * sizeof(int));
  std::vector<int*> next(k);
  for (R_xlen_t g = 0; g < k; ++g) {
    next[g] = out;
    out += size[g];
  }
  scatter_rows(c, n, next.data());
  return rows;
}

// Codes of the rows of a location list that splits rows 1..n into groups,
// each group's rows ascending (dplyr's grouped data frames): the code of
// each row, or NULL when the list is not such a split.
[[cpp11::register]] SEXP grouping_codes_of_rows(cpp11::list locations, int_or_na n) {
  const R_xlen_t k = locations.size();
  if (k > INT_MAX) return R_NilValue;
  // Decided on the lengths first: a split of n rows lists n of them.
  R_xlen_t listed = 0;
  for (R_xlen_t g = 0; g < k; ++g) {
    SEXP rows = locations[g];
    if (TYPEOF(rows) != INTSXP) return R_NilValue;
    listed += Rf_xlength(rows);
  }
  if (listed != n) return R_NilValue;
  cpp11::writable::integers codes(static_cast<R_xlen_t>(n));
  int* out = INTEGER(codes);
  std::fill(out, out + n, 0);
  for (R_xlen_t g = 0; g < k; ++g) {
    SEXP rows = locations[g];
    const int* r = read_only_ints(rows);
    const R_xlen_t size = Rf_xlength(rows);
    for (R_xlen_t j = 0; j < size; ++j) {
      const int row = r[j];
      if (row == NA_INTEGER || row < 1 || row > n || out[row - 1] != 0) return R_NilValue;
      if (j > 0 && row < r[j - 1]) return R_NilValue;
      out[row - 1] = static_cast<int>(g + 1);
    }
  }
  return codes;
}

// x[first] for a key column without attributes (integer, logical, double or
// character): the value of each group's key.  The first rows of sorted
// groups lie anywhere, so the reads are announced ahead as in the coding
// passes, and numbers are gathered by several threads; R's own subsetting,
// which reads one element at a time, spent four times as long on the
// strings of millions of groups.
template <class T>
void gather_at(const T* x, const int* rows, R_xlen_t k, T* out) {
  advise_huge_pages(out, k * sizeof(T));
  const int threads = threads_for(k, rows_per_thread);
  for_each_block(k, threads, threads, [=](int, ItemRange r, SharedWork& shared) {
    const R_xlen_t ahead = r.end - lookahead;
    for (R_xlen_t g = r.begin; g < r.end; ++g) {
      if (!keep_going_at(g, shared)) return;
      if (g < ahead) prefetch_read(x + rows[g + lookahead] - 1);
      out[g] = x[rows[g] - 1];
    }
  });
}

namespace {

// R fills a new vector of strings with empty strings as it allocates it,
// before a kernel could ask for huge pages: this allocator asks for them
// first, so that the fill of millions of groups' keys faults some tens of
// times rather than thousands.
void* huge_page_alloc(R_allocator_t*, size_t bytes) {
  void* block = std::malloc(bytes);
  if (block != nullptr) advise_huge_pages(block, bytes);
  return block;
}

void huge_page_free(R_allocator_t*, void* block) { std::free(block); }

R_allocator_t huge_page_allocator = {huge_page_alloc, huge_page_free, nullptr, nullptr};

}  // namespace

[[cpp11::register]] SEXP grouping_key_values(SEXP x, cpp11::integers first) {
  const R_xlen_t n = Rf_xlength(x);
  const R_xlen_t k = first.size();
  const int* rows = read_only_ints(first);
  for (R_xlen_t g = 0; g < k; ++g) {
    if (rows[g] == NA_INTEGER || rows[g] < 1 || rows[g] > n) {
      cpp11::stop("First rows must index the keys.");
    }
  }
  switch (TYPEOF(x)) {
    case INTSXP:
    case LGLSXP:
    case REALSXP: {
      cpp11::sexp out(cpp11::safe[Rf_allocVector](TYPEOF(x), k));
      if (TYPEOF(x) == REALSXP) {
        gather_at(read_only_doubles(x), rows, k, REAL(out));
      } else {
        gather_at(TYPEOF(x) == INTSXP ? read_only_ints(x) : read_only_logicals(x), rows, k,
                  TYPEOF(x) == INTSXP ? INTEGER(out) : LOGICAL(out));
      }
      return out;
    }
    case STRSXP: {
      // On one thread: each store touches the string's reference count, and
      // gathering the strings by threads first was slower.
      const SEXP* v = read_only_strings(x);
      cpp11::sexp out(cpp11::safe[Rf_allocVector3](STRSXP, k, &huge_page_allocator));
      const R_xlen_t ahead = k - lookahead;
      for (R_xlen_t g = 0; g < k; ++g) {
        if (g < ahead) prefetch_read(v + rows[g + lookahead] - 1);
        SET_STRING_ELT(out, g, v[rows[g] - 1]);
      }
      return out;
    }
    default:
      cpp11::stop("Group keys must be integer, logical, double or character vectors.");
  }
}
