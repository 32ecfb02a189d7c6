/*
 * Maps a safetensors file read-only, checks its JSON header, and converts each float tensor into
 * an owned F32 Tensor, while non-float entries are only recorded by name and dtype. read_file ties
 * the parts together: MappedFile::open supplies the bytes, and decode validates every entry before
 * converting any. Conversion then runs in file order, in 8 MiB pieces across the global pool, and
 * each finished piece is reported through the consumed callback, which read_file routes to
 * MappedFile::release so converted source pages leave memory. Lookups try the exact name, then the
 * name behind fallback_prefix_, and encode_safetensors writes the reverse format with every tensor
 * as F32.
 */
#include "quorvel/tensor/safetensors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "quorvel/tensor/pool.hpp"

namespace quorvel::tensor {

namespace {

// Formats an errno value as its strerror text followed by "(os error N)" with the number.
std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::size_t page_size() {
  // Queried once and cached; release rounds its range to this size.
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

std::expected<MappedFile, std::string> MappedFile::open(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from leaking into programs started by exec.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    // errno is saved before close, which may overwrite it.
    int err = errno;
    ::close(fd);
    return std::unexpected(os_error(err));
  }
  // A directory can be opened read-only, so it is rejected here explicitly with EISDIR.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(os_error(EISDIR));
  }
  MappedFile file;
  file.size_ = static_cast<std::size_t>(st.st_size);
  // A zero-length file is not mapped, since mmap rejects a length of 0; the result then has null
  // data and size 0.
  if (file.size_ > 0) {
    void* p = mmap(nullptr, file.size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    // Hints that pages will be read once from front to back, which lets the kernel read ahead.
    madvise(p, file.size_, MADV_SEQUENTIAL);
    file.data_ = static_cast<const std::byte*>(p);
  }
  ::close(fd);
  // The mapping stays valid after the descriptor is closed; it lasts until munmap in the
  // destructor or in move assignment.
  return file;
}

// The source is left with null data so its destructor does not unmap the moved mapping.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // The mapping this object held is unmapped before it takes over the other's.
    if (data_) munmap(const_cast<std::byte*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_) munmap(const_cast<std::byte*>(data_), size_);
}

void MappedFile::release(std::size_t offset, std::size_t length) const {
  if (!data_ || offset >= size_) return;
  // The length is clipped to the end of the file; an offset at or past the end does nothing.
  length = std::min(length, size_ - offset);
  std::size_t ps = page_size();
  auto base = reinterpret_cast<std::uintptr_t>(data_);
  // lo rounds the start up and hi rounds the end down, so only pages lying wholly inside the range
  // are dropped; with 4096-byte pages, an aligned base, offset 100 and length 10000, lo is 4096
  // and hi 8192, giving one page. A page shared with a neighbouring tensor is kept.
  std::uintptr_t lo = (base + offset + ps - 1) / ps * ps;
  std::uintptr_t hi = (base + offset + length) / ps * ps;
  // On this private read-only mapping, dropped pages are read back from the file if they are
  // touched again.
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

// Widens an IEEE half: the sign moves from bit 15 to bit 31, the 5-bit exponent is rebiased from
// 15 to 127, and the 10-bit mantissa moves up 13 bits; e.g. 0x3C00 has exponent 15 and mantissa 0,
// giving 127 << 23, which is 1.0.
float f16_to_f32(std::uint16_t h) {
  std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1Fu;
  std::uint32_t man = h & 0x3FFu;
  std::uint32_t bits;
  if (exp == 0) {
    if (man == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // Shifts until the implicit bit 0x400 appears, counting extra shifts in e; for mantissa 1
      // that takes ten shifts, so e ends at 9 and the exponent is 127 - 15 - 9 = 103, which is
      // 2^-24.
      int e = -1;
      do {
        ++e;
        man <<= 1;
      } while ((man & 0x400u) == 0);
      bits = sign | static_cast<std::uint32_t>(127 - 15 - e) << 23 | (man & 0x3FFu) << 13;
    }
  } else if (exp == 0x1F) {
    // Infinity and NaN keep their mantissa bits, shifted up, so a NaN stays a NaN.
    bits = sign | 0x7F800000u | man << 13;
  } else {
    bits = sign | (exp + 127 - 15) << 23 | man << 13;
  }
  return std::bit_cast<float>(bits);
}

// bfloat16 is the top half of an F32, so shifting it into the high 16 bits is exact.
float bf16_to_f32(std::uint16_t bits) { return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16); }

namespace {

// Element size in bytes for each safetensors dtype name; 0 marks an unknown dtype, which decode
// rejects.
std::size_t dtype_size(std::string_view dtype) {
  static const std::pair<std::string_view, std::size_t> sizes[] = {
      {"BOOL", 1}, {"U8", 1},  {"I8", 1},  {"F8_E5M2", 1}, {"F8_E4M3", 1}, {"F8_E8M0", 1}, {"I16", 2}, {"U16", 2},
      {"F16", 2},  {"BF16", 2}, {"I32", 4}, {"U32", 4},     {"F32", 4},     {"F64", 8},     {"I64", 8}, {"U64", 8}};
  for (auto [name, size] : sizes)
    if (name == dtype) return size;
  return 0;
}

// Only these four dtypes become tensors; the other known dtypes are listed as non-float.
bool is_float(std::string_view dtype) {
  return dtype == "F32" || dtype == "F16" || dtype == "BF16" || dtype == "F64";
}

// Converts `count` elements of `dtype` at `src` (unaligned) into `dst`.
void convert(std::string_view dtype, const std::byte* src, float* dst, std::size_t count) {
  if (dtype == "F32") {
    std::memcpy(dst, src, count * 4);
  } else if (dtype == "BF16") {
    for (std::size_t i = 0; i < count; ++i) {
      // memcpy reads the element because src may be unaligned.
      std::uint16_t b;
      std::memcpy(&b, src + 2 * i, 2);
      dst[i] = bf16_to_f32(b);
    }
  } else if (dtype == "F16") {
    for (std::size_t i = 0; i < count; ++i) {
      std::uint16_t b;
      std::memcpy(&b, src + 2 * i, 2);
      dst[i] = f16_to_f32(b);
    }
  } else {  // F64
    for (std::size_t i = 0; i < count; ++i) {
      double d;
      std::memcpy(&d, src + 8 * i, 8);
      dst[i] = static_cast<float>(d);
    }
  }
}

// One validated header entry; begin and end are byte offsets counted from the start of the data
// section, after the header.
struct Entry {
  std::string name;
  std::string dtype;
  Shape shape;
  std::size_t begin = 0, end = 0;
};

}  // namespace

// The mapping lives only for this call; decode produces owned tensors, so the file is unmapped on
// return.
std::expected<WeightStore, std::string> WeightStore::read_file(const std::filesystem::path& path) {
  const std::string shown = path.string();
  auto file = MappedFile::open(path);
  if (!file) return std::unexpected("safetensors read from " + shown + " failed: " + file.error());
  const MappedFile& mapped = *file;
  auto store = decode(mapped.bytes(), [&](std::size_t off, std::size_t len) { mapped.release(off, len); });
  if (!store) return std::unexpected("safetensors decode from " + shown + " failed: " + store.error().message());
  return std::move(*store);
}

std::expected<WeightStore, Error> WeightStore::decode(std::span<const std::byte> image,
                                                      const std::function<void(std::size_t, std::size_t)>& consumed) {
  if (image.size() < 8) return std::unexpected(Error{"header too small"});
  std::uint64_t header_len = 0;
  // The first 8 bytes hold the header length in little-endian order; reading from byte 7 down
  // builds it.
  for (int i = 7; i >= 0; --i) header_len = header_len << 8 | static_cast<std::uint8_t>(image[i]);
  // The length is compared with size - 8 rather than added to 8, and size - 8 cannot underflow
  // because size is at least 8.
  if (header_len > image.size() - 8) return std::unexpected(Error{"invalid header length " + std::to_string(header_len)});
  std::string_view header(reinterpret_cast<const char*>(image.data() + 8), header_len);
  // Parsing with exceptions off yields a discarded value on bad JSON instead of throwing.
  nlohmann::json doc = nlohmann::json::parse(header, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(Error{"invalid header: not a JSON object"});
  const std::size_t data_start = 8 + header_len;
  const std::size_t data_size = image.size() - data_start;

  std::vector<Entry> entries;
  for (auto& [name, info] : doc.items()) {
    // __metadata__ is not a tensor entry and is skipped.
    if (name == "__metadata__") continue;
    auto bad = [&](std::string what) { return std::unexpected(Error{"invalid header entry " + name + ": " + what}); };
    if (!info.is_object() || !info.contains("dtype") || !info.contains("shape") || !info.contains("data_offsets"))
      return bad("expected dtype, shape and data_offsets");
    const auto& dt = info["dtype"];
    const auto& sh = info["shape"];
    const auto& off = info["data_offsets"];
    if (!dt.is_string() || !sh.is_array() || !off.is_array() || off.size() != 2 || !off[0].is_number_unsigned() ||
        !off[1].is_number_unsigned())
      return bad("malformed fields");
    Entry e{name, dt.get<std::string>(), {}, off[0].get<std::size_t>(), off[1].get<std::size_t>()};
    std::size_t elem = dtype_size(e.dtype);
    if (elem == 0) return bad("unknown dtype " + e.dtype);
    std::size_t count = 1;
    for (const auto& d : sh) {
      if (!d.is_number_unsigned()) return bad("malformed shape");
      std::size_t v = d.get<std::size_t>();
      // The division rejects a product that would overflow size_t; a zero dimension makes count 0,
      // which then requires an empty byte range.
      if (v != 0 && count > std::numeric_limits<std::size_t>::max() / v) return bad("shape too large");
      count *= v;
      e.shape.push_back(v);
    }
    // Offsets are relative to data_start, so end is checked against data_size, the bytes after the
    // header.
    if (e.begin > e.end || e.end > data_size) return bad("data offsets out of bounds");
    // The division test comes first so count * elem cannot overflow; e.g. BF16 shape [3, 4] needs
    // exactly 24 bytes, so a 24-byte range passes and a 26-byte one fails.
    if (count > (e.end - e.begin) / elem || count * elem != e.end - e.begin)
      return bad("byte length " + std::to_string(e.end - e.begin) + " does not match shape " + shape_text(e.shape) +
                 " of " + e.dtype);
    entries.push_back(std::move(e));
  }
  // Convert in file order so the consumed pages can be handed back in sequence.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.begin < b.begin; });

  // Every entry has been checked by this point, so a bad header returns before any tensor is
  // converted.
  WeightStore store;
  ComputePool& pool = ComputePool::global();
  constexpr std::size_t kPiece = std::size_t{8} << 20;  // bytes of source per release
  for (Entry& e : entries) {
    // Non-float entries are neither converted nor passed to consumed.
    if (!is_float(e.dtype)) {
      store.non_float_.emplace(e.name, e.dtype);
      continue;
    }
    std::size_t elem = dtype_size(e.dtype);
    // This equals the shape's element count because of the byte-length check.
    std::size_t count = (e.end - e.begin) / elem;
    Tensor t = Tensor::uninit(e.shape);
    const std::byte* src = image.data() + data_start + e.begin;
    // For BF16 this gives 4,194,304 elements per 8 MiB piece, and each piece is split across the
    // pool with a grain of 65,536 elements.
    std::size_t per_piece = std::max<std::size_t>(kPiece / elem, 1);
    for (std::size_t first = 0; first < count; first += per_piece) {
      std::size_t n = std::min(per_piece, count - first);
      pool.parallel_ranges(n, 1 << 16, [&](std::size_t lo, std::size_t hi) {
        convert(e.dtype, src + (first + lo) * elem, t.data() + first + lo, hi - lo);
      });
      // Reported only after the whole piece is converted, with offsets from the file start, so
      // those source bytes are no longer needed.
      if (consumed) consumed(data_start + e.begin + first * elem, n * elem);
    }
    store.tensors_.emplace(std::move(e.name), std::move(t));
  }
  return store;
}

// The exact name is tried first, then fallback_prefix_ + name when a prefix is set.
const Tensor* WeightStore::find(std::string_view name) const {
  if (auto it = tensors_.find(name); it != tensors_.end()) return &it->second;
  if (!fallback_prefix_.empty()) {
    std::string prefixed = fallback_prefix_ + std::string(name);
    if (auto it = tensors_.find(prefixed); it != tensors_.end()) return &it->second;
  }
  return nullptr;
}

bool WeightStore::contains(std::string_view name) const { return find(name) != nullptr; }

std::expected<Tensor, Error> WeightStore::get(std::string_view name) const {
  if (const Tensor* t = find(name)) return *t;
  // non_float_ is searched by the exact name only, without the prefix.
  if (auto it = non_float_.find(name); it != non_float_.end())
    return std::unexpected(Error{"tensor " + std::string(name) + " has dtype " + it->second + ", not a float type"});
  return std::unexpected(Error{"cannot find tensor " + std::string(name)});
}

// The shape must match exactly, dimension for dimension.
std::expected<Tensor, Error> WeightStore::get(std::string_view name, const Shape& shape) const {
  auto t = get(name);
  if (!t) return t;
  if (t->shape() != shape)
    return std::unexpected(Error{"shape mismatch for " + std::string(name) + ": expected " + shape_text(shape) +
                                 ", got " + shape_text(t->shape())});
  return t;
}

// Removes the entry found with find's lookup order, so later lookups of that name fail.
std::expected<Tensor, Error> WeightStore::take(std::string_view name, const Shape& shape) {
  auto t = get(name, shape);
  if (!t) return t;
  auto it = tensors_.find(name);
  if (it == tensors_.end() && !fallback_prefix_.empty()) it = tensors_.find(fallback_prefix_ + std::string(name));
  if (it != tensors_.end()) tensors_.erase(it);
  return t;
}

// Float and non-float names are returned together and sorted; a fallback prefix is not stripped.
std::vector<std::string> WeightStore::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : tensors_) out.push_back(name);
  for (const auto& [name, _] : non_float_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

// Both loops walk the same map in key order, so each data_offsets pair matches where its bytes are
// written, at 4 bytes per element.
std::vector<std::byte> encode_safetensors(const std::map<std::string, Tensor>& tensors) {
  nlohmann::json header = nlohmann::json::object();
  std::size_t offset = 0;
  for (const auto& [name, t] : tensors) {
    header[name] = {{"dtype", "F32"}, {"shape", t.shape()}, {"data_offsets", {offset, offset + t.numel() * 4}}};
    offset += t.numel() * 4;
  }
  // The header is padded with spaces so data begins at a multiple of 8; e.g. a 13-character header
  // gives 21, so three spaces make it 16 and data starts at byte 24.
  std::string text = header.dump();
  while ((8 + text.size()) % 8) text.push_back(' ');
  std::vector<std::byte> out(8 + text.size() + offset);
  std::uint64_t len = text.size();
  // The length is written little-endian, as decode reads it.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::byte>(len >> (8 * i));
  std::memcpy(out.data() + 8, text.data(), text.size());
  std::size_t at = 8 + text.size();
  for (const auto& [name, t] : tensors) {
    std::memcpy(out.data() + at, t.data(), t.numel() * 4);
    at += t.numel() * 4;
  }
  return out;
}

}  // namespace quorvel::tensor
