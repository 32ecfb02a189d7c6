#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <exception>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <limits>
#include <new>
#include <system_error>
#include <thread>

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <sqlite3.h>

#include "internal.hpp"
#include "quorvel/diag.hpp"
#include "quorvel/rt.hpp"
#include "quorvel/storage_embedded/storage.hpp"

namespace quorvel::embedded {

// Rows are stored in blocks of kLanes interleaved vectors, so one pass over a
// block advances kLanes dot products side by side. Each product is still
// summed one element after another in index order (exactly the sequential
// f32 sum), while the lanes give the vector units independent work.
inline constexpr std::size_t kLanes = 16;
// A chunk trims its candidates to the best k once it holds 4k + 1024 of
// them; beyond this k it keeps all (and 4k could overflow).
inline constexpr std::size_t kTrimAbove = std::size_t{1} << 24;
// A slot with no row: the lanes left after a joined part's last row.
inline constexpr std::uint32_t kNoRow = std::numeric_limits<std::uint32_t>::max();

namespace detail {

typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));

__attribute__((target_clones("avx512f", "avx2", "default")))
void dot_block(const float* q, const float* block, std::size_t dim, float* out) {
  Lanes acc;
  for (std::size_t l = 0; l < kLanes; ++l) acc[l] = -0.0f;
  for (std::size_t j = 0; j < dim; ++j) {
    Lanes x;
    std::memcpy(&x, block + j * kLanes, sizeof x);
    acc += q[j] * x;
  }
  std::memcpy(out, &acc, sizeof acc);
}

}  // namespace detail

namespace {

// Pages of at least this size are mapped from the system: zeroed already (no
// pass to clear them), and able to give back room they did not use.
constexpr std::size_t kMapFrom = std::size_t{256} << 10;
// Mapped pages this large start on such a boundary, with huge pages asked
// for (`huge`), so that filling one takes a few page faults instead of
// thousands. Not for pages a pack is read into: a huge page's fault may wait
// for the kernel to compact memory, far longer than the small faults of a
// copy take (three times the whole load, seen on a busy machine).
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kSmallPage = 4096;

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

struct PageFree {
  std::size_t mapped = 0;  // bytes mapped; 0: from the heap
  void operator()(float* p) const {
    if (mapped) ::munmap(p, mapped);
    else std::free(p);
  }
};
using Page = std::unique_ptr<float[], PageFree>;

// Maps in the small pages a pack is about to be read into in one call: one
// fault per page costs a load on a core or two more than the copy itself.
void prefault(float* at, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  const auto begin = round_up(reinterpret_cast<std::uintptr_t>(at), kSmallPage);
  const auto end = (reinterpret_cast<std::uintptr_t>(at) + bytes) / kSmallPage * kSmallPage;
  // An older kernel refuses it, and the copy faults them in.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
}

// Zeroed room for `floats` floats; an empty page where a mapping was asked
// for (`map_only`) and the system has none.
Page new_page(std::size_t floats, bool map_only, bool huge = true) {
  const std::size_t bytes = floats * sizeof(float);
  if (bytes >= kMapFrom) {
    const std::size_t size = round_up(bytes, kSmallPage);
    const std::size_t align = size >= kHugePage ? kHugePage : kSmallPage;
    void* m = ::mmap(nullptr, size + align - kSmallPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m != MAP_FAILED) {
      const auto base = reinterpret_cast<std::uintptr_t>(m);
      const std::uintptr_t start = round_up(base, align), end = base + size + align - kSmallPage;
      if (start > base) ::munmap(m, start - base);
      if (end > start + size) ::munmap(reinterpret_cast<void*>(start + size), end - start - size);
      if (align == kHugePage && huge) ::madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE);
      return Page(reinterpret_cast<float*>(start), PageFree{size});
    }
    if (map_only) return Page();
  }
  auto* p = static_cast<float*>(std::calloc(floats, sizeof(float)));
  if (!p) throw std::bad_alloc();
  return Page(p);
}

// Writes v into one lane of a block and returns its norm: the sum of squares
// as sum_squares adds it, in the same pass. A search scored as the rows are
// read lays them out through this too, so its scores are the copy's.
float fill_lane(float* block, std::size_t lane, std::span<const float> v) {
  float squares = -0.0f;
  for (std::size_t j = 0; j < v.size(); ++j) {
    const float x = v[j];
    block[j * kLanes + lane] = x;
    squares += x * x;
  }
  return std::sqrt(squares);
}

}  // namespace

struct VecIndex::Group {
  std::size_t dim;
  // Blocks of dim * kLanes floats, kept in pages that never move: a new page
  // holds an eighth of the blocks so far (1 to 256), so the copy outgrows its
  // rows by at most that eighth plus one page, and growing copies nothing.
  // A part read for a join knows at most how many rows it gets; its first
  // page is that large where it is mapped, and trim() gives back the rest.
  std::vector<Page> pages;
  std::size_t expect_blocks = 0;
  std::vector<float*> block_at;     // per block: where it starts
  std::size_t page_blocks = 0;      // size of the last page, in blocks
  std::size_t page_used = 0;        // blocks handed out from it
  std::vector<float> norms;         // per slot: sqrt of the sum of squares
  std::vector<std::uint32_t> rows;  // per slot: index into versions_, or kNoRow
  std::size_t floats = 0;           // allocated in all pages

  std::size_t blocks() const { return (rows.size() + kLanes - 1) / kLanes; }
  const float* block(std::size_t b) const { return block_at[b]; }

  // A slot for the version, its floats written by fill().
  std::uint32_t reserve(std::uint32_t version) {
    const std::size_t slot = rows.size();
    if (slot % kLanes == 0) {
      if (page_used == page_blocks) {
        // Zeroed: the lanes past the last row score 0 and are never read.
        Page page;
        if (block_at.empty() && expect_blocks * dim * kLanes * sizeof(float) >= kMapFrom) {
          page_blocks = expect_blocks;
          page = new_page(page_blocks * dim * kLanes, true);
        }
        if (!page) {
          page_blocks = std::clamp<std::size_t>(block_at.size() / 8, 1, 256);
          page = new_page(page_blocks * dim * kLanes, false);
        }
        page_used = 0;
        const std::size_t mapped = page.get_deleter().mapped;
        floats += mapped ? mapped / sizeof(float) : page_blocks * dim * kLanes;
        pages.push_back(std::move(page));
      }
      block_at.push_back(pages.back().get() + page_used * dim * kLanes);
      ++page_used;
    }
    norms.push_back(0.0f);
    rows.push_back(version);
    return static_cast<std::uint32_t>(slot);
  }

  // Slots of different rows may be filled at the same time.
  void fill(std::uint32_t slot, std::span<const float> v) {
    norms[slot] = fill_lane(block_at[slot / kLanes], slot % kLanes, v);
  }

  // `n` whole blocks side by side in one page, their slots empty (no row,
  // norm 0), after the last block: the room a pack of the binary copy is
  // read into at once. Returns where they start and their first slot.
  std::pair<float*, std::uint32_t> take_blocks(std::size_t n) {
    while (rows.size() % kLanes != 0) {
      rows.push_back(kNoRow);
      norms.push_back(0.0f);
    }
    if (page_blocks - page_used < n) {
      Page page;
      if (block_at.empty() && expect_blocks >= n && expect_blocks * dim * kLanes * sizeof(float) >= kMapFrom) {
        page_blocks = expect_blocks;
        page = new_page(page_blocks * dim * kLanes, true, false);
      }
      if (!page) {
        page_blocks = std::max(n, std::clamp<std::size_t>(block_at.size() / 8, 1, 256));
        page = new_page(page_blocks * dim * kLanes, false, false);
      }
      page_used = 0;
      const std::size_t mapped = page.get_deleter().mapped;
      floats += mapped ? mapped / sizeof(float) : page_blocks * dim * kLanes;
      pages.push_back(std::move(page));
    }
    float* at = pages.back().get() + page_used * dim * kLanes;
    prefault(at, n * dim * kLanes * sizeof(float));
    for (std::size_t b = 0; b < n; ++b) block_at.push_back(at + b * dim * kLanes);
    page_used += n;
    const auto first = static_cast<std::uint32_t>(rows.size());
    rows.resize(rows.size() + n * kLanes, kNoRow);
    norms.resize(norms.size() + n * kLanes, 0.0f);
    return {at, first};
  }

  std::uint32_t push(std::span<const float> v, std::uint32_t version) {
    const std::uint32_t slot = reserve(version);
    fill(slot, v);
    return slot;
  }

  std::size_t float_bytes() const { return floats * sizeof(float); }

  // Gives back the mapped room past the last page's used blocks; the next
  // slot then starts a new page.
  void trim() {
    if (pages.empty() || page_used == page_blocks) return;
    PageFree& page = pages.back().get_deleter();
    const std::size_t keep = round_up(page_used * dim * kLanes * sizeof(float), kSmallPage);
    if (!page.mapped || keep >= page.mapped) return;
    ::munmap(reinterpret_cast<char*>(pages.back().get()) + keep, page.mapped - keep);
    floats -= (page.mapped - keep) / sizeof(float);
    page.mapped = keep;
    page_blocks = page_used;
  }
};

// ------------------------------------------------------------------ decoding

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Up to 10^16: a fraction short_fraction reads has at most 16 digits.
constexpr std::uint64_t kPow10Int[] = {1,           10,           100,           1000,           10000,
                                       100000,      1000000,      10000000,      100000000,      1000000000,
                                       10000000000, 100000000000, 1000000000000, 10000000000000, 100000000000000,
                                       1000000000000000, 10000000000000000};
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Eight digit values (0 to 9), the first in the lowest byte, as a number.
std::uint64_t digits_value(std::uint64_t v) {
  v = (v * 10) + (v >> 8);
  return (((v & 0x000000FF000000FF) * (100 + (1000000ULL << 32))) +
          (((v >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32)))) >>
         32;
}

