#pragma once
#include <cstdint>
#include <vector>

#include "web/ortho_levels.h"
#include "web/web_mercator.h"

namespace skylay {

enum class TileCoverage { Empty, Partial, Opaque };

// Renders web map tiles from an orthophoto on one thread: bilinear samples of one of its
// levels, transparent outside it. PROJ places a grid of points per tile (every 32 pixels);
// pixels in between are interpolated, except in grid cells where the interpolation would
// be off by more than 0.05 pixel, which are transformed pixel by pixel.
class WebTileRenderer {
 public:
  // transform: the definition() of a MercatorTransform of the orthophoto's system, or empty.
  WebTileRenderer(const OrthoLevels& ortho, size_t cacheBytes, const std::string& transform);

  // Fills rgba (256 x 256 x 4 bytes) with tile (x, y) of zoom z sampled from level
  // `level` of the orthophoto.
  TileCoverage render(int32_t zoom, int32_t x, int32_t y, size_t level, uint8_t* rgba);

 private:
  void placePixels(int32_t zoom, int32_t x, int32_t y, const OrthoLevel& l);
  template <class Fetch4>
  TileCoverage sample(const Fetch4& fetch4, uint8_t* rgba) const;

  const OrthoLevels& ortho_;
  MercatorTransform toOrtho_;
  LevelTileReader reader_;
  std::vector<double> nodes_;   // grid points, x and y interleaved
  std::vector<double> checks_;  // cell centres
  std::vector<double> exact_;   // pixel centres of cells transformed one by one
  std::vector<double> place_;   // level pixel position of each tile pixel's centre
  std::vector<uint8_t> window_;
};

}  // namespace skylay
