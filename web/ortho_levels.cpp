#include "web/ortho_levels.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "geo/tiff_file.h"
#include "geo/tiff_layout.h"
#include "geo/tile_codec.h"

namespace skylay {

namespace {

// A tiled, contiguous 8-bit unsigned RGBA directory whose decoded tile holds exactly
// tileWidth x tileLength x 4 bytes.
bool rgbaLayout(TIFF* tif, OrthoLevel& level) {
  const TiffLayout l = readTiffLayout(tif);
  level.tileWidth = l.tileWidth;
  level.tileLength = l.tileLength;
  // Tiles of up to 2048 x 2048 (16 MB decoded): a file may not make every worker hold
  // gigabytes (common tiles are 256 or 512).
  if (!l.tiled || l.width == 0 || l.height == 0 || l.width > INT32_MAX || l.height > INT32_MAX ||
      l.tileWidth == 0 || l.tileLength == 0 || l.tileWidth > 2048 || l.tileLength > 2048 ||
      !l.contiguousRgba8())
    return false;
  if (TIFFTileSize64(tif) != uint64_t{level.tileWidth} * level.tileLength * 4) return false;
  level.width = static_cast<int32_t>(l.width);
  level.height = static_cast<int32_t>(l.height);
  level.ownDeflate = l.deflateWithPredictor();
  return true;
}

// The reduction of a level against the full image. Levels made by halving ((w + 1) / 2
// at each step) cover exactly 2^k full pixels per pixel; other sizes cover the same extent.
void setPixelSize(const GeoTiffGeoref& g, OrthoLevel& level) {
  for (int k = 1; k < 31; ++k) {
    const int64_t f = int64_t{1} << k;
    if ((g.width + f - 1) / f == level.width && (g.height + f - 1) / f == level.height) {
      level.pixelSizeX = g.pixelSizeX * f;
      level.pixelSizeY = g.pixelSizeY * f;
      return;
    }
  }
  level.pixelSizeX = g.pixelSizeX * g.width / level.width;
  level.pixelSizeY = g.pixelSizeY * g.height / level.height;
}

}  // namespace

OrthoLevels readOrthoLevels(const std::string& path) {
  OrthoLevels ortho;
  ortho.path = path;
  GeoTiffFile file(path);
  TIFF* tif = file.get();
  OrthoLevel full;
  if (!rgbaLayout(tif, full)) throw std::runtime_error("not a tiled RGBA orthophoto: " + path);
  ortho.georef = readGeoTiffGeoref(tif, path);
  const GeoTiffGeoref& g = ortho.georef;
  if (!(g.pixelSizeX > 0) || !(g.pixelSizeY > 0) || !std::isfinite(g.pixelSizeX) ||
      !std::isfinite(g.pixelSizeY) || !std::isfinite(g.originX) || !std::isfinite(g.originY))
    throw std::runtime_error("bad pixel size in " + path);
  full.pixelSizeX = g.pixelSizeX;
  full.pixelSizeY = g.pixelSizeY;
  ortho.levels.push_back(full);
  // Overviews: reduced images (not masks), each smaller than the one before.
  for (uint16_t d = 1; d < 64 && TIFFSetDirectory(tif, d); ++d) {
    uint32_t subfile = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SUBFILETYPE, &subfile);
    OrthoLevel level;
    level.directory = d;
    if (!(subfile & FILETYPE_REDUCEDIMAGE) || (subfile & FILETYPE_MASK) || !rgbaLayout(tif, level))
      continue;
    const OrthoLevel& last = ortho.levels.back();
    if (level.width >= last.width || level.height >= last.height) continue;
    setPixelSize(g, level);
    ortho.levels.push_back(level);
  }
  return ortho;
}

LevelTileReader::LevelTileReader(const OrthoLevels& ortho, size_t cacheBytes)
    : ortho_(ortho), files_(ortho.levels.size()) {
  uint64_t largest = 1;
  for (const OrthoLevel& l : ortho.levels)
    largest = std::max<uint64_t>(largest, uint64_t{l.tileWidth} * l.tileLength * 4);
  // At least the 2 x 2 tiles around a point; each tile is copied out as soon as it is read,
  // so fewer would only read more often.
  capacity_ = std::max<size_t>(4, cacheBytes / largest);
}

LevelTileReader::~LevelTileReader() = default;

const uint8_t* LevelTileReader::tile(size_t level, uint32_t tx, uint32_t ty) {
  const OrthoLevel& l = ortho_.levels[level];
  const uint32_t across = (static_cast<uint32_t>(l.width) + l.tileWidth - 1) / l.tileWidth;
  const uint32_t number = ty * across + tx;
  ++clock_;
  for (Slot& s : slots_)
    if (s.level == level && s.number == number) {
      s.used = clock_;
      return s.pixels.data();
    }
  Slot* slot = nullptr;
  if (slots_.size() < capacity_) {
    slot = &slots_.emplace_back();
  } else {
    slot = &*std::min_element(slots_.begin(), slots_.end(),
                              [](const Slot& a, const Slot& b) { return a.used < b.used; });
  }
  slot->level = level;
  slot->number = number;
  slot->used = clock_;
  read(level, number, slot->pixels);
  return slot->pixels.data();
}

void LevelTileReader::read(size_t level, uint32_t number, std::vector<uint8_t>& pixels) {
  const OrthoLevel& l = ortho_.levels[level];
  const size_t bytes = size_t{l.tileWidth} * l.tileLength * 4;
  pixels.resize(bytes);
  if (!files_[level]) {
    auto file = std::make_unique<GeoTiffFile>(ortho_.path);
    if (!TIFFSetDirectory(file->get(), l.directory))
      throw std::runtime_error("cannot read " + ortho_.path);
    files_[level] = std::move(file);
  }
  TIFF* tif = files_[level]->get();
  bool ok = false;
  if (number < TIFFNumberOfTiles(tif)) {
    if (l.ownDeflate) {
      // Inflating with libdeflate is much faster than libtiff's zlib path.
      uint64_t* counts = nullptr;
      // Deflate never stores a tile in much more than its decoded size: a larger count is a
      // lie that would make a tiny file allocate gigabytes.
      const uint64_t maxStored = uint64_t{bytes} + bytes / 64 + 1024;
      if (TIFFGetField(tif, TIFFTAG_TILEBYTECOUNTS, &counts) && counts && counts[number] > 0 &&
          counts[number] <= maxStored) {
        stored_.resize(static_cast<size_t>(counts[number]));
        const tmsize_t got = TIFFReadRawTile(tif, number, stored_.data(), static_cast<tmsize_t>(stored_.size()));
        ok = got > 0 && threadTileDecoder().decode({stored_.data(), static_cast<size_t>(got)},
                                                   pixels.data(), bytes, size_t{l.tileWidth} * 4, 4,
                                                   TilePredictor::Horizontal8);
      }
    } else {
      ok = TIFFReadEncodedTile(tif, number, pixels.data(), static_cast<tmsize_t>(bytes)) ==
           static_cast<tmsize_t>(bytes);
    }
  }
  if (!ok) std::fill(pixels.begin(), pixels.end(), 0);
}

}  // namespace skylay
