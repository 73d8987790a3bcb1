/*
 * Builds TIFF directories in memory, serializes them for classic TIFF or BigTIFF, and can
 * overwrite a double array in the first directory of an existing file. The setters turn values
 * into little-endian bytes and pass them to set, which keeps the entries sorted by tag. Encoding
 * then lays out the fixed-size part first and the values too large for an entry after it. Encoding
 * needs the directory's final file position, because the stored offsets are absolute. Patching
 * works apart from that state: it parses the file itself, in either byte order.
 */
#include "geo/tiff_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace skylay {

namespace {

// bytesOf and put copy native memory straight into the output, so a big-endian host would write
// swapped values under the "II" mark.
static_assert(std::endian::native == std::endian::little, "TIFF values are written little-endian");

constexpr uint16_t kShort = 3, kLong = 4, kAscii = 2, kDouble = 12, kLong8 = 16;

// The empty case skips memcpy, whose pointers may be null there.
template <class T>
std::vector<uint8_t> bytesOf(std::span<const T> values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

template <class T>
void put(std::vector<uint8_t>& out, T value) {
  const size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &value, sizeof(T));
}

// Rounds up to an even number (5 gives 6, 6 stays), since TIFF wants values to begin on word
// boundaries.
uint64_t even(uint64_t n) { return n + (n & 1); }

// Reads exactly n bytes at `at`; false on a short file.
bool readAt(int fd, void* out, size_t n, uint64_t at) {
  return pread(fd, out, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
}

// An unsigned value of n bytes in the file's byte order.
uint64_t load(const uint8_t* p, size_t n, bool bigEndian) {
  // Bytes 2A 00 in little-endian order and 00 2A in big-endian order both give 42, whatever the
  // host.
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{p[bigEndian ? n - 1 - i : i]} << (8 * i);
  return v;
}

}  // namespace

// Keeps tags ascending and unique, as TIFF requires: lower_bound finds either the entry with this
// tag, which is replaced, or the place where a new one belongs.
void TiffDirectory::set(Entry entry) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), entry.tag,
                             [](const Entry& e, uint16_t tag) { return e.tag < tag; });
  if (it != entries_.end() && it->tag == entry.tag)
    *it = std::move(entry);
  else
    entries_.insert(it, std::move(entry));
}

void TiffDirectory::setShorts(uint16_t tag, std::span<const uint16_t> values) {
  set({tag, kShort, values.size(), bytesOf(values)});
}

void TiffDirectory::setLong(uint16_t tag, uint32_t value) {
  set({tag, kLong, 1, bytesOf(std::span<const uint32_t>(&value, 1))});
}

void TiffDirectory::setShortOrLong(uint16_t tag, uint32_t value) {
  if (value <= 0xFFFF)
    setShort(tag, static_cast<uint16_t>(value));
  else
    setLong(tag, value);
}

void TiffDirectory::setDoubles(uint16_t tag, std::span<const double> values) {
  set({tag, kDouble, values.size(), bytesOf(values)});
}

// The terminating NUL is part of the count, so "abc" is stored with count 4.
void TiffDirectory::setAscii(uint16_t tag, std::string_view text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  const uint64_t count = bytes.size();
  set({tag, kAscii, count, std::move(bytes)});
}

void TiffDirectory::setTileTable(uint16_t tag, std::span<const uint64_t> values, bool bigTiff) {
  if (bigTiff) {
    set({tag, kLong8, values.size(), bytesOf(values)});
    return;
  }
  // Classic TIFF holds 32-bit values here; a larger one throws before set is called, leaving the
  // directory unchanged.
  std::vector<uint32_t> narrow(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] > UINT32_MAX) throw std::runtime_error("TIFF directory write failed");
    narrow[i] = static_cast<uint32_t>(values[i]);
  }
  set({tag, kLong, values.size(), bytesOf(std::span<const uint32_t>(narrow))});
}

// Must agree with the layout in encode. One entry of three shorts takes 2 + 12 + 4 = 18 bytes in
// classic TIFF plus 6 for its values, 24 in all; in BigTIFF the 6 bytes fit inline and the total
// is 36.
uint64_t TiffDirectory::encodedSize(bool bigTiff) const {
  const uint64_t inlineBytes = bigTiff ? 8 : 4;
  uint64_t size = bigTiff ? 8 + 20 * entries_.size() + 8 : 2 + 12 * entries_.size() + 4;
  for (const Entry& e : entries_)
    if (e.bytes.size() > inlineBytes) size += even(e.bytes.size());
  return even(size);
}