// Eight ASCII digits at p as a number, or false when they are not all digits.
bool eight_digits(const char* p, std::uint64_t& value) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if ((((v & 0xF0F0F0F0F0F0F0F0) | (((v + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) != 0x3333333333333333))
    return false;
  value = digits_value(v - 0x3030303030303030);
  return true;
}

// d as a float, with the sign bit set when negative: without a branch, as
// the sign changes from number to number.
float with_sign(double d, bool negative) {
  return std::bit_cast<float>(std::bit_cast<std::uint32_t>(static_cast<float>(d)) | std::uint32_t{negative} << 31);
}

// The float nearest m * 10^exp10 when one rounding gives it, else false.
// m and 10^e (|e| <= 22) are exact doubles, so one product or quotient
// rounds correctly to the nearest double, and that double rounds to the
// float nearest the decimal unless it lies exactly halfway between two
// floats: a float halfway point between the decimal and the double would be
// a double nearer the decimal. Halfway cases, subnormal and out-of-range
// values are left to from_chars.
bool exact_float(std::uint64_t m, int exp10, bool negative, float& out) {
  if (m > (std::uint64_t{1} << 53) || exp10 < -22 || exp10 > 22) return false;
  if (m == 0) {
    out = negative ? -0.0f : 0.0f;
    return true;
  }
  const double d = exp10 < 0 ? static_cast<double>(m) / kPow10[-exp10] : static_cast<double>(m) * kPow10[exp10];
  if (d < static_cast<double>(std::numeric_limits<float>::min()) ||
      d > static_cast<double>(std::numeric_limits<float>::max()) ||
      (std::bit_cast<std::uint64_t>(d) & 0x1FFFFFFF) == 0x10000000)  // halfway: the 29 dropped bits
    return false;
  out = with_sign(d, negative);
  return true;
}

// Reads the JSON number at p into `out`, as std::from_chars would, and
// returns its end; nullptr where the text is no JSON number or from_chars
// fails. Numbers of at most 19 significant digits and a small exponent are
// read exactly by exact_float, the rest by from_chars.
const char* scan_float(const char* p, const char* end, float& out) {
  const char* start = p;
  auto digit = [&] { return p < end && static_cast<unsigned>(*p - '0') < 10; };
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  // m holds the digits after a leading "0"; past 19 of them the value goes to
  // from_chars, so m never overflows where it is used.
  std::uint64_t m = 0;
  int digits = 0, exp10 = 0;
  auto take = [&] {
    if (++digits <= 19) m = m * 10 + static_cast<unsigned>(*p - '0');
    ++p;
  };
  if (p < end && *p == '0') {
    ++p;
  } else {
    if (!digit()) return nullptr;
    while (digit()) take();
    if (digits > 19) exp10 += digits - 19;
  }
  if (p < end && *p == '.') {
    ++p;
    if (!digit()) return nullptr;
    std::uint64_t eight;
    while (digits <= 11 && end - p >= 8 && eight_digits(p, eight)) {
      m = m * 100000000 + eight;
      digits += 8;
      exp10 -= 8;
      p += 8;
    }
    while (digit()) {
      take();
      if (digits <= 19) --exp10;
    }
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool down = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    if (!digit()) return nullptr;
    int e = 0;
    for (; digit(); ++p)
      if (e < 100000) e = e * 10 + (*p - '0');
    exp10 += down ? -e : e;
  }
  if (digits <= 19 && exact_float(m, exp10, negative, out)) return p;
  auto [ptr, ec] = std::from_chars(start, p, out);
  return ec == std::errc() && ptr == p ? p : nullptr;
}

// A number with blanks before and after it at p, read as scan_float reads
// it; the end of the blanks after it, or nullptr where there is no number.
const char* scan_blank_number(const char* p, const char* end, float& out) {
  while (p < end && is_space(*p)) ++p;
  const char* next = scan_float(p, end, out);
  if (!next) return nullptr;
  while (next < end && is_space(*next)) ++next;
  return next;
}

// Word-at-a-time byte tests (SWAR): each sets bit 7 of the bytes it finds,
// with no carry between bytes, so the lowest set bit is always exact.
constexpr std::uint64_t kBytes = 0x0101010101010101;

std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Bytes that are no ASCII digit: after xor with '0' a digit is below 10.
std::uint64_t non_digits(std::uint64_t w) {
  const std::uint64_t x = w ^ (kBytes * '0');
  return (((x & (kBytes * 0x7F)) + kBytes * 0x76) | x) & (kBytes * 0x80);
}

// The writer's form of a float below 10 in magnitude ("-0.0123456") at p,
// read as from_chars reads it, and its end; nullptr for any other form or
// where the double is no single rounding away (see exact_float; here the
// value is always far inside the float range). Instead of a loop over the
// characters, the fraction's length comes from one test of all bytes of the
// two words after the '.', and its digits are converted eight at a time.
// p has 19 readable bytes: the sign, the digit and the '.', two words.
[[gnu::always_inline]] inline const char* short_fraction(const char* p, float& out) {
  constexpr std::uint64_t kZeros = kBytes * '0';
  const bool negative = *p == '-';
  const char* q = p + negative;
  const unsigned whole = static_cast<unsigned char>(q[0] - '0');
  const std::uint64_t first = load8(q + 2), second = load8(q + 10);
  const auto head = static_cast<unsigned>(std::countr_zero(non_digits(first)) >> 3);  // 8: all digits
  const auto tail = static_cast<unsigned>(std::countr_zero(non_digits(second)) >> 3) & (0u - (head == 8));
  // Shifted up, the bytes past the digits drop out and the free low bytes
  // read as leading zeros.
  const std::uint64_t high = digits_value((first ^ kZeros) << ((64 - 8 * head) & 63));
  const std::uint64_t low =
      digits_value(((second ^ kZeros) << ((64 - 8 * tail) & 63)) & (0 - std::uint64_t{tail != 0}));
  const unsigned fraction = head + tail;
  const std::uint64_t m = whole * kPow10Int[fraction] + high * kPow10Int[tail] + low;
  const double d = static_cast<double>(m) / kPow10[fraction];
  // Up to 14 fraction digits, m < 10^15 is an exact double; zero needs no
  // case of its own, its sign is set below.
  const bool halfway = (std::bit_cast<std::uint64_t>(d) & 0x1FFFFFFF) == 0x10000000;
  if ((q[1] != '.') | (whole > 9) | (fraction - 1 > 13) | halfway) return nullptr;
  out = with_sign(d, negative);
  return q + 2 + fraction;
}

// Reads the element at p, a number with blanks around it, into *dst and
// steps past it and the ',' after it: 1 with more to read, 0 at `end`, -1
// where the text is no such list.
[[gnu::always_inline]] inline int read_element(const char*& p, const char* end, const char* text_end, float* dst) {
  const char* next = text_end - p >= 19 ? short_fraction(p, *dst) : nullptr;
  // An 'e' or more digits after what short_fraction read: another form.
  if (!next || (*next != ',' && next != end)) {
    next = scan_blank_number(p, end, *dst);
    if (!next) return -1;
  }
  p = next + 1;
  return next == end ? 0 : *next == ',' ? 1 : -1;
}

// Reads the element in [p, end), a number with blanks around it, as
// scan_float does; false where it is anything else.
bool read_blank_number(const char* p, const char* end, float& out) { return scan_blank_number(p, end, out) == end; }

// Per thread: the room the vector readers work in.
struct ElementScratch {
  std::vector<std::uint32_t> ends;    // offsets of the commas from p, then of `end`
  std::vector<std::uint64_t> ms;      // per element: m + 2^52, the bits of the double 2^52 + m
  std::vector<double> divisors;       // per element: 10^(fraction digits)
  std::vector<std::uint32_t> signs;   // per element: the float's sign bit
  std::vector<std::uint32_t> others;  // elements read by read_blank_number

  void fit(std::size_t total) {
    if (ms.size() >= total) return;
    ms.resize(total);
    divisors.resize(total);
    signs.resize(total);
    others.resize(2 * total);
  }
  // Reads the elements listed in others[0, count) with read_blank_number
  // (`ends` as the reader left it); the number of elements, or -1.
  std::ptrdiff_t finish(const char* p, std::size_t total, std::size_t count, float* dst) {
    bool read = true;
    for (std::size_t k = 0; k < count && read; ++k) {
      const std::uint32_t e = others[k];
      read = read_blank_number(e == 0 ? p : p + ends[e - 1] + 1, p + ends[e], dst[e]);
    }
    // The room of an unusually long text is not kept.
    if (ends.size() > (std::size_t{1} << 17)) *this = ElementScratch();
    return read ? static_cast<std::ptrdiff_t>(total) : -1;
  }
};
thread_local ElementScratch element_scratch;

// Appends to at[count...] the offsets of the commas whose bits are set in
// `found` (bit k: the byte at offset i + k). The first kAhead places are
// stored whether found or not, so that the usual few commas cost no
// branch; `at` has room for kAhead more than there are commas.
template <std::size_t kAhead>
[[gnu::always_inline]] inline void list_commas(std::uint64_t found, std::size_t i, std::uint32_t* at,
                                               std::size_t& count) {
  const auto found_count = static_cast<std::size_t>(std::popcount(found));
  for (std::size_t k = 0; k < kAhead; ++k) {
    at[count + k] = static_cast<std::uint32_t>(i + static_cast<std::size_t>(std::countr_zero(found)));
    found &= found - 1;
  }
  for (std::size_t k = count + kAhead; found; found &= found - 1)
    at[k++] = static_cast<std::uint32_t>(i + static_cast<std::size_t>(std::countr_zero(found)));
  count += found_count;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define QV_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt")))

bool has_avx2() {
  static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                                __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
  return supported;
}

// The elements of [p, end) into dst with AVX2, or -1; the same floats as
// the portable reader. Where each element ends is found first, 32 bytes at
// a time, so the elements are then read independently of each other: the
// writer's form "-0.0123" from the 16 bytes that end where it ends, its
// digits converted in vector registers, then all quotients four at a time.
// Elements of any other form, and the first ones (fewer than 16 bytes of
// text before their end), are read by read_blank_number.
QV_AVX2 std::ptrdiff_t read_elements_avx2(const char* p, const char* end, const char* text, float* dst) {
  ElementScratch& scratch = element_scratch;
  const auto n = static_cast<std::size_t>(end - p);
  if (scratch.ends.size() < n + 5) scratch.ends.resize(n + 5);
  std::uint32_t* at = scratch.ends.data();
  std::size_t count = 0, i = 0;
  const __m256i comma = _mm256_set1_epi8(',');
  for (; i + 32 <= n; i += 32) {
    const auto found = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), comma)));
    // The usual two or three commas in 32 bytes.
    list_commas<4>(found, i, at, count);
  }
  for (; i < n; ++i)
    if (p[i] == ',') at[count++] = static_cast<std::uint32_t>(i);
  at[count] = static_cast<std::uint32_t>(n);
  const std::size_t total = count + 1;
  scratch.fit(total);
  std::uint64_t* ms = scratch.ms.data();
  double* divisors = scratch.divisors.data();
  std::uint32_t* signs = scratch.signs.data();
  std::uint32_t* others = scratch.others.data();
  std::size_t other_count = 0;

  // The last k bytes of 16 kept by a mask loaded from kLast + k.
  alignas(16) static constexpr unsigned char kLast[32] = {0,    0,    0,    0,    0,    0,    0,    0,
                                                          0,    0,    0,    0,    0,    0,    0,    0,
                                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const __m128i zero_char = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9);
  const __m128i tens = _mm_setr_epi8(10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1);
  const __m128i hundreds = _mm_setr_epi16(100, 1, 100, 1, 100, 1, 100, 1);
  const __m128i ten_thousands = _mm_setr_epi16(10000, 1, 10000, 1, 10000, 1, 10000, 1);
  const char* from = p;
  for (std::size_t c = 0; c < total; ++c) {
    const char* e = p + at[c];
    const bool negative = *from == '-';
    const char* q = from + negative;
    const auto fraction = static_cast<std::size_t>(e - q - 2);  // as in "0.0123": the digits after the '.'
    bool plain = false;
    std::uint64_t m = 0;
    if (fraction - 1 < 14 && e - text >= 16) {
      // The 16 bytes end with the fraction; the bytes before it are masked
      // off and read as leading zeros.
      const __m128i digits = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e - 16)), zero_char);
      const auto all_digits =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(digits, nine), digits)));
      const unsigned whole = static_cast<unsigned char>(q[0] - '0');
      plain = ((all_digits | (0xFFFFu >> fraction)) == 0xFFFF) & (q[1] == '.') & (whole <= 9);
      const __m128i kept = _mm_and_si128(digits, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLast + fraction)));
      const __m128i pairs = _mm_maddubs_epi16(kept, tens);                                    // 8 x 2 digits
      const __m128i quads = _mm_madd_epi16(pairs, hundreds);                                  // 4 x 4 digits
      const __m128i eights = _mm_madd_epi16(_mm_packus_epi32(quads, quads), ten_thousands);  // 2 x 8 digits
      const auto halves = static_cast<std::uint64_t>(_mm_cvtsi128_si64(eights));
      m = whole * kPow10Int[fraction] + (halves & 0xFFFFFFFF) * 100000000 + (halves >> 32);
    }
    // m < 10^15 < 2^52: its bits under those of 2^52 make the double 2^52 + m.
    ms[c] = m | 0x4330000000000000;
    divisors[c] = kPow10[fraction & 15];
    signs[c] = std::uint32_t{negative} << 31;
    others[other_count] = static_cast<std::uint32_t>(c);
    other_count += !plain;
    from = e + 1;
  }
  // As exact_float: one correctly rounded quotient, not on a float halfway point.
  const __m256d two52 = _mm256_set1_pd(4503599627370496.0);
  const __m256i dropped = _mm256_set1_epi64x(0x1FFFFFFF), halfway = _mm256_set1_epi64x(0x10000000);
  std::size_t c = 0;
  for (; c + 4 <= total; c += 4) {
    const __m256d value =
        _mm256_sub_pd(_mm256_castsi256_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ms + c))), two52);
    const __m256d d = _mm256_div_pd(value, _mm256_loadu_pd(divisors + c));
    const auto halfways = static_cast<unsigned>(_mm256_movemask_pd(
        _mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_and_si256(_mm256_castpd_si256(d), dropped), halfway))));
    const __m128i sign = _mm_loadu_si128(reinterpret_cast<const __m128i*>(signs + c));
    _mm_storeu_ps(dst + c, _mm_or_ps(_mm256_cvtpd_ps(d), _mm_castsi128_ps(sign)));
    for (unsigned k = halfways; k; k = _blsr_u32(k))
      others[other_count++] = static_cast<std::uint32_t>(c + _tzcnt_u32(k));
  }
  for (; c < total; ++c) {
    const double d = (std::bit_cast<double>(ms[c]) - 4503599627370496.0) / divisors[c];
    if ((std::bit_cast<std::uint64_t>(d) & 0x1FFFFFFF) == 0x10000000)
      others[other_count++] = static_cast<std::uint32_t>(c);
    dst[c] = std::bit_cast<float>(std::bit_cast<std::uint32_t>(static_cast<float>(d)) | signs[c]);
  }
  return scratch.finish(p, total, other_count, dst);
}

