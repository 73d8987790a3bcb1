#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace skylay {

// Baseline TIFF tag numbers that the writers set.
namespace tiff_tag {
constexpr uint16_t kNewSubfileType = 254, kImageWidth = 256, kImageLength = 257, kBitsPerSample = 258,
                   kCompression = 259, kPhotometric = 262, kSamplesPerPixel = 277, kPlanarConfig = 284,
                   kPredictor = 317, kTileWidth = 322, kTileLength = 323, kTileOffsets = 324,
                   kTileByteCounts = 325, kExtraSamples = 338, kSampleFormat = 339;
}  // GeoTIFF and GDAL tags: tiff_tags in geo/tiff_file.h

// The fields of one TIFF directory, kept in tag order with little-endian values, and their
// encoding in classic TIFF or BigTIFF. Setting a tag again replaces it.
class TiffDirectory {
 public:
  void setShorts(uint16_t tag, std::span<const uint16_t> values);
  void setShort(uint16_t tag, uint16_t value) { setShorts(tag, std::span<const uint16_t>(&value, 1)); }
  void setLong(uint16_t tag, uint32_t value);
  // SHORT when the value fits, else LONG (as libtiff stores sizes).
  void setShortOrLong(uint16_t tag, uint32_t value);
  void setDoubles(uint16_t tag, std::span<const double> values);
  // The text with its terminating NUL.
  void setAscii(uint16_t tag, std::string_view text);
  // A tile table: LONG in classic TIFF, LONG8 in BigTIFF.
  void setTileTable(uint16_t tag, std::span<const uint64_t> values, bool bigTiff);

  // Bytes of the encoded directory including its out-of-line values (an even number).
  uint64_t encodedSize(bool bigTiff) const;
  // Appends the directory as it is stored at file offset `at` (even), linked to the
  // directory at `next` (0: the last one). Out-of-line values follow the entries.
  void encode(bool bigTiff, uint64_t at, uint64_t next, std::vector<uint8_t>& out) const;

 private:
  struct Entry {
    uint16_t tag;
    uint16_t type;
    uint64_t count;
    std::vector<uint8_t> bytes;
  };
  void set(Entry entry);
  std::vector<Entry> entries_;
};

// The 8-byte (classic) or 16-byte (BigTIFF) little-endian file header pointing at the first
// directory.
void encodeTiffHeader(bool bigTiff, uint64_t firstDirectory, std::vector<uint8_t>& out);

// Overwrites, in place, the values of a DOUBLE tag in the first directory of the TIFF (either
// byte order, classic or BigTIFF) open for update in fd, keeping its count, so that nothing
// else in the file moves. False when the file is no TIFF, the tag is absent, has another
// type or count, or lies outside the file, or the write fails.
bool patchFirstDirectoryDoubles(int fd, uint16_t tag, std::span<const double> values);

}  // namespace skylay
