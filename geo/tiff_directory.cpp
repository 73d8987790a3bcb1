#include "geo/tiff_directory.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace skylay {

namespace {

static_assert(std::endian::native == std::endian::little, "TIFF values are written little-endian");

constexpr uint16_t kShort = 3, kLong = 4, kAscii = 2, kDouble = 12, kLong8 = 16;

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

uint64_t even(uint64_t n) { return n + (n & 1); }

}  // namespace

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
  std::vector<uint32_t> narrow(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] > UINT32_MAX) throw std::runtime_error("TIFF directory write failed");
    narrow[i] = static_cast<uint32_t>(values[i]);
  }
  set({tag, kLong, values.size(), bytesOf(std::span<const uint32_t>(narrow))});
}

uint64_t TiffDirectory::encodedSize(bool bigTiff) const {
  const uint64_t inlineBytes = bigTiff ? 8 : 4;
  uint64_t size = bigTiff ? 8 + 20 * entries_.size() + 8 : 2 + 12 * entries_.size() + 4;
  for (const Entry& e : entries_)
    if (e.bytes.size() > inlineBytes) size += even(e.bytes.size());
  return even(size);
}

void TiffDirectory::encode(bool bigTiff, uint64_t at, uint64_t next, std::vector<uint8_t>& out) const {
  const size_t start = out.size();
  const uint64_t inlineBytes = bigTiff ? 8 : 4;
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
      out.resize(pos + inlineBytes, 0);
      std::copy(e.bytes.begin(), e.bytes.end(), out.begin() + static_cast<ptrdiff_t>(pos));
    } else {
      if (bigTiff)
        put<uint64_t>(out, extra + values.size());
      else
        put<uint32_t>(out, static_cast<uint32_t>(extra + values.size()));
      values.insert(values.end(), e.bytes.begin(), e.bytes.end());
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