// GCC 12 takes the undefined upper halves its AVX-512 intrinsics start from
// for uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define QV_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512cd,avx2,bmi,bmi2,popcnt")))

bool has_avx512() {
  static const bool supported = has_avx2() && __builtin_cpu_supports("avx512f") &&
                                __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
                                __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512cd");
  return supported;
}

// Per element, its 16 bits of a mask of four elements' bytes.
QV_AVX512 inline __m128i per_element(std::uint64_t mask) {
  return _mm_cvtepu16_epi32(_mm_cvtsi64_si128(static_cast<long long>(mask)));
}

// The elements of [p, end) into dst with AVX-512, or -1; the same floats as
// the portable reader. As read_elements_avx2, but four elements at a time:
// the 16 bytes ending at each element's end side by side in one register,
// where the masks of digits, '.' and '-' tell whether it is in the writer's
// form "-0.0123" (at most 13 fraction digits) and how many fraction digits
// it has, so no byte of it is looked at one by one, and their quotients
// are taken side by side too. The first element, elements with fewer than 16 bytes of
// text before their end, the last few and those of any other form are
// read by read_blank_number.
QV_AVX512 std::ptrdiff_t read_elements_avx512(const char* p, const char* end, const char* text, float* dst) {
  ElementScratch& scratch = element_scratch;
  const auto n = static_cast<std::size_t>(end - p);
  if (scratch.ends.size() < n + 9) scratch.ends.resize(n + 9);
  std::uint32_t* at = scratch.ends.data();
  std::size_t count = 0;
  const __m512i comma = _mm512_set1_epi8(',');
  for (std::size_t i = 0; i < n; i += 64) {
    // The last bytes through a masked load, which reads nothing past `end`.
    const __mmask64 live = n - i >= 64 ? ~__mmask64{0} : _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(n - i));
    // The usual four to six commas in 64 bytes.
    list_commas<8>(_mm512_cmpeq_epi8_mask(_mm512_maskz_loadu_epi8(live, p + i), comma), i, at, count);
  }
  at[count] = static_cast<std::uint32_t>(n);
  const std::size_t total = count + 1;
  scratch.fit(total);
  std::uint32_t* others = scratch.others.data();
  std::size_t other_count = 0;
  auto other = [&](std::size_t c) { others[other_count++] = static_cast<std::uint32_t>(c); };
  const auto before = static_cast<std::size_t>(p - text);
  std::size_t c = 0;
  do other(c++);
  while (c < total && before + at[c] < 16);

  const __m512i zero_char = _mm512_set1_epi8('0'), nine = _mm512_set1_epi8(9);
  const __m512i dot = _mm512_set1_epi8('.'), minus = _mm512_set1_epi8('-');
  const __m512i tens = _mm512_set1_epi16(0x010A);               // bytes 10, 1
  const __m512i hundreds = _mm512_set1_epi32(0x00010064);       // words 100, 1
  const __m512i ten_thousands = _mm512_set1_epi32(0x00012710);  // words 10000, 1
  const __m512i low_qwords = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  const __m512d powers_low = _mm512_loadu_pd(kPow10), powers_high = _mm512_loadu_pd(kPow10 + 8);
  const __m256i dropped = _mm256_set1_epi64x(0x1FFFFFFF), halfway = _mm256_set1_epi64x(0x10000000);
  const __m128i one = _mm_set1_epi32(1), word = _mm_set1_epi32(0xFFFF), thirteen = _mm_set1_epi32(13);
  const __m128i fifteen = _mm_set1_epi32(15);
  for (; c + 4 <= total; c += 4) {
    const std::uint32_t* e = at + c;
    __m512i w = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + e[0] - 16)));
    w = _mm512_inserti32x4(w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + e[1] - 16)), 1);
    w = _mm512_inserti32x4(w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + e[2] - 16)), 2);
    w = _mm512_inserti32x4(w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + e[3] - 16)), 3);
    const __m512i values = _mm512_sub_epi8(w, zero_char);
    const __mmask64 digit_bytes = _mm512_cmple_epu8_mask(values, nine);
    const __mmask64 dot_bytes = _mm512_cmpeq_epi8_mask(w, dot);
    const __m128i digits = per_element(digit_bytes);
    const __m128i dots = per_element(dot_bytes);
    const __m128i minuses = per_element(_mm512_cmpeq_epi8_mask(w, minus));
    // Fraction digits: the digits the 16 bytes end with; f is 0 past 13,
    // which keeps the bit places below in range.
    const __m128i fraction = _mm_lzcnt_epi32(_mm_xor_si128(_mm_slli_epi32(digits, 16), _mm_set1_epi32(-1)));
    const __m128i f = _mm_maskz_mov_epi32(_mm_cmple_epu32_mask(fraction, thirteen), fraction);
    const __m128i dot_at = _mm_sub_epi32(fifteen, f);  // the '.', the whole digit before it, the '-' before that
    const __m128i negative = _mm_and_si128(_mm_srlv_epi32(minuses, _mm_sub_epi32(dot_at, _mm_set1_epi32(2))), one);
    const __m128i length = _mm_sub_epi32(_mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e)),
                                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(e - 1))),
                                         one);
    const __mmask8 plain =
        _mm_cmplt_epu32_mask(_mm_sub_epi32(fraction, one), thirteen) &
        _mm_test_epi32_mask(_mm_srlv_epi32(dots, dot_at), one) &
        _mm_test_epi32_mask(_mm_srlv_epi32(digits, _mm_sub_epi32(dot_at, one)), one) &
        _mm_cmpeq_epi32_mask(length, _mm_add_epi32(_mm_add_epi32(f, _mm_set1_epi32(2)), negative));
    // Rare, and a compressing store costs more than the branch.
    for (unsigned k = ~static_cast<unsigned>(plain) & 0xF; k; k = _blsr_u32(k))
      others[other_count++] = static_cast<std::uint32_t>(c + _tzcnt_u32(k));
    // The digit before each '.' moved onto it, so that the whole digit and
    // the fraction read as one number: the bytes from the '.' on are kept.
    const __m128i keep_words = _mm_and_si128(_mm_sllv_epi32(word, dot_at), word);
    const auto keep = static_cast<__mmask64>(_mm_cvtsi128_si64(_mm_packus_epi32(keep_words, keep_words)));
    const __m512i joined = _mm512_mask_mov_epi8(values, dot_bytes, _mm512_bslli_epi128(values, 1));
    const __m512i kept = _mm512_maskz_mov_epi8(keep, joined);
    const __m512i pairs = _mm512_maddubs_epi16(kept, tens);                                      // 8 x 2 digits
    const __m512i quads = _mm512_madd_epi16(pairs, hundreds);                                    // 4 x 4 digits
    const __m512i eights = _mm512_madd_epi16(_mm512_packus_epi32(quads, quads), ten_thousands);  // 2 x 8 digits
    // Each element's low quadword: its first eight digits, then its last.
    const __m512i numbers =
        _mm512_add_epi64(_mm512_mul_epu32(eights, _mm512_set1_epi64(100000000)), _mm512_srli_epi64(eights, 32));
    // m < 10^14 < 2^53: an exact double. As exact_float: one correctly
    // rounded quotient, not on a float halfway point (with at most 13
    // fraction digits below 10 no such case is known to round wrongly, but
    // nothing rules it out).
    const __m256i m = _mm512_castsi512_si256(_mm512_permutexvar_epi64(low_qwords, numbers));
    const __m256d divisor = _mm512_castpd512_pd256(
        _mm512_permutex2var_pd(powers_low, _mm512_castsi256_si512(_mm256_cvtepu32_epi64(f)), powers_high));
    const __m256d d = _mm256_div_pd(_mm256_cvtepu64_pd(m), divisor);
    for (unsigned k = _mm256_cmpeq_epi64_mask(_mm256_and_si256(_mm256_castpd_si256(d), dropped), halfway); k;
         k = _blsr_u32(k))
      others[other_count++] = static_cast<std::uint32_t>(c + _tzcnt_u32(k));
    _mm_storeu_ps(dst + c, _mm_or_ps(_mm256_cvtpd_ps(d), _mm_castsi128_ps(_mm_slli_epi32(negative, 31))));
  }
  while (c < total) other(c++);
  return scratch.finish(p, total, other_count, dst);
}
#pragma GCC diagnostic pop
#endif

// The common case, without a JSON reader: '[' numbers separated by ','
// ']', blanks around any of them; false sends the text to the full reader,
// which also words the error.
bool parse_embedding_fast(std::string_view s, std::vector<float>& out, Decoder decoder) {
  const char* p = s.data();
  const char* const text_end = p + s.size();
  const char* end = text_end;
  while (p < end && is_space(*p)) ++p;
  while (end > p && is_space(end[-1])) --end;
  if (end - p < 2 || *p != '[' || end[-1] != ']') return false;
  ++p;
  --end;  // at the closing ']'
  out.clear();
  if (std::all_of(p, end, is_space)) return true;
  // Written through a pointer into room for the most numbers the text can
  // hold, then copied out once.
  thread_local std::vector<float> scratch;
  if (const auto most = static_cast<std::size_t>(end - p) / 2 + 1; scratch.size() < most) scratch.resize(most);
  float* dst = scratch.data();
  int more = 1;
#ifdef QV_AVX2
  if (decoder == Decoder::Best)
    decoder = has_avx512() ? Decoder::Avx512 : has_avx2() ? Decoder::Avx2 : Decoder::Portable;
  if (decoder_runs(decoder) && decoder != Decoder::Portable) {
    const std::ptrdiff_t count = decoder == Decoder::Avx512 ? read_elements_avx512(p, end, s.data(), dst)
                                                            : read_elements_avx2(p, end, s.data(), dst);
    more = count < 0 ? -1 : 0;
    dst += std::max<std::ptrdiff_t>(count, 0);
  }
#endif
  while (more == 1) more = read_element(p, end, text_end, dst++);
  if (more == 0) out.assign(scratch.data(), dst);
  // The room of an unusually long text is not kept.
  if (scratch.size() > (std::size_t{1} << 16)) std::vector<float>().swap(scratch);
  return more == 0;
}

std::string id_list(std::string_view id) {
  std::string out = "[";
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<unsigned char>(id[i]));
  }
  out += ']';
  return out;
}

void warn_zero_norm(std::string_view id) {
  diag::warn(kVectorTarget, "embedded vector_search: skipping row — zero/NaN emb norm", {{"id", id_list(id)}});
}

// Descending score under the IEEE total order (-0.0 below +0.0), then the
// version's position: a strict total order, so partial selection followed by
// a sort of the selected gives what a stable sort would.
std::int32_t total_order_key(float f) {
  auto i = std::bit_cast<std::int32_t>(f);
  return i ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(i >> 31) >> 1);
}

bool better(const Candidate& a, const Candidate& b) {
  if (a.key != b.key) return a.key > b.key;
  return a.version < b.version;
}

