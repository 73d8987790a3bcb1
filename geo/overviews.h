#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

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

}  // namespace skylay
