/*
 * Holds the arithmetic of the web tile grid and a PROJ transform between Web Mercator and one EPSG
 * system. The grid functions are pure and build on webTileSpan; both directions of the transform
 * go through convert.
 */
#include "web/web_mercator.h"

#include <proj.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "geo/wgs84_transform.h"

namespace skylay {

namespace {

constexpr double kPi = 3.141592653589793;

// Both range tests come before the cast, because converting a double that does not fit into
// int32_t is undefined.
int32_t clampIndex(double v, int32_t tiles) {
  if (!(v >= 0)) return 0;  // also NaN
  if (v >= tiles) return tiles - 1;
  return static_cast<int32_t>(v);
}

}  // namespace

double webTileSpan(int32_t zoom) { return 2 * kMercatorHalfWorld / std::ldexp(1.0, zoom); }

double webPixelSize(int32_t zoom) { return webTileSpan(zoom) / kWebTilePixels; }

// Longitude 0, latitude 0 at zoom 1 gives x = y = 1, the tile south-east of the centre.
TileIndex tileOfLonLat(double lon, double lat, int32_t zoom) {
  const double n = std::ldexp(1.0, zoom);
  const double phi = lat * kPi / 180;
  const double x = (lon + 180) / 360 * n;
  const double y = (1 - std::asinh(std::tan(phi)) / kPi) / 2 * n;
  const int32_t tiles = static_cast<int32_t>(n);
  return {clampIndex(std::floor(x), tiles), clampIndex(std::floor(y), tiles)};
}

MercatorBox tileBox(int32_t zoom, int32_t x, int32_t y) {
  const double span = webTileSpan(zoom);
  MercatorBox box;
  box.minX = -kMercatorHalfWorld + x * span;
  box.maxX = box.minX + span;
  box.maxY = kMercatorHalfWorld - y * span;
  box.minY = box.maxY - span;
  return box;
}

MercatorTransform::MercatorTransform(int32_t epsg, const std::string& definition) {
  const std::string target = "EPSG:" + std::to_string(epsg);
  const std::string failure = "cannot create transform EPSG:3857 -> " + target;
  context_ = proj_context_create();
  if (!context_) throw std::runtime_error(failure);
  silenceProjLog(context_);
  if (!definition.empty()) {
    // The text was exported from an already normalized transform, so its axis order is right as it
    // stands.
    transform_ = proj_create(context_, definition.c_str());
  } else if (PJ* raw = proj_create_crs_to_crs(context_, "EPSG:3857", target.c_str(), nullptr)) {
    // Puts x (east) first, whatever axis order the EPSG system defines. The result is a new
    // object, so raw is freed here.
    transform_ = proj_normalize_for_visualization(context_, raw);
    proj_destroy(raw);
  }
  if (!transform_) {
    // The destructor does not run when a constructor throws, so the context is freed by hand.
    proj_context_destroy(context_);
    throw std::runtime_error(failure);
  }
}

MercatorTransform::~MercatorTransform() {
  // The transform belongs to the context and must go first.
  proj_destroy(transform_);
  proj_context_destroy(context_);
}

std::string MercatorTransform::definition() const {
  const char* text = proj_as_proj_string(context_, transform_, PJ_PROJ_5, nullptr);
  return text ? text : "";
}

void MercatorTransform::toTarget(double* xy, size_t n) const { convert(xy, n, PJ_FWD); }

void MercatorTransform::toMercator(double* xy, size_t n) const { convert(xy, n, PJ_INV); }

void MercatorTransform::convert(double* xy, size_t n, int direction) const {
  if (n == 0) return;
  const size_t stride = 2 * sizeof(double);
  proj_trans_generic(transform_, static_cast<PJ_DIRECTION>(direction), xy, stride, n, xy + 1,
                     stride, n, nullptr, 0, 0, nullptr, 0, 0);
  for (size_t i = 0; i < 2 * n; ++i)
    if (!std::isfinite(xy[i])) {
      // A point is lost as a whole: for i = 5, i & ~1 is 4 (its x) and i | 1 is 5 (its y).
      xy[i & ~size_t{1}] = std::numeric_limits<double>::quiet_NaN();
      xy[i | 1] = std::numeric_limits<double>::quiet_NaN();
    }
}

}  // namespace skylay