// A candidate, or a hit that carries one (a scan's, with its id).
const Candidate& candidate_of(const Candidate& c) { return c; }
template <class Hit>
const Candidate& candidate_of(const Hit& h) {
  return h.c;
}
template <class T>
bool better_of(const T& a, const T& b) {
  return better(candidate_of(a), candidate_of(b));
}

template <class T>
void keep_best(std::vector<T>& c, std::size_t k) {
  if (c.size() <= k) return;
  std::nth_element(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(k), c.end(), better_of<T>);
  c.resize(k);
}

// The valid time ingest records in a chunk's metadata; a record without it
// passes every window.
std::optional<Hlc> valid_time_of(const json::Value& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  auto it = metadata.find("valid_time_ms");
  if (it == metadata.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return Hlc{it->get<std::uint64_t>(), 0, 0};
  const std::int64_t ms = it->get<std::int64_t>();
  if (ms < 0) return std::nullopt;
  return Hlc{static_cast<std::uint64_t>(ms), 0, 0};
}

// Counts of ValidTimeRange nodes, each of which warns once per search.
std::size_t untimed_nodes(const Filter& f) {
  return std::visit(
      [](const auto& n) -> std::size_t {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Filter::And>) {
          std::size_t c = 0;
          for (const auto& m : n.all) c += untimed_nodes(m);
          return c;
        } else if constexpr (std::is_same_v<N, Filter::Or>) {
          std::size_t c = 0;
          for (const auto& m : n.any) c += untimed_nodes(m);
          return c;
        } else if constexpr (std::is_same_v<N, Filter::ValidTimeRange>) {
          return 1;
        } else {
          return 0;
        }
      },
      f.node);
}

}  // namespace

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  const std::size_t helpers = std::min<std::size_t>(n - 1, usable_cores() - 1);
  if (helpers == 0) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  struct Shared {
    std::atomic<std::size_t> next{0};
    std::size_t total = 0;
    std::size_t done = 0;
    std::mutex mu;
    std::condition_variable cv;
    std::exception_ptr failure;
    const std::function<void(std::size_t)>* work = nullptr;

    void drain() {
      for (;;) {
        std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= total) return;
        std::exception_ptr err;
        try {
          (*work)(i);
        } catch (...) {
          err = std::current_exception();
        }
        std::lock_guard lock(mu);
        if (err && !failure) failure = err;
        if (++done == total) cv.notify_all();
      }
    }
  };
  auto sh = std::make_shared<Shared>();
  sh->total = n;
  sh->work = &fn;
  // The helpers work for the caller: what they emit carries its call's tag.
  const std::uint64_t tag = diag::current_tag();
  for (std::size_t h = 0; h < helpers; ++h)
    boost::asio::post(rt::blocking_pool(), [sh, tag] {
      diag::TagScope scope(tag);
      sh->drain();
    });
  sh->drain();
  std::unique_lock lock(sh->mu);
  sh->cv.wait(lock, [&] { return sh->done == sh->total; });
  if (sh->failure) std::rethrow_exception(sh->failure);
}

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

void on_own_threads(std::size_t n, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  std::exception_ptr failure;
  std::mutex mu;
  auto run = [&](std::size_t i) {
    try {
      fn(i);
    } catch (...) {
      std::lock_guard lock(mu);
      if (!failure) failure = std::current_exception();
    }
  };
  const std::uint64_t tag = diag::current_tag();
  // The threads keep the caller's priority (they inherit it): a search
  // waits for them, and below it they would get a sliver of each core that
  // other processes keep busy.
  std::vector<std::thread> threads;
  std::size_t started = 1;
  try {
    for (; started < n; ++started)
      threads.emplace_back([&run, i = started, tag] {
        diag::TagScope scope(tag);
        run(i);
      });
  } catch (const std::system_error&) {
    // No thread to be had: the caller does the rest.
  }
  run(0);
  for (std::size_t i = started; i < n; ++i) run(i);
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

std::string encode_embedding(std::span<const float> v) {
  // Written into a scratch buffer wide enough for the longest forms, then
  // copied at its real size: a batch holds every encoded row until its
  // commit, and a shrunk string would keep the wide capacity.
  thread_local std::string scratch;
  scratch.resize(2 + v.size() * 18);
  char* p = scratch.data();
  *p++ = '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) *p++ = ',';
    char* start = p;
    p = std::to_chars(p, p + 16, v[i]).ptr;
    char* e = nullptr;
    bool dot = false;
    for (char* c = start; c < p; ++c) {
      if (*c == 'e') e = c;
      else if (*c == '.') dot = true;
    }
    if (!e) {
      if (!dot) {
        *p++ = '.';
        *p++ = '0';
      }
      continue;
    }
    // to_chars writes "1e+20" and "1e-07"; the stored form is "1e20", "1e-7".
    char* src = e + 1;
    char* dst = e + 1;
    if (*src == '+') ++src;
    else if (*src == '-') *dst++ = *src++;
    while (src + 1 < p && *src == '0') ++src;
    while (src < p) *dst++ = *src++;
    p = dst;
  }
  *p++ = ']';
  return std::string(scratch.data(), static_cast<std::size_t>(p - scratch.data()));
}

void warn_untimed_ranges(const Filter* filter) {
  if (!filter) return;
  for (std::size_t i = untimed_nodes(*filter); i > 0; --i)
    diag::warn(kVectorTarget,
               "Filter::ValidTimeRange is not supported on embedded vector_search (quorvel_vec has no valid_from "
               "column) — degrading to TRUE");
}

bool decoder_runs(Decoder decoder) {
  switch (decoder) {
    case Decoder::Best:
    case Decoder::Portable:
      return true;
#ifdef QV_AVX2
    case Decoder::Avx2:
      return has_avx2();
    case Decoder::Avx512:
      return has_avx512();
#endif
    default:
      return false;
  }
}

std::expected<void, std::string> parse_embedding(std::string_view text, std::vector<float>& out, Decoder decoder) {
  if (parse_embedding_fast(text, out, decoder)) return {};
  auto full = json::read_all(text, [](json::Reader& r) {
    std::vector<float> v;
    if (r.peek() != json::Kind::Array) r.fail("invalid type: expected a sequence of numbers");
    r.begin_array();
    while (r.next_element()) v.push_back(r.read_f32());
    return v;
  });
  if (!full) return std::unexpected(std::move(full.error()));
  out = std::move(*full);
  return {};
}

