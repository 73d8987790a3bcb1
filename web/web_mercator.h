#pragma once
#include <cstdint>
#include <string>

struct pj_ctx;
struct PJconsts;

namespace skylay {

// The XYZ scheme of web maps: Web Mercator (EPSG:3857) on a sphere of radius 6378137 m,
// 256-pixel tiles, x counted from longitude -180 eastwards, y from the north edge.
constexpr int32_t kWebTilePixels = 256;
constexpr int32_t kMaxWebZoom = 24;
constexpr double kMercatorHalfWorld = 20037508.342789244;  // pi * 6378137

struct TileIndex {
  int32_t x = 0;
  int32_t y = 0;
};

// Ground size in Web Mercator metres of one tile, and of one tile pixel, at zoom z.
double webTileSpan(int32_t zoom);
double webPixelSize(int32_t zoom);

// The tile that holds a longitude and latitude (degrees) at zoom z, by the standard
// formula; clamped to the 2^z x 2^z grid.
TileIndex tileOfLonLat(double lon, double lat, int32_t zoom);

// Web Mercator metres of a tile's outer corners.
struct MercatorBox {
  double minX = 0, minY = 0, maxX = 0, maxY = 0;
};
MercatorBox tileBox(int32_t zoom, int32_t x, int32_t y);

// PROJ between Web Mercator and an EPSG system, both ways, for batches of points. Owns its
// context and transform; used on one thread.
class MercatorTransform {
 public:
  // Throws "cannot create transform EPSG:3857 -> EPSG:n" when PROJ cannot build it. With
  // the definition() of an earlier transform of the same system, PROJ builds it without
  // its database (much faster, and no contention when every worker builds its own).
  explicit MercatorTransform(int32_t epsg, const std::string& definition = "");
  ~MercatorTransform();
  MercatorTransform(const MercatorTransform&) = delete;
  MercatorTransform& operator=(const MercatorTransform&) = delete;

  // Converts n points in place, x and y interleaved; points PROJ cannot place become NaN.
  void toTarget(double* xy, size_t n) const;
  void toMercator(double* xy, size_t n) const;

  // The transform as one PROJ pipeline string; empty when PROJ cannot give one (a choice
  // between several operations).
  std::string definition() const;

 private:
  void convert(double* xy, size_t n, int direction) const;
  pj_ctx* context_ = nullptr;
  PJconsts* transform_ = nullptr;
};

}  // namespace skylay
