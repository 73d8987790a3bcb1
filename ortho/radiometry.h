#pragma once
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "geo/jpeg_codec.h"
#include "model/colmap_model.h"
#include "ortho/grid.h"
#include "ortho/ground_area.h"

namespace skylay {

// What the tile renderer applies to every photo sample: a shared vignetting falloff and
// per-photo colour gains in linear light, plus the sRGB tables. Disabled: raw 8-bit blend.
struct Radiometry {
  bool enabled = false;
  double k1 = 0;
  double k2 = 0;
  double k3 = 0;
  std::vector<std::array<float, 3>> gains;  // R, G, B per image, in model order
  std::array<float, 1024> toLinear{};
  std::array<uint8_t, 4096> toSrgb{};
};

// A disabled record with the two sRGB tables built.
Radiometry makeColorTables();

// Index into toLinear of a channel value in 0 ... 255 (8-bit or interpolated).
inline int linearIndex(float s) {
  int i = static_cast<int>(s * 4.0117645f + 0.5f);
  return i < 0 ? 0 : (i > 1023 ? 1023 : i);
}

// Brightness correction of the full-resolution pixel (u, v) of a photo of this camera.
inline double vignetteFactor(const Camera& cam, double k1, double k2, double k3, double u,
                             double v) {
  const double half = std::hypot(cam.width / 2.0, cam.height / 2.0);
  const double r = std::hypot(u - cam.cx, v - cam.cy) / half;
  const double r2 = r * r;
  return 1.0 / std::max(1.0 + k1 * r2 + k2 * r2 * r2 + k3 * r2 * r2 * r2, 0.2);
}

// Bilinear R, G, B (0 ... 255) of an image at a fractional column and row, clamped so
// that both neighbours lie inside it.
void bilinearRgb(const RgbImage& img, float col, float row, float out[3]);

// Cholesky solution of A x = b for a symmetric positive definite n x n matrix (row-major);
// each pivot is floored at 1e-12 so that a singular system still gives numbers.
std::vector<double> solveSpd(std::vector<double> A, std::vector<double> b, int n);

// Estimates vignetting and per-photo gains from 1/8-scale thumbnails (one per image, in
// model order), prints the "vignetting: " and "gains: " lines, and fills k1 ... k3 and
// gains of the record (leaving enabled as it is).
void estimateRadiometryFrom(const Model& model, const std::vector<Footprint>& footprints,
                            const Grid& dsm, const std::vector<RgbImage>& thumbnails,
                            Radiometry& radiometry);

// The 1/8-scale thumbnails of every photo of imageDir, in model order, decoded in parallel
// on `threads` threads, which also become the calling thread's count for its later loops.
// (A thread started by the one that set the count with --threads sees the default, all
// cores: it is passed in.)
std::vector<RgbImage> decodeThumbnails(const Model& model, const std::string& imageDir, int threads);

// Decodes the thumbnails of every photo of imageDir in parallel, then as above.
void estimateRadiometry(const Model& model, const std::vector<Footprint>& footprints,
                        const Grid& dsm, const std::string& imageDir, Radiometry& radiometry);

}  // namespace skylay