std::expected<std::vector<float>, std::string> parse_embedding(std::string_view text) {
  std::vector<float> out;
  if (auto r = parse_embedding(text, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

json::Value parse_metadata(std::string_view text) {
  auto v = json::read_all(text, [](json::Reader& r) { return r.read_value(); });
  return v ? std::move(*v) : json::Value();
}

float sum_squares(std::span<const float> v) {
  float s = -0.0f;
  for (float x : v) s += x * x;
  return s;
}

void lay_out_pack(std::span<const float> floats, std::size_t dim, std::vector<float>& vec, std::vector<float>& norms) {
  const std::size_t n = floats.size() / std::max<std::size_t>(1, dim);
  vec.assign(n * dim, 0.0f);
  norms.assign(n, 0.0f);
  for (std::size_t r = 0; r < n; ++r) {
    float* block = vec.data() + (r / kLanes) * dim * kLanes;
    const float* v = floats.data() + r * dim;
    // The sum of squares as Group::fill adds it.
    float squares = -0.0f;
    for (std::size_t j = 0; j < dim; ++j) {
      block[j * kLanes + r % kLanes] = v[j];
      squares += v[j] * v[j];
    }
    norms[r] = std::sqrt(squares);
  }
}

// ------------------------------------------------------------------- loading

namespace {

StorageError load_failed(std::string_view what, const sqlite::Error& e) {
  return StorageError::backend(std::string(what) + e.message);
}

StorageResult<sqlite::Statement> prepare_rows_binary(sqlite::Connection& conn, const std::string& idx,
                                                     std::string_view scope,
                                                     std::optional<std::pair<std::int64_t, std::int64_t>> rowids) {
  constexpr std::string_view kWhat = "embedded(sqlite) vector_search: ";
  auto st = conn.prepare("SELECT id, vec, rowid, sys_from, sys_to, pack FROM quorvel_vec_f32 WHERE idx = ?1 AND "
                         "(scope = ?2 OR scope IS NULL) AND rowid >= ?3 AND rowid <= ?4 ORDER BY rowid");
  if (!st) return std::unexpected(load_failed(kWhat, st.error()));
  sqlite::Result<void> bound = st->bind_text(1, idx);
  if (bound) bound = st->bind_text(2, scope);
  if (bound) bound = st->bind_int64(3, rowids ? rowids->first : std::numeric_limits<std::int64_t>::min());
  if (bound) bound = st->bind_int64(4, rowids ? rowids->second : std::numeric_limits<std::int64_t>::max());
  if (!bound) return std::unexpected(load_failed(kWhat, bound.error()));
  return std::move(*st);
}

// The rows of `idx` in row order, all of them or those with rowids in a range.
StorageResult<sqlite::Statement> prepare_rows(sqlite::Connection& conn, const std::string& idx, std::string_view scope,
                                              std::optional<std::pair<std::int64_t, std::int64_t>> rowids,
                                              bool binary = false) {
  constexpr std::string_view kWhat = "embedded(sqlite) vector_search: ";
  // In row order straight from the table: through the primary key index the
  // rows would come in key order and be sorted again in a temporary tree,
  // every text copied through it.
  // The binary copy's rows have the same columns, the floats in place of the text.
  if (binary)
    return prepare_rows_binary(conn, idx, scope, rowids);
  auto st = conn.prepare(rowids ? "SELECT id, embedding, rowid, sys_from, sys_to FROM quorvel_vec NOT INDEXED "
                                  "WHERE idx = ?1 AND (scope = ?2 OR scope IS NULL) AND rowid >= ?3 AND rowid <= ?4 "
                                  "ORDER BY rowid"
                                : "SELECT id, embedding, rowid, sys_from, sys_to FROM quorvel_vec NOT INDEXED "
                                  "WHERE idx = ?1 AND (scope = ?2 OR scope IS NULL) ORDER BY rowid");
  if (!st) return std::unexpected(load_failed(kWhat, st.error()));
  sqlite::Result<void> bound = st->bind_text(1, idx);
  if (bound) bound = st->bind_text(2, scope);
  if (bound && rowids) bound = st->bind_int64(3, rowids->first);
  if (bound && rowids) bound = st->bind_int64(4, rowids->second);
  if (!bound) return std::unexpected(load_failed(kWhat, bound.error()));
  return std::move(*st);
}

}  // namespace

StorageResult<VecIndex::Version> VecIndex::row_version(const sqlite::Statement& st, bool binary) {
  auto id = st.column_blob(0);
  if (!id) return std::unexpected(load_failed("embedded vec id decode: ", id.error()));
  // The binary copy's column is floats or NULL: no text to check (and a
  // failed check builds its message).
  if (!binary)
    if (auto emb = st.column_text(1); !emb)
      return std::unexpected(load_failed("embedded vec emb decode: ", emb.error()));
  Version v;
  v.id = Bytes(*id);
  v.rowid = st.column_int64(2).value_or(0);
  auto stamp = [&](int col, std::string_view name) -> StorageResult<Hlc> {
    auto text = st.column_text(col);
    if (std::optional<Hlc> t = text ? parse_hlc_key(*text) : std::nullopt) return *t;
    return std::unexpected(StorageError::backend("embedded(sqlite): corrupt row: quorvel_vec " + std::string(name) +
                                                 " of id " + id_list(v.id) + " is not a clock text"));
  };
  auto from = stamp(3, "sys_from");
  if (!from) return std::unexpected(std::move(from.error()));
  v.from = *from;
  if (st.column_type(4) != sqlite::Type::Null) {
    auto to = stamp(4, "sys_to");
    if (!to) return std::unexpected(std::move(to.error()));
    v.to = *to;
    v.open = false;
  }
  return v;
}

namespace {

// A pack's head as loads read it: its length, rows, norms and checksum; the
// floats are read from the blob after.
struct PackHead {
  std::size_t dim = 0;
  std::string_view rows, norms;  // valid until the statement moves
  std::string_view floats;       // read with the head only where asked for
  std::size_t bytes = 0;
  std::int64_t last = 0;
  std::optional<std::int64_t> sum;
  std::size_t n() const { return rows.size() / sizeof(std::int64_t); }
};

// `held` (prepared from `sql` on first use, the statement a loop reuses)
// stepped to the row whose ?1 is `key`; whether there is one.
StorageResult<bool> step_keyed(sqlite::Connection& conn, std::optional<sqlite::Statement>& held, const char* sql,
                               std::int64_t key) {
  constexpr std::string_view kWhat = "embedded(sqlite) vector_search: ";
  if (!held) {
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(load_failed(kWhat, st.error()));
    held.emplace(std::move(*st));
  }
  sqlite3_reset(held->handle());
  if (auto b = held->bind_int64(1, key); !b) return std::unexpected(load_failed(kWhat, b.error()));
  auto row = held->step();
  if (!row) return std::unexpected(load_failed(kWhat, row.error()));
  return *row;
}

// The head of the pack at `first` on `head` (prepared once); nullopt where
// there is none or its parts do not fit together. With `floats`, the floats
// come with it: `sum` lies past them in the row, so reading it walks the
// floats' whole page chain anyway, and a walk that copies them on the way
// is the only one (a blob read after would walk it again).
StorageResult<std::optional<PackHead>> read_pack_head(sqlite::Connection& conn, std::optional<sqlite::Statement>& head,
                                                      std::int64_t first, bool floats = false) {
  constexpr std::string_view kWhat = "embedded(sqlite) vector_search: ";
  auto row = step_keyed(conn, head,
                        floats ? "SELECT dim, rows, norms, vec, last, sum FROM quorvel_vec_pack WHERE first = ?1"
                               : "SELECT dim, rows, norms, length(vec), last, sum FROM quorvel_vec_pack WHERE first = ?1",
                        first);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  PackHead h;
  h.dim = static_cast<std::size_t>(head->column_int64(0).value_or(0));
  auto rows = head->column_blob(1);
  auto norms = head->column_blob(2);
  if (floats) {
    auto vec = head->column_blob(3);
    if (!vec) return std::unexpected(load_failed(kWhat, vec.error()));
    h.floats = *vec;
    h.bytes = h.floats.size();
  } else {
    h.bytes = static_cast<std::size_t>(head->column_int64(3).value_or(0));
  }
  if (!rows || !norms) return std::unexpected(load_failed(kWhat, (!rows ? rows : norms).error()));
  h.rows = *rows;
  h.norms = *norms;
  h.last = head->column_int64(4).value_or(0);
  if (head->column_type(5) == sqlite::Type::Integer) h.sum = head->column_int64(5).value_or(0);
  const std::size_t n = h.n();
  if (h.dim == 0 || n == 0 || n % kLanes != 0 || h.rows.size() != n * sizeof(std::int64_t) ||
      h.norms.size() != n * sizeof(float) || h.bytes != n * h.dim * sizeof(float) ||
      h.bytes > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::nullopt;
  return h;
}

// The pack's floats straight from the file into `into`, proved by its
// checksum as they are read.
StorageResult<bool> read_pack_vec(sqlite::Connection& conn, std::int64_t first, const PackHead& h, float* into,
                                  bool warn) {
  sqlite3_blob* blob = nullptr;
  bool proved = false;
  int rc = sqlite3_blob_open(conn.handle(), "main", "quorvel_vec_pack", "vec", first, 0, &blob);
  if (rc == SQLITE_OK)
    rc = read_pack_floats(blob, into, h.bytes, first, h.last, h.dim, h.rows, h.norms, h.sum, proved, warn);
  if (blob) sqlite3_blob_close(blob);
  if (rc != SQLITE_OK)
    return std::unexpected(StorageError::backend("embedded(sqlite) vector_search: " + std::string(sqlite3_errstr(rc))));
  return proved;
}

}  // namespace

StorageResult<std::optional<std::string_view>> VecIndex::row_text(sqlite::Connection& conn,
                                                                  std::optional<sqlite::Statement>& text,
                                                                  std::int64_t rowid) {
  auto row =
      step_keyed(conn, text, "SELECT id, embedding, rowid, sys_from, sys_to FROM quorvel_vec WHERE rowid = ?1", rowid);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  auto checked = row_version(*text);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return *text->column_text(1);
}

StorageResult<void> VecIndex::load_range(sqlite::Connection& conn, const std::string& idx, std::string_view scope,
                                         std::int64_t first, std::int64_t last, Source source,
                                         const std::atomic<bool>* stop, bool warn) {
  constexpr std::string_view kWhat = "embedded(sqlite) vector_search: ";
  const bool binary = source == Source::Binary;
  auto st = prepare_rows(conn, idx, scope, std::pair{first, last}, binary);
  if (!st) return std::unexpected(std::move(st.error()));
  // No more rows than rowids; a page this large is mapped, never touched
  // past the rows' blocks, and trimmed to them once they are read.
  expect_rows_ = static_cast<std::size_t>(
      std::min<__int128>(static_cast<__int128>(last) - first + 1, std::int64_t{1} << 30));
  std::vector<float> floats;  // each row's, in room reused from row to row
  // A row of the binary copy without floats of its own: not packed yet (its
  // floats are only its text's), its text is no embedding (the text says
  // why), or a pack that should hold them does not.
  std::optional<sqlite::Statement> text;  // prepared once, for the rows not packed yet
  auto from_text = [&](Version v) -> StorageResult<void> {
    auto emb = row_text(conn, text, v.rowid);
    if (!emb) return std::unexpected(std::move(emb.error()));
    if (!*emb) return {};
    if (auto read = parse_embedding(**emb, floats); !read)
      append(std::move(v), {}, false, std::move(read.error()));
    else
      append(std::move(v), floats, false);
    return {};
  };
  // The packs met so far (a part meets a few), each with its rows in row
  // order (0 where purged), met in that order.
  struct Pack {
    std::int64_t first;
    std::vector<std::int64_t> rows;
    std::int32_t group = -1;  // -1: unreadable, its rows are read from their texts
    std::uint32_t slot = 0;   // of its first row
    std::size_t next = 0;     // the first of its rows not met yet
  };
  std::vector<Pack> packs;
  std::optional<sqlite::Statement> head;  // prepared once: a part meets hundreds of packs
  auto read_pack = [&](std::int64_t at) -> StorageResult<Pack*> {
    for (auto& p : packs)
      if (p.first == at) return &p;
    Pack& p = packs.emplace_back();
    p.first = at;
    auto h = read_pack_head(conn, head, at);
    if (!h) return std::unexpected(std::move(h.error()));
    if (!*h) return &p;
    const std::size_t n = (*h)->n();
    p.rows.resize(n);
    std::memcpy(p.rows.data(), (*h)->rows.data(), (*h)->rows.size());
    const std::int32_t gi = group_for((*h)->dim);
    Group& g = *groups_[static_cast<std::size_t>(gi)];
    auto [at_floats, slot] = g.take_blocks(n / kLanes);
    std::memcpy(g.norms.data() + slot, (*h)->norms.data(), (*h)->norms.size());
    auto proved = read_pack_vec(conn, at, **h, at_floats, warn);
    if (!proved) return std::unexpected(std::move(proved.error()));
    // Its blocks stay taken but no row points into them, so none is scored.
    if (!*proved) {
      unproved_packs_.push_back(at);
      return &p;
    }
    p.group = gi;
    p.slot = slot;
    return &p;
  };
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(load_failed(kWhat, more.error()));
    if (!*more) {
      for (auto& g : groups_) g->trim();
      return {};
    }
    auto v = row_version(*st, binary);
    if (!v) return std::unexpected(std::move(v.error()));
    if (binary && st->column_type(5) != sqlite::Type::Null && st->column_int64(5).value_or(0) < 0) {
      if (auto r = from_text(std::move(*v)); !r) return r;
      continue;
    }
    if (binary && st->column_type(5) != sqlite::Type::Null) {
      if (stop && stop->load(std::memory_order_relaxed))
        return std::unexpected(StorageError::backend(std::string(kWhat) + "the store is closing"));
      auto pack = read_pack(st->column_int64(5).value_or(0));
      if (!pack) return std::unexpected(std::move(pack.error()));
      Pack& p = **pack;
      while (p.next < p.rows.size() && p.rows[p.next] < v->rowid) ++p.next;
      if (p.group >= 0 && p.next < p.rows.size() && p.rows[p.next] == v->rowid) {
        const auto pos = static_cast<std::uint32_t>(versions_.size());
        v->group = p.group;
        v->slot = p.slot + static_cast<std::uint32_t>(p.next++);
        groups_[static_cast<std::size_t>(p.group)]->rows[v->slot] = pos;
        versions_.push_back(std::move(*v));
        set_live(pos, versions_.back().open);
        continue;
      }
      if (auto r = from_text(std::move(*v)); !r) return r;
      continue;
    }
    if (binary) {
      // NULL (no floats of its own) is no empty vector.
      std::optional<std::string_view> bytes;
      if (st->column_type(1) == sqlite::Type::Blob)
        if (auto b = st->column_blob(1)) bytes = *b;
      if (bytes && bytes->size() % sizeof(float) == 0) {
        floats.resize(bytes->size() / sizeof(float));
        if (!floats.empty()) std::memcpy(floats.data(), bytes->data(), bytes->size());
        append(std::move(*v), floats, false);
        continue;
      }
      if (auto r = from_text(std::move(*v)); !r) return r;
      continue;
    }
    if (auto read = parse_embedding(*st->column_text(1), floats); !read) {
      append(std::move(*v), {}, false, std::move(read.error()));
    } else {
      append(std::move(*v), floats, false);
    }
  }
}

StorageResult<void> VecIndex::scan_range(sqlite::Connection& conn, const std::string& idx, std::string_view scope,
                                         std::int64_t first, std::int64_t last, const Probe& q, Scanned& out) {
  constexpr std::string_view kWhat = "embedded(sqlite) vector_search: ";
  auto st = prepare_rows(conn, idx, scope, std::pair{first, last}, true);
  if (!st) return std::unexpected(std::move(st.error()));
  const std::size_t dim = q.vector.size();
  // Rows to score, each with its lane in `floats` and its number among the
  // part's rows. Pack rows wait for the pack's end, rows with floats of
  // their own (or read from their texts) for a block of kLanes.
  struct Waiting {
    std::uint32_t lane;
    std::uint32_t pos;
    Version v;
    bool named = true;
  };
  struct Batch {
    std::vector<float> floats;  // whole blocks, as a copy lays them out
    const void* at = nullptr;   // where they are: `floats`, or a pack's as read
    std::vector<float> norms;   // per lane
    std::vector<Waiting> rows;
  };
  Batch pack, loose;
  loose.floats.assign(dim * kLanes, 0.0f);
  loose.at = loose.floats.data();
  loose.norms.assign(kLanes, 0.0f);
  std::vector<Scanned::Hit>& best = out.best;
  float dots[kLanes];
  // As probe() scores a block's rows.
  auto score = [&](Batch& b) {
    std::size_t scored_block = std::numeric_limits<std::size_t>::max();
    for (Waiting& w : b.rows) {
      const std::size_t block = w.lane / kLanes;
      if (block != scored_block) {
        detail::dot_block(q.vector.data(), static_cast<const float*>(b.at) + block * dim * kLanes, dim, dots);
        scored_block = block;
      }
      const float norm = b.norms[w.lane];
      const float score = norm == 0.0f ? NAN : dots[w.lane % kLanes] / (norm * q.norm);
      if (std::isnan(score)) {
        out.ok = false;
        break;
      }
      best.push_back({{total_order_key(score), score, w.pos}, std::move(w.v.id), {w.v.rowid, w.v.from}, w.named});
    }
    b.rows.clear();
    if (q.k <= kTrimAbove && best.size() >= 4 * q.k + 1024) keep_best(best, q.k);
  };
  // A row with floats of its own: laid into the next lane of a block.
  auto take = [&](Version v, std::span<const float> floats) {
    const std::uint32_t pos = out.rows++;
    if (floats.size() != dim) {
      out.ok = false;  // another length: the copy's search warns about it
      return;
    }
    if (!v.visible(q.as_of)) return;
    const auto lane = static_cast<std::uint32_t>(loose.rows.size());
    loose.norms[lane] = fill_lane(loose.floats.data(), lane, floats);
    loose.rows.push_back({lane, pos, std::move(v)});
    if (loose.rows.size() == kLanes) score(loose);
  };
  std::vector<float> floats;
  std::optional<sqlite::Statement> text;
  // As load_range reads a row from its text.
  auto from_text = [&](Version v) -> StorageResult<void> {
    auto emb = row_text(conn, text, v.rowid);
    if (!emb) return std::unexpected(std::move(emb.error()));
    if (!*emb) return {};
    if (!parse_embedding(**emb, floats)) {
      out.ok = false;  // unreadable: the copy's search warns about it
      return {};
    }
    take(std::move(v), floats);
    return {};
  };
  // The pack being read: its rows, the next not met yet, and whether its
  // floats are in `pack` (else its rows are read from their texts).
  std::optional<std::int64_t> at;
  std::vector<std::int64_t> pack_rows;
  std::size_t next = 0;
  bool usable = false;
  std::vector<std::int64_t> met;
  std::optional<sqlite::Statement> head;  // prepared once: a part meets hundreds of packs
  auto open_pack = [&](std::int64_t first_row) -> StorageResult<void> {
    score(pack);
    if (std::find(met.begin(), met.end(), first_row) != met.end()) {
      out.ok = false;  // its rows come apart: left to the copy
      return {};
    }
    met.push_back(first_row);
    at = first_row;
    pack_rows.clear();
    next = 0;
    usable = false;
    auto h = read_pack_head(conn, head, first_row, true);
    if (!h) return std::unexpected(std::move(h.error()));
    if (!*h) return {};
    const PackHead& ph = **h;
    if (ph.dim != dim) {
      out.ok = false;
      return {};
    }
    // Quietly: the load that follows says so where a pack is not proved.
    if (!pack_proved(first_row, ph.last, dim, ph.rows, ph.norms, ph.floats.data(), ph.bytes, ph.sum, false)) return {};
    const std::size_t n = ph.n();
    pack_rows.resize(n);
    std::memcpy(pack_rows.data(), ph.rows.data(), ph.rows.size());
    pack.norms.resize(n);
    std::memcpy(pack.norms.data(), ph.norms.data(), ph.norms.size());
    // Scored where the statement holds them, until it reads the next pack.
    pack.at = ph.floats.data();
    usable = true;
    return {};
  };
  // Without a point in time only whether a row is closed decides whether it
  // is seen, so a pack row's id and stamp are read only if it makes the
  // best: most rows are never named (their stamps are checked by the copy's
  // load that follows).
  const bool live = !q.as_of;
  for (;;) {
    if (!out.ok) return {};
    auto more = st->step();
    if (!more) return std::unexpected(load_failed(kWhat, more.error()));
    if (!*more) break;
    const bool packed = st->column_type(5) != sqlite::Type::Null;
    const std::int64_t in_pack = packed ? st->column_int64(5).value_or(0) : 0;
    if (packed && in_pack >= 0) {
      const std::int64_t rowid = st->column_int64(2).value_or(0);
      if (at != in_pack)
        if (auto r = open_pack(in_pack); !r) return r;
      while (next < pack_rows.size() && pack_rows[next] < rowid) ++next;
      if (usable && next < pack_rows.size() && pack_rows[next] == rowid) {
        const std::uint32_t pos = out.rows++;
        const auto lane = static_cast<std::uint32_t>(next++);
        if (live) {
          if (st->column_type(4) == sqlite::Type::Null) {
            Version v;
            v.rowid = rowid;
            pack.rows.push_back({lane, pos, std::move(v), false});
          }
          continue;
        }
        auto v = row_version(*st, true);
        if (!v) return std::unexpected(std::move(v.error()));
        if (v->visible(q.as_of)) pack.rows.push_back({lane, pos, std::move(*v)});
        continue;
      }
    }
    auto v = row_version(*st, true);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!packed && st->column_type(1) == sqlite::Type::Blob) {
      auto b = st->column_blob(1);
      if (b && b->size() % sizeof(float) == 0) {
        floats.resize(b->size() / sizeof(float));
        if (!floats.empty()) std::memcpy(floats.data(), b->data(), b->size());
        take(std::move(*v), floats);
        continue;
      }
    }
    if (auto r = from_text(std::move(*v)); !r) return r;
  }
  score(pack);
  score(loose);
  keep_best(best, q.k);
  // Named in the same read as the scan, its statement still open.
  std::optional<sqlite::Statement> name;
  for (auto& h : best) {
    if (h.named) continue;
    auto row = step_keyed(conn, name,
                          "SELECT id, vec, rowid, sys_from, sys_to, pack FROM quorvel_vec_f32 WHERE row = ?1",
                          h.ref.rowid);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(StorageError::backend(std::string(kWhat) + "a scanned row is gone"));
    auto v = row_version(*name, true);
    if (!v) return std::unexpected(std::move(v.error()));
    h.id = std::move(v->id);
    h.ref.from = v->from;
    h.named = true;
  }
  return {};
}

StorageResult<std::shared_ptr<VecIndex>> VecIndex::load_ranges(std::span<sqlite::Connection* const> conns,
                                                               const std::string& idx, std::string_view scope,
                                                               std::int64_t first, std::int64_t last,
                                                               const std::function<void(std::size_t)>& done,
                                                               Source source, Probe* probe,
                                                               const std::atomic<bool>* stop) {
  // More ranges than connections, taken in turn, so a thread slowed by the
  // machine holds up no more than a small share.
  const std::size_t n = conns.size() * 4;
  const __int128 span = static_cast<__int128>(last) - first + 1;
  std::vector<std::int64_t> bounds(n + 1);
  for (std::size_t i = 0; i <= n; ++i) bounds[i] = static_cast<std::int64_t>(first + span * static_cast<__int128>(i) / n);
  if (source == Source::Binary) {
    // A range that starts inside a pack starts at the pack instead: its
    // rows are then read by one part, the pack once. One seek per bound:
    // reading every pack's bounds touched a page per pack.
    auto st = conns[0]->prepare(
        "SELECT first, last FROM quorvel_vec_pack WHERE idx = ?1 AND scope = ?2 AND first <= ?3 "
        "ORDER BY first DESC LIMIT 1");
    for (std::size_t i = 1; st && i < n; ++i) {
      sqlite3_reset(st->handle());
      sqlite::Result<void> bound_ok = st->bind_text(1, idx);
      if (bound_ok) bound_ok = st->bind_text(2, scope);
      if (bound_ok) bound_ok = st->bind_int64(3, bounds[i]);
      auto row = bound_ok ? st->step() : sqlite::Result<bool>(false);
      if (!row || !*row) continue;
      const std::int64_t pack_first = st->column_int64(0).value_or(0);
      if (pack_first < bounds[i] && bounds[i] <= st->column_int64(1).value_or(0))
        bounds[i] = std::max(bounds[i - 1], pack_first);
    }
  }
  auto bound = [&](std::size_t i) { return bounds[i]; };
  // The search first, from the rows as they are read: building the copy
  // (hundreds of MB of new pages, each faulted in, zeroed and charged to the
  // process) costs more than reading and scoring, and the search need not
  // wait for it. The parts are read again for the copy after.
  if (probe && source == Source::Binary) {
    std::vector<Scanned> scanned(n);
    std::vector<StorageResult<void>> ok(n);
    std::atomic<std::size_t> next_scan{0};
    std::atomic<bool> given_up{false};
    on_own_threads(conns.size(), [&](std::size_t c) {
      for (;;) {
        const std::size_t i = given_up.load() ? n : next_scan.fetch_add(1);
        if (i >= n) return;
        ok[i] = scan_range(*conns[c], idx, scope, bound(i), bound(i + 1) - 1, *probe, scanned[i]);
        if (!ok[i] || !scanned[i].ok) given_up = true;
      }
    });
    if (!given_up.load()) {
      std::vector<Scanned::Hit> all;
      std::uint32_t base = 0;
      for (auto& part : scanned) {
        for (auto& h : part.best) {
          h.c.version += base;
          all.push_back(std::move(h));
        }
        base += part.rows;
      }
      keep_best(all, probe->k);
      std::sort(all.begin(), all.end(), better_of<Scanned::Hit>);
      for (auto& h : all) {
        probe->hits.push_back(VectorHit{std::move(h.id), json::Value(), h.c.score, false});
        probe->refs.push_back(h.ref);
      }
      probe->answered = true;
      if (probe->on_answer) probe->on_answer();
    }
    // Answered or left to the copy's search: the parts below only load.
    probe = nullptr;
  }
  std::vector<std::unique_ptr<VecIndex>> parts(n);
  std::vector<StorageResult<void>> results(n);
  // Per part: the probe's best rows (positions in the part), and where the
  // part's versions start once joined.
  std::vector<std::vector<Candidate>> probed(probe ? n : 0);
  std::vector<std::uint32_t> bases(n, 0);
  std::atomic<bool> probe_ok{probe != nullptr};
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto index = std::make_shared<VecIndex>();
  // Parts are joined in order as soon as they and those before them are
  // read, by whichever thread reads one, so little joining is left once the
  // last is read.
  std::mutex mu;
  std::vector<bool> read(n, false);
  std::size_t joined = 0;
  bool joining = false;
  auto join_read = [&] {
    std::unique_lock lock(mu);
    while (!joining && joined < n && read[joined]) {
      joining = true;
      const std::size_t i = joined;
      lock.unlock();
      bases[i] = static_cast<std::uint32_t>(index->versions_.size());
      // As many versions again in each part still to come.
      if (!failed) index->join(*parts[i], (index->versions_.size() + parts[i]->versions_.size()) * n / (i + 1));
      parts[i].reset();
      lock.lock();
      joining = false;
      ++joined;
    }
  };
  // Threads of their own: a load must not hold the blocking pool, which the
  // store's writes run on.
  on_own_threads(conns.size(), [&](std::size_t c) {
    for (;;) {
      const std::size_t i = failed.load() || (stop && stop->load()) ? n : next.fetch_add(1);
      if (i >= n) {
        if (done) done(c);
        return;
      }
      parts[i] = std::make_unique<VecIndex>();
      // The scan read the packs quietly: their checksums are told of here.
      results[i] = parts[i]->load_range(*conns[c], idx, scope, bound(i), bound(i + 1) - 1, source, stop);
      if (!results[i]) failed = true;
      if (results[i] && probe_ok && !parts[i]->probe(*probe, probed[i])) probe_ok = false;
      {
        std::lock_guard lock(mu);
        read[i] = true;
      }
      join_read();
    }
  });
  for (std::size_t i = 0; i < n; ++i)
    if (!results[i]) return std::unexpected(std::move(results[i].error()));
  if (stop && stop->load() && joined < n)
    return std::unexpected(StorageError::backend("embedded(sqlite) vector_search: the store is closing"));
  if (probe && probe_ok) {
    std::vector<Candidate> all;
    for (std::size_t i = 0; i < n; ++i)
      for (Candidate c : probed[i]) {
        c.version += bases[i];
        all.push_back(c);
      }
    keep_best(all, probe->k);
    std::sort(all.begin(), all.end(), better);
    for (const Candidate& c : all) {
      const Version& v = index->versions_[c.version];
      probe->hits.push_back(VectorHit{v.id, json::Value(), c.score, false});
      probe->refs.push_back({v.rowid, v.from});
    }
    probe->answered = true;
  }
  diag::debug(kVectorTarget, "vector index loaded", {{"idx", idx}, {"versions", index->versions_.size()}});
  return index;
}

bool VecIndex::probe(const Probe& q, std::vector<Candidate>& out) const {
  // Anything search() would warn about is left to it.
  if (!malformed_.empty()) return false;
  const Group* group = nullptr;
  for (const auto& g : groups_) {
    if (g->dim != q.vector.size()) {
      for (std::uint32_t pos : g->rows)
        if (pos != kNoRow) return false;
      continue;
    }
    group = g.get();
  }
  if (!group) return true;
  const std::size_t dim = group->dim;
  float dots[kLanes];
  for (std::size_t b = 0; b < group->blocks(); ++b) {
    const std::size_t first = b * kLanes;
    const std::size_t lanes = std::min(kLanes, group->rows.size() - first);
    std::uint32_t mask = 0;
    for (std::size_t l = 0; l < lanes; ++l) {
      const std::uint32_t row = group->rows[first + l];
      if (row != kNoRow && versions_[row].visible(q.as_of)) mask |= 1u << l;
    }
    if (!mask) continue;
    detail::dot_block(q.vector.data(), group->block(b), dim, dots);
    for (std::size_t l = 0; l < lanes; ++l) {
      if (!(mask & (1u << l))) continue;
      const float norm = group->norms[first + l];
      const float score = norm == 0.0f ? NAN : dots[l] / (norm * q.norm);
      if (std::isnan(score)) return false;
      out.push_back({total_order_key(score), score, group->rows[first + l]});
    }
    if (q.k <= kTrimAbove && out.size() >= 4 * q.k + 1024) keep_best(out, q.k);
  }
  keep_best(out, q.k);
  return true;
}

void VecIndex::join(VecIndex& part, std::size_t expect_total) {
  const auto base = static_cast<std::uint32_t>(versions_.size());
  std::vector<std::int32_t> group_at;  // per group of the part: its group here
  std::vector<std::uint32_t> slot_base;
  for (auto& from : part.groups_) {
    auto it = std::find_if(groups_.begin(), groups_.end(), [&](const auto& g) { return g->dim == from->dim; });
    if (it == groups_.end()) {
      groups_.push_back(std::make_unique<Group>());
      groups_.back()->dim = from->dim;
      it = std::prev(groups_.end());
    }
    Group& g = **it;
    // The part's slots start a block of their own.
    while (g.rows.size() % kLanes != 0) {
      g.rows.push_back(kNoRow);
      g.norms.push_back(0.0f);
    }
    group_at.push_back(static_cast<std::int32_t>(it - groups_.begin()));
    slot_base.push_back(static_cast<std::uint32_t>(g.rows.size()));
    for (std::uint32_t r : from->rows) g.rows.push_back(r == kNoRow ? kNoRow : r + base);
    g.norms.insert(g.norms.end(), from->norms.begin(), from->norms.end());
    g.block_at.insert(g.block_at.end(), from->block_at.begin(), from->block_at.end());
    for (auto& p : from->pages) g.pages.push_back(std::move(p));
    g.page_blocks = from->page_blocks;
    g.page_used = from->page_used;
    g.floats += from->floats;
  }
  for (auto& [pos, error] : part.malformed_) malformed_.emplace_back(pos + base, std::move(error));
  unproved_packs_.insert(unproved_packs_.end(), part.unproved_packs_.begin(), part.unproved_packs_.end());
  // Which version of an id is open is looked up by the first write after.
  current_known_ = false;
  current_.clear();
  // Room for the expected total at once, but not for much more than the
  // rows read so far if the expectation is far off.
  const std::size_t needed = versions_.size() + part.versions_.size();
  if (needed > versions_.capacity()) versions_.reserve(std::clamp(expect_total, needed, 8 * needed));
  for (Version& v : part.versions_) {
    if (v.group >= 0) {
      v.slot += slot_base[static_cast<std::size_t>(v.group)];
      v.group = group_at[static_cast<std::size_t>(v.group)];
    }
    versions_.push_back(std::move(v));
    set_live(static_cast<std::uint32_t>(versions_.size() - 1), versions_.back().open);
  }
}

StorageResult<std::shared_ptr<VecIndex>> VecIndex::load(sqlite::Connection& conn, const std::string& idx,
                                                        std::string_view scope, Source source) {
  if (source == Source::Binary) {
    // Nothing to decode: the rows are read and copied into place here.
    VecIndex part;
    auto read = part.load_range(conn, idx, scope, std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max(), source);
    if (!read) return std::unexpected(std::move(read.error()));
    auto index = std::make_shared<VecIndex>();
    index->join(part, part.versions_.size());
    return index;
  }
  auto st = prepare_rows(conn, idx, scope, std::nullopt);
  if (!st) return std::unexpected(std::move(st.error()));

  auto index = std::make_shared<VecIndex>();
  // Decoding the texts is most of the cost of a load. Rows are read in runs
  // on this thread; each run is decoded by a helper on the blocking pool (or
  // by this thread when it is ahead), and appended here in row order, its
  // floats then copied into place in parallel.
  struct Raw {
    Version v;
    std::string embedding;
    std::expected<std::vector<float>, std::string> floats;
  };
  struct Run {
    std::vector<Raw> rows;
    bool decoded = false;
  };
  struct Pipeline {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Run> runs;             // stable addresses; runs before `appended` are spent
    std::deque<std::size_t> waiting;  // runs no one has taken yet
    std::size_t taken = 0;            // taken and not yet decoded
    std::exception_ptr failure;

    // Decodes one waiting run; false when there is none.
    bool decode_one() {
      std::unique_lock lock(mu);
      if (waiting.empty()) return false;
      Run& run = runs[waiting.front()];
      waiting.pop_front();
      ++taken;
      lock.unlock();
      try {
        for (Raw& r : run.rows) {
          r.floats = parse_embedding(r.embedding);
          std::string().swap(r.embedding);
        }
      } catch (...) {
        lock.lock();
        if (!failure) failure = std::current_exception();
        lock.unlock();
      }
      lock.lock();
      run.decoded = true;
      --taken;
      cv.notify_all();
      return true;
    }
  };
  constexpr std::size_t kRun = 128;
  const std::size_t helpers = usable_cores() - 1;
  const std::size_t max_ahead = 4 * (helpers + 1);
  auto pipe = std::make_shared<Pipeline>();
  std::size_t appended = 0;

  auto append_run = [&](Run& run) {
    std::vector<std::pair<std::uint32_t, Raw*>> fills;  // group slot of each decoded row
    for (Raw& r : run.rows) {
      if (!r.floats) {
        index->append(std::move(r.v), {}, true, std::move(r.floats.error()));
        continue;
      }
      index->reserve_row(std::move(r.v), r.floats->size());
      fills.emplace_back(static_cast<std::uint32_t>(index->versions_.size() - 1), &r);
    }
    parallel_for((fills.size() + 31) / 32, [&](std::size_t c) {
      for (std::size_t i = c * 32; i < std::min(fills.size(), (c + 1) * 32); ++i) {
        const Version& v = index->versions_[fills[i].first];
        index->groups_[static_cast<std::size_t>(v.group)]->fill(v.slot, *fills[i].second->floats);
      }
    });
    std::vector<Raw>().swap(run.rows);
  };
  // Appends the decoded runs that are next in order; with `all`, waits for
  // the rest (decoding waiting ones itself).
  auto drain = [&](bool all) {
    for (;;) {
      std::unique_lock lock(pipe->mu);
      if (pipe->failure) std::rethrow_exception(pipe->failure);
      if (appended == pipe->runs.size()) return;
      if (!pipe->runs[appended].decoded) {
        if (!all) return;
        if (!pipe->waiting.empty()) {
          lock.unlock();
          pipe->decode_one();
          continue;
        }
        pipe->cv.wait(lock, [&] { return pipe->runs[appended].decoded; });
      }
      Run& run = pipe->runs[appended];
      lock.unlock();
      append_run(run);
      ++appended;
    }
  };
  auto submit = [&](std::vector<Raw> rows) {
    std::unique_lock lock(pipe->mu);
    pipe->runs.push_back(Run{std::move(rows), false});
    pipe->waiting.push_back(pipe->runs.size() - 1);
    lock.unlock();
    boost::asio::post(rt::blocking_pool(), [pipe, tag = diag::current_tag()] {
      diag::TagScope scope(tag);
      pipe->decode_one();
    });
    // Too far ahead of the helpers: decode here rather than wait.
    for (;;) {
      lock.lock();
      const bool ahead = pipe->waiting.size() + pipe->taken > max_ahead;
      lock.unlock();
      if (!ahead || !pipe->decode_one()) break;
    }
    drain(false);
  };

  std::vector<Raw> run;
  run.reserve(kRun);
  {
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(load_failed("embedded(sqlite) vector_search: ", more.error()));
      if (!*more) break;
      auto v = row_version(*st);
      if (!v) return std::unexpected(std::move(v.error()));
      Raw& r = run.emplace_back();
      r.v = std::move(*v);
      r.embedding = std::string(*st->column_text(1));
      if (run.size() == kRun) {
        submit(std::move(run));
        run = {};
        run.reserve(kRun);
      }
    }
    if (!run.empty()) submit(std::move(run));
    // An early return leaves helpers decoding runs of the pipeline they share.
    drain(true);
  }
  diag::debug(kVectorTarget, "vector index loaded", {{"idx", idx}, {"versions", index->versions_.size()}});
  return index;
}

void VecIndex::reserve_row(Version v, std::size_t dim) {
  const auto pos = static_cast<std::uint32_t>(versions_.size());
  auto it = std::find_if(groups_.begin(), groups_.end(), [&](const auto& g) { return g->dim == dim; });
  if (it == groups_.end()) {
    groups_.push_back(std::make_unique<Group>());
    groups_.back()->dim = dim;
    it = std::prev(groups_.end());
  }
  v.group = static_cast<std::int32_t>(it - groups_.begin());
  v.slot = (*it)->reserve(pos);
  if (v.open && current_known_) current_[v.id] = pos;
  versions_.push_back(std::move(v));
  set_live(static_cast<std::uint32_t>(versions_.size() - 1), versions_.back().open);
}

std::size_t VecIndex::float_bytes() const {
  std::shared_lock lock(mu_);
  std::size_t n = 0;
  for (const auto& g : groups_) n += g->float_bytes();
  return n;
}

std::int32_t VecIndex::group_for(std::size_t dim) {
  auto it = std::find_if(groups_.begin(), groups_.end(), [&](const auto& g) { return g->dim == dim; });
  if (it == groups_.end()) {
    groups_.push_back(std::make_unique<Group>());
    groups_.back()->dim = dim;
    // At most 1 GiB of room held for rows that may not come.
    const std::size_t block_bytes = std::max<std::size_t>(1, dim) * kLanes * sizeof(float);
    groups_.back()->expect_blocks = std::min((expect_rows_ + kLanes - 1) / kLanes, (std::size_t{1} << 30) / block_bytes);
    it = std::prev(groups_.end());
  }
  return static_cast<std::int32_t>(it - groups_.begin());
}

void VecIndex::append(Version v, std::span<const float> embedding, bool track, std::string error) {
  const auto pos = static_cast<std::uint32_t>(versions_.size());
  if (error.empty()) {
    v.group = group_for(embedding.size());
    v.slot = groups_[static_cast<std::size_t>(v.group)]->push(embedding, pos);
  } else {
    malformed_.emplace_back(pos, std::move(error));
  }
  if (track && v.open && current_known_) current_[v.id] = pos;
  versions_.push_back(std::move(v));
  set_live(static_cast<std::uint32_t>(versions_.size() - 1), versions_.back().open);
}

void VecIndex::know_current() {
  if (current_known_) return;
  current_.reserve(versions_.size());
  for (std::uint32_t pos = 0; pos < versions_.size(); ++pos)
    if (versions_[pos].open) current_[versions_[pos].id] = pos;
  current_known_ = true;
}

void VecIndex::apply(std::string_view id, std::span<const float> embedding, std::int64_t rowid, Hlc t) {
  std::unique_lock lock(mu_);
  know_current();
  Bytes key(id);
  if (auto it = current_.find(key); it != current_.end()) {
    Version& old = versions_[it->second];
    // A second upsert of the id in the same batch replaces the first one,
    // which then covers the empty interval [t, t) and is never seen.
    old.to = t;
    old.open = false;
    set_live(it->second, false);
  }
  Version v;
  v.id = std::move(key);
  v.rowid = rowid;
  v.from = t;
  append(std::move(v), embedding);
}

void VecIndex::close(std::string_view id, Hlc t) {
  std::unique_lock lock(mu_);
  know_current();
  auto it = current_.find(Bytes(id));
  if (it == current_.end()) return;
  Version& v = versions_[it->second];
  v.to = t;
  v.open = false;
  set_live(it->second, false);
  current_.erase(it);
}

void VecIndex::purge(std::string_view id) {
  std::unique_lock lock(mu_);
  know_current();
  const Bytes key(id);
  current_.erase(key);
  for (std::uint32_t pos = 0; pos < versions_.size(); ++pos) {
    Version& v = versions_[pos];
    if (v.id != key) continue;
    v.erase();
    set_live(pos, false);
    if (v.group >= 0) {
      Group& g = *groups_[static_cast<std::size_t>(v.group)];
      float* b = g.block_at[v.slot / kLanes];
      for (std::size_t j = 0; j < g.dim; ++j) b[j * kLanes + v.slot % kLanes] = 0.0f;
      g.norms[v.slot] = 0.0f;
    }
  }
}

std::size_t VecIndex::versions() const {
  std::shared_lock lock(mu_);
  return versions_.size();
}

// ------------------------------------------------------------------ searching

struct VecIndex::Column {
  std::vector<std::uint32_t> codes;  // per version; 0: the field is absent
  std::vector<json::Value> values;   // the value of code c at c - 1
  std::unordered_map<std::string, std::uint32_t> by_text;
};

VecIndex::Column& VecIndex::column(const std::string& field) const {
  auto& c = columns_[field];
  if (!c) c = std::make_unique<Column>();
  return *c;
}

namespace {

// The fields a filter names, and whether it holds a valid-time window.
void filter_fields(const Filter& f, std::vector<std::string>& fields, bool& window) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Filter::Eq> || std::is_same_v<N, Filter::Prefix>) {
          if (std::find(fields.begin(), fields.end(), n.field) == fields.end()) fields.push_back(n.field);
        } else if constexpr (std::is_same_v<N, Filter::And>) {
          for (const Filter& m : n.all) filter_fields(m, fields, window);
        } else if constexpr (std::is_same_v<N, Filter::Or>) {
          for (const Filter& m : n.any) filter_fields(m, fields, window);
        } else {
          window = true;
        }
      },
      f.node);
}

}  // namespace

