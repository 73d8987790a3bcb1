#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <string>
#include <vector>

#include "geo/cog_layout.h"
#include "geo/tile_codec.h"

namespace skylay {

// A reduced copy of an RGBA raster, collected while its tiles are produced. Cell (cx, cy)
// covers the pixels with x / factor == cx and y / factor == cy. The factor is a power of
// two that divides the tile size, so each cell lies in one tile and producers owning
// different tiles may add without a lock.
struct OverviewAccumulator {
  int32_t factor = 2;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint32_t> sums;  // R, G, B sums and pixel count per cell, row-major

  OverviewAccumulator(int32_t fullWidth, int32_t fullHeight, int32_t tileSize);

  // Adds one opaque full-resolution pixel (transparent pixels are not added).
  void add(int32_t x, int32_t y, uint8_t r, uint8_t g, uint8_t b) {
    uint32_t* cell = sums.data() +
                     4 * (static_cast<size_t>(y / factor) * static_cast<size_t>(width) +
                          static_cast<size_t>(x / factor));
    cell[0] += r;
    cell[1] += g;
    cell[2] += b;
    cell[3] += 1;
  }

  // The reduced image, width x height x 4 bytes: the mean colour of a cell, opaque when
  // at least half of a full cell was added, else 0, 0, 0, 0.
  std::vector<uint8_t> image() const;
};

// Halves a packed RGBA image (sizes round up; odd edges repeat their last pixel). An
// output pixel is the mean of its opaque samples, opaque when at least 2 of 4 are.
std::vector<uint8_t> halveRgba(std::span<const uint8_t> rgba, int32_t width, int32_t height,
                               int32_t& outWidth, int32_t& outHeight);

// Rewrites the closed Rgba8 GeoTIFF at path with reduced levels halving down to 512
// pixels or less; the full-resolution tiles are copied without re-encoding. The new
// file replaces the old one by an atomic rename; on failure the original stays intact.
// The reduced levels are compressed at deflateLevel (1 to 12).
void buildPyramid(const std::string& path, int deflateLevel = kDefaultDeflateLevel);

// The reduced levels of buildPyramid, made while the full-resolution tiles are produced:
// each tile handed to addTile is halved into its quarter of the next level's tile, and a
// tile whose quarters are all there is compressed and halved in turn. Nothing is read
// back or inflated, and the levels come out byte for byte as buildPyramid makes them.
// The compressed tiles wait in unnamed temporary files beside path.
class PyramidBuilder {
 public:
  PyramidBuilder(const std::string& path, uint32_t width, uint32_t height, uint32_t tileSize,
                 int deflateLevel = kDefaultDeflateLevel);
  ~PyramidBuilder();
  PyramidBuilder(const PyramidBuilder&) = delete;
  PyramidBuilder& operator=(const PyramidBuilder&) = delete;

  // Full-resolution tile (tx, ty): tileSize x tileSize RGBA, transparent beyond the
  // image. Each tile once, in any order, from any thread.
  void addTile(uint32_t tx, uint32_t ty, const uint8_t* rgba);

  // Whether every tile of every reduced level is made.
  bool complete() const;

  struct Level {
    uint32_t width = 0, height = 0, across = 0, down = 0;
    int fd = -1;
    uint64_t end = 0;
    std::vector<StoredTile> tiles;  // row-major
    uint64_t made = 0;              // tiles compressed and stored
  };
  const std::vector<Level>& levels() const { return levels_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint32_t tileSize() const { return t_; }
  int deflateLevel() const { return deflateLevel_; }

 private:
  struct Partial {
    std::unique_ptr<uint8_t[]> rgba;
    uint32_t got = 0;
  };
  // Adds tile (x, y) of level `from` (0: full resolution) to the level above it.
  void add(size_t from, uint32_t x, uint32_t y, const uint8_t* rgba);
  std::unique_ptr<uint8_t[]> takeBufferLocked();

  uint32_t width_, height_, t_;
  int deflateLevel_;
  std::vector<Level> levels_;
  mutable std::mutex mutex_;
  std::vector<std::unordered_map<uint64_t, Partial>> partial_;  // per reduced level
  std::vector<std::unique_ptr<uint8_t[]>> spare_;
};

// buildPyramid with the reduced levels already made by `levels`; when it is not complete,
// the levels are made from the file as by buildPyramid. The file at path is taken for the
// caller's temporary: once the new file is written, the old one is removed before the
// rename instead of being replaced by it.
void buildPyramid(const std::string& path, const PyramidBuilder& levels);

}  // namespace skylay
