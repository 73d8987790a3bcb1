#pragma once
#include <cstdint>

#include "core/vec3.h"
#include "model/colmap_model.h"

namespace skylay {

// The tile renderer works in square blocks of pixels; per candidate photo it keeps a
// table of each block pixel's ranking key and projected position.
constexpr int32_t kBlock = 16;
constexpr int kBlockPixels = kBlock * kBlock;

// A block's ground points: xs[c] for all kBlock columns, ys[r] for its rows, and the
// surface height of each pixel, kBlock to a row.
struct BlockPoints {
  const double* xs;
  const double* ys;
  const double* heights;
  int32_t rows;
};

// Which instructions fill the tables. Every lane does the scalar code's operations in
// its order, without fused multiply-adds, so both give the same bits.
enum class TableIsa { Baseline, Avx2 };

bool avx2Supported();
// The fastest of them on this processor, chosen once (Baseline when the environment sets
// SKYLAY_MAX_ISA=baseline).
TableIsa bestTableIsa();

// hypot(C - P) / (C.z - h) for every block pixel P = (x, y, h), 1e9 where the camera is
// not more than 1 m above it, plus 1 for a photo placed from GPS. (sqrt is exact here:
// no overflow is possible.)
void fillKeys(const BlockPoints& block, const Vec3& C, bool gpsPlaced, double* out, TableIsa isa);

// projectPoint of every block pixel into the photo: the full-resolution pixel in us, vs,
// NaN behind the camera.
void fillProjection(const BlockPoints& block, const Camera& cam, const Image& img, double* us, double* vs,
                    TableIsa isa);

// The vignetting correction at every block pixel's projected position (us, vs; rows of
// kBlock): 1 / max(1 + k1 r2 + k2 r2^2 + k3 r2^3, 0.2) with r2 = ((u - cx)^2 + (v - cy)^2) /
// halfDiagonal2, in that order of operations. NaN where u or v is.
struct Vignetting {
  double cx, cy, halfDiagonal2, k1, k2, k3;
};
void fillVignetting(const double* us, const double* vs, int32_t rows, const Vignetting& vig, double* out,
                    TableIsa isa);

}  // namespace skylay