bool VecIndex::covered(const Filter& f) const {
  std::vector<std::string> fields;
  bool window = false;
  filter_fields(f, fields, window);
  if (window && valid_times_.size() < versions_.size()) return false;
  for (const auto& field : fields)
    if (column(field).codes.size() < versions_.size()) return false;
  return true;
}

VecIndex::Need VecIndex::filter_needs(const Filter& f) const {
  std::shared_lock lock(mu_);
  std::lock_guard columns(columns_mu_);
  std::vector<std::string> fields;
  bool window = false;
  filter_fields(f, fields, window);
  std::size_t first = versions_.size();
  if (window) first = std::min(first, valid_times_.size());
  for (const auto& field : fields) first = std::min(first, column(field).codes.size());
  Need need;
  need.first = first;
  for (std::size_t i = first; i < versions_.size(); ++i) need.rowids.push_back(versions_[i].rowid);
  return need;
}

void VecIndex::add_metadata(const Filter& f, std::size_t first, std::span<const std::optional<std::string>> texts) {
  std::vector<std::string> fields;
  bool window = false;
  filter_fields(f, fields, window);
  // Parsed side by side, keeping only the filter's values of each row.
  struct Values {
    std::vector<std::optional<json::Value>> fields;
    std::optional<Hlc> valid;
  };
  std::vector<Values> rows(texts.size());
  constexpr std::size_t kPer = 256;
  parallel_for((texts.size() + kPer - 1) / kPer, [&](std::size_t c) {
    for (std::size_t i = c * kPer; i < std::min(texts.size(), (c + 1) * kPer); ++i) {
      const json::Value metadata = texts[i] ? parse_metadata(*texts[i]) : json::Value();
      Values& row = rows[i];
      if (window) row.valid = valid_time_of(metadata);
      for (const auto& field : fields)
        if (const json::Value* v = Filter::field_value(metadata, field)) row.fields.emplace_back(*v);
        else row.fields.emplace_back();
    }
  });
  std::lock_guard columns(columns_mu_);
  std::vector<Column*> cols;
  for (const auto& field : fields) cols.push_back(&column(field));
  const std::size_t end = first + texts.size();
  // Each column takes the versions right after those it has: another search
  // may have read some of these already.
  for (std::size_t i = first; i < end; ++i) {
    Values& row = rows[i - first];
    if (window && valid_times_.size() == i) valid_times_.push_back(row.valid);
    for (std::size_t c = 0; c < cols.size(); ++c) {
      Column& col = *cols[c];
      if (col.codes.size() != i) continue;
      const auto& v = row.fields[c];
      if (!v) {
        col.codes.push_back(0);
        continue;
      }
      auto [it, added] = col.by_text.try_emplace(v->dump(), static_cast<std::uint32_t>(col.values.size() + 1));
      if (added) col.values.push_back(std::move(*row.fields[c]));
      col.codes.push_back(it->second);
    }
  }
}

