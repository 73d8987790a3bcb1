#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "geo/geotiff_georef.h"

namespace skylay {

class GeoTiffFile;

// One image directory of an RGBA orthophoto: the full-resolution image or an overview.
struct OrthoLevel {
  uint16_t directory = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t tileWidth = 0;
  uint32_t tileLength = 0;
  double pixelSizeX = 0;  // in the file's units
  double pixelSizeY = 0;
  bool ownDeflate = false;  // Deflate with byte differencing: inflated without libtiff
};

// An orthophoto checked to be a tiled 8-bit RGBA GeoTIFF, with its levels finest first.
struct OrthoLevels {
  std::string path;
  GeoTiffGeoref georef;
  std::vector<OrthoLevel> levels;
};

// Reads the georeferencing and the directories of an orthophoto. Overview directories of
// another layout are passed over. Throws "cannot open " + path, "no georeferencing in " +
// path, "not a tiled RGBA orthophoto: " + path.
OrthoLevels readOrthoLevels(const std::string& path);

// Decoded tiles of an orthophoto's levels for one thread: its own file handles and a small
// cache of recently used tiles.
class LevelTileReader {
 public:
  LevelTileReader(const OrthoLevels& ortho, size_t cacheBytes);
  ~LevelTileReader();
  LevelTileReader(const LevelTileReader&) = delete;
  LevelTileReader& operator=(const LevelTileReader&) = delete;

  // The RGBA pixels (tileWidth x tileLength, 4 bytes each) of tile (tx, ty) of a level;
  // a tile that cannot be read is transparent. Valid until the next call.
  const uint8_t* tile(size_t level, uint32_t tx, uint32_t ty);

 private:
  struct Slot {
    size_t level = 0;
    uint32_t number = 0;
    uint64_t used = 0;
    std::vector<uint8_t> pixels;
  };
  void read(size_t level, uint32_t number, std::vector<uint8_t>& pixels);

  const OrthoLevels& ortho_;
  std::vector<std::unique_ptr<GeoTiffFile>> files_;  // per level, opened when first needed
  std::vector<Slot> slots_;
  size_t capacity_ = 0;
  uint64_t clock_ = 0;
  std::vector<uint8_t> stored_;
};

}  // namespace skylay
