#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "geo/tiff_directory.h"

namespace skylay {

// Whether a TIFF whose tiles hold rawBytes uncompressed bytes in `tiles` Deflate tiles may
// pass the 4 GiB that classic TIFF offsets reach: decided before anything is compressed,
// with room for incompressible tiles, the tile frames and the directories.
bool needsBigTiff(uint64_t rawBytes, uint64_t tiles);

// Uncompressed bytes of a level stored as whole tiles.
uint64_t rawTileBytes(uint64_t width, uint64_t height, uint64_t tileSize, uint64_t bytesPerPixel);

// Where the first directory starts: after the header and GDAL's structural metadata
// ("ghost area") that declares the COG layout.
uint64_t firstDirectoryOffset(bool bigTiff);

// Writes the header, the ghost area and the directories at their offsets (offsets[0] is
// firstDirectoryOffset; each directory links to the next). cogLayout false marks the file as
// edited out of the COG layout (KNOWN_INCOMPATIBLE_EDITION=YES) so that GDAL does not rely on
// tile order. False when a write fails.
bool writeDirectories(int fd, bool bigTiff, bool cogLayout, std::span<const TiffDirectory> dirs,
                      std::span<const uint64_t> offsets);

// Each tile is stored framed as GDAL's COG reader expects: its byte count (4 bytes) before
// it and its last 4 bytes repeated after it.
constexpr uint64_t kTileFrameBytes = 8;
// Writes data framed at `at`; the tile's own bytes start at at + 4. False when a write fails.
bool writeFramedTile(int fd, uint64_t at, std::span<const uint8_t> data);

// Where one tile's compressed bytes lie in a source file; size 0: a tile never written.
struct StoredTile {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// One directory of a COG: its fields except the tile tables, and its tiles in row-major
// order in the open file `source`.
struct CogLevel {
  TiffDirectory tags;
  std::vector<StoredTile> tiles;
  int source = -1;
};

// Writes path as a Cloud Optimized GeoTIFF in one pass: header, ghost area, the directories
// of every level (full resolution first), then the tiles of the smallest level first and the
// full resolution last, each level row-major and framed. The tile tables are computed from
// the stored sizes before anything is written. Classic TIFF unless bigTiff or the exact size
// needs BigTIFF. Throws "cannot create " + path, "tile copy failed" (a source tile cannot be
// read) or "TIFF directory write failed" (the file cannot be written); a failed file is removed.
void writeCog(const std::string& path, std::span<CogLevel> levels, bool bigTiff);

}  // namespace skylay