VecIndex::Bits VecIndex::filter_bits(const Filter& f, const Bits& reach, bool& untimed) const {
  Bits out(reach.size(), 0);
  // The rows of `reach` for which ok(row) holds.
  auto select = [&](auto&& ok) {
    for (std::size_t w = 0; w < reach.size(); ++w)
      for (std::uint64_t bits = reach[w]; bits; bits &= bits - 1) {
        const std::size_t row = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        if (ok(row)) out[w] |= std::uint64_t{1} << (row % 64);
      }
  };
  // A field's leaf is decided once per distinct value, then per row by code.
  auto by_value = [&](const std::string& field, auto&& holds) {
    const Column& col = column(field);
    std::vector<char> verdict(col.values.size() + 1, 0);
    for (std::size_t c = 0; c < col.values.size(); ++c) verdict[c + 1] = holds(col.values[c]);
    select([&](std::size_t row) { return verdict[col.codes[row]] != 0; });
  };
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Filter::Eq>) {
          by_value(n.field, [&](const json::Value& v) { return v == n.value; });
        } else if constexpr (std::is_same_v<N, Filter::Prefix>) {
          by_value(n.field, [&](const json::Value& v) {
            return v.is_string() && v.template get_ref<const std::string&>().starts_with(n.prefix);
          });
        } else if constexpr (std::is_same_v<N, Filter::And>) {
          out = reach;
          for (const Filter& m : n.all) {
            const Bits r = filter_bits(m, out, untimed);
            for (std::size_t w = 0; w < out.size(); ++w) out[w] &= r[w];
          }
        } else if constexpr (std::is_same_v<N, Filter::Or>) {
          Bits left = reach;
          for (const Filter& m : n.any) {
            const Bits r = filter_bits(m, left, untimed);
            for (std::size_t w = 0; w < out.size(); ++w) {
              out[w] |= r[w] & left[w];
              left[w] &= ~r[w];
            }
          }
        } else {
          select([&](std::size_t row) {
            const std::optional<Hlc>& t = valid_times_[row];
            if (!t) {
              untimed = true;
              return true;
            }
            return !(n.from && *t < *n.from) && !(n.to && !(*t < *n.to));
          });
        }
      },
      f.node);
  return out;
}