// Appends to out, but offsets count from `at`, the file position where these bytes must land; out
// may already hold other data.
void TiffDirectory::encode(bool bigTiff, uint64_t at, uint64_t next, std::vector<uint8_t>& out) const {
  const size_t start = out.size();
  const uint64_t inlineBytes = bigTiff ? 8 : 4;
  // File position of the first out-of-line value, just past the entry count, the entries and the
  // next-directory offset.
  uint64_t extra = at + (bigTiff ? 8 + 20 * entries_.size() + 8 : 2 + 12 * entries_.size() + 4);
  std::vector<uint8_t> values;
  if (bigTiff)
    put<uint64_t>(out, entries_.size());
  else
    put<uint16_t>(out, static_cast<uint16_t>(entries_.size()));
  for (const Entry& e : entries_) {
    put<uint16_t>(out, e.tag);
    put<uint16_t>(out, e.type);
    if (bigTiff)
      put<uint64_t>(out, e.count);
    else
      put<uint32_t>(out, static_cast<uint32_t>(e.count));
    if (e.bytes.size() <= inlineBytes) {
      const size_t pos = out.size();
      // Short values sit at the start of the field, with zeros filling the rest.
      out.resize(pos + inlineBytes, 0);
      std::copy(e.bytes.begin(), e.bytes.end(), out.begin() + static_cast<ptrdiff_t>(pos));
    } else {
      if (bigTiff)
        put<uint64_t>(out, extra + values.size());
      else
        put<uint32_t>(out, static_cast<uint32_t>(extra + values.size()));
      values.insert(values.end(), e.bytes.begin(), e.bytes.end());
      // Padding keeps the next value's offset even; the entry's count doesn't include it.
      if (values.size() & 1) values.push_back(0);
    }
  }
  if (bigTiff)
    put<uint64_t>(out, next);
  else
    put<uint32_t>(out, static_cast<uint32_t>(next));
  out.insert(out.end(), values.begin(), values.end());
  if ((out.size() - start) & 1) out.push_back(0);
}

// Overwrites values in place, so the tag must already exist as doubles with exactly values.size()
// elements; nothing is moved or resized. Returns false on a malformed file, a missing tag, a
// mismatch or an incomplete read or write.
bool patchFirstDirectoryDoubles(int fd, uint16_t tag, std::span<const double> values) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < 8) return false;
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  uint8_t head[16] = {};
  if (!readAt(fd, head, std::min<uint64_t>(16, fileSize), 0)) return false;
  bool bigEndian;
  if (head[0] == 'I' && head[1] == 'I')
    bigEndian = false;
  else if (head[0] == 'M' && head[1] == 'M')
    bigEndian = true;
  else
    return false;
  const uint64_t magic = load(head + 2, 2, bigEndian);
  if (magic != 42 && magic != 43) return false;
  const bool big = magic == 43;
  if (big && fileSize < 16) return false;
  const uint64_t ifd = big ? load(head + 8, 8, bigEndian) : load(head + 4, 4, bigEndian);
  const size_t countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12, wordBytes = big ? 8 : 4;
  uint8_t countField[8];
  if (ifd > fileSize || !readAt(fd, countField, countBytes, ifd)) return false;
  const uint64_t entries = load(countField, countBytes, bigEndian);
  // Dividing instead of multiplying keeps a huge entry count from overflowing, and bounds the loop
  // by the file size.
  if (entries > (fileSize - ifd) / entryBytes) return false;
  for (uint64_t i = 0; i < entries; ++i) {
    uint8_t e[20];
    const uint64_t at = ifd + countBytes + i * entryBytes;
    if (!readAt(fd, e, entryBytes, at)) return false;
    if (load(e, 2, bigEndian) != tag) continue;
    const uint64_t count = load(e + 4, wordBytes, bigEndian);
    if (load(e + 2, 2, bigEndian) != kDouble || count != values.size()) return false;
    const uint64_t bytes = count * 8;
    // A single double fits inside a BigTIFF entry, at + 12; classic entries have only 4 bytes, so
    // there the field is always an offset.
    const uint64_t where = bytes <= wordBytes ? at + 4 + wordBytes : load(e + 4 + wordBytes, wordBytes, bigEndian);
    // Subtracting after the first test avoids the wraparound that where + bytes could have.
    if (where > fileSize || bytes > fileSize - where) return false;
    std::vector<uint8_t> out(static_cast<size_t>(bytes));
    for (size_t k = 0; k < values.size(); ++k) {
      uint64_t v;
      std::memcpy(&v, &values[k], 8);
      // Emits the file's byte order: for big-endian, b = 0 shifts by 56 and puts the most
      // significant byte first.
      for (size_t b = 0; b < 8; ++b) out[k * 8 + b] = static_cast<uint8_t>(v >> (8 * (bigEndian ? 7 - b : b)));
    }
    return pwrite(fd, out.data(), out.size(), static_cast<off_t>(where)) == static_cast<ssize_t>(out.size());
  }
  return false;
}

// Produces 16 bytes for BigTIFF, where 8 is the offset size and 0 a reserved field, or 8 bytes for
// classic TIFF.
void encodeTiffHeader(bool bigTiff, uint64_t firstDirectory, std::vector<uint8_t>& out) {
  out.push_back('I');
  out.push_back('I');
  if (bigTiff) {
    put<uint16_t>(out, 43);
    put<uint16_t>(out, 8);
    put<uint16_t>(out, 0);
    put<uint64_t>(out, firstDirectory);
  } else {
    put<uint16_t>(out, 42);
    put<uint32_t>(out, static_cast<uint32_t>(firstDirectory));
  }
}

}  // namespace skylay