std::vector<VectorHit> VecIndex::search(const Query& q) const {
  std::shared_lock lock(mu_);
  const std::size_t dim = q.vector.size();
  // With a filter, the versions it passes are found first, from the columns
  // of the fields it names, and only blocks holding one are scored.
  Bits pass;
  if (q.filter) {
    Bits visible((versions_.size() + 63) / 64, 0);
    if (!q.as_of)
      std::copy(live_.begin(), live_.begin() + static_cast<std::ptrdiff_t>(std::min(live_.size(), visible.size())),
                visible.begin());
    else
      for (std::size_t row = 0; row < versions_.size(); ++row)
        if (versions_[row].visible(q.as_of)) visible[row / 64] |= std::uint64_t{1} << (row % 64);
    bool untimed = false;
    {
      std::lock_guard columns(columns_mu_);
      if (!covered(*q.filter)) {
        if (q.incomplete) *q.incomplete = true;
        return {};
      }
      pass = filter_bits(*q.filter, visible, untimed);
    }
    if (untimed && q.untimed) q.untimed->store(true, std::memory_order_relaxed);
  }
  auto passed = [&](std::uint32_t row) { return static_cast<bool>((pass[row / 64] >> (row % 64)) & 1); };
  auto shown = [&](std::uint32_t row) {
    if (q.filter) return passed(row);
    return q.as_of ? versions_[row].visible(q.as_of) : static_cast<bool>((live_[row / 64] >> (row % 64)) & 1);
  };

  for (const auto& [pos, error] : malformed_) {
    if (shown(pos))
      diag::warn(kVectorTarget, "embedded vector_search: skipping row with malformed embedding JSON",
                 {{"id", id_list(versions_[pos].id)}, {"err", error}});
  }
  const Group* group = nullptr;
  for (const auto& g : groups_) {
    if (g->dim == dim) {
      group = g.get();
      continue;
    }
    for (std::uint32_t pos : g->rows) {
      if (pos == kNoRow) continue;
      if (shown(pos))
        diag::warn(kVectorTarget, "embedded vector_search: skipping row — dimension mismatch",
                   {{"id", id_list(versions_[pos].id)}, {"probe_dim", dim}, {"row_dim", g->dim}});
    }
  }
  if (!group || group->rows.empty()) return {};

  const std::size_t blocks = group->blocks();
  const std::size_t per_chunk = std::max<std::size_t>(1, (std::size_t{1} << 20) / std::max<std::size_t>(1, dim * kLanes));
  const std::size_t chunks = (blocks + per_chunk - 1) / per_chunk;
  std::vector<std::vector<Candidate>> found(chunks);

  parallel_for(chunks, [&](std::size_t c) {
    std::vector<Candidate>& out = found[c];
    float dots[kLanes];
    const std::size_t end = std::min(blocks, (c + 1) * per_chunk);
    for (std::size_t b = c * per_chunk; b < end; ++b) {
      const std::size_t first = b * kLanes;
      const std::size_t lanes = std::min(kLanes, group->rows.size() - first);
      std::uint32_t mask = 0;
      for (std::size_t l = 0; l < lanes; ++l) {
        const std::uint32_t row = group->rows[first + l];
        if (row != kNoRow && shown(row)) mask |= 1u << l;
      }
      if (!mask) continue;
      detail::dot_block(q.vector.data(), group->block(b), dim, dots);
      for (std::size_t l = 0; l < lanes; ++l) {
        if (!(mask & (1u << l))) continue;
        const std::uint32_t pos = group->rows[first + l];
        const Version& v = versions_[pos];
        const float norm = group->norms[first + l];
        const float score = norm == 0.0f ? NAN : dots[l] / (norm * q.norm);
        if (std::isnan(score)) {
          warn_zero_norm(v.id);
          continue;
        }
        out.push_back({total_order_key(score), score, pos});
      }
      if (q.k <= kTrimAbove && out.size() >= 4 * q.k + 1024) keep_best(out, q.k);
    }
    keep_best(out, q.k);
  });

  std::vector<Candidate> all;
  for (auto& f : found) all.insert(all.end(), f.begin(), f.end());
  keep_best(all, q.k);
  std::sort(all.begin(), all.end(), better);

  std::vector<VectorHit> hits;
  hits.reserve(all.size());
  for (const Candidate& c : all) {
    const Version& v = versions_[c.version];
    hits.push_back(VectorHit{v.id, json::Value(), c.score, false});
    if (q.refs) q.refs->push_back({v.rowid, v.from});
  }
  return hits;
}

}  // namespace quorvel::embedded
