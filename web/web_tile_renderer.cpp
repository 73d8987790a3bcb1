/*
 * Renders one web tile from one level of the orthophoto. placePixels works out where each tile
 * pixel centre falls in the level and leaves the positions in place_; render finds the level
 * pixels these need and offers them through a fetch function; sample blends them into RGBA and
 * reports the coverage. The position and window buffers are members reused from tile to tile, so a
 * renderer serves one thread at a time, and placePixels must run before sample.
 */
#include "web/web_tile_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace skylay {

namespace {

// Must divide the tile size, as the cells have to fill place_ completely. With 8 x 8 cells and 9 x
// 9 nodes, a tile whose cells all pass the test needs 81 + 64 = 145 projected points instead of
// 65536.
constexpr int32_t kStep = 32;
constexpr int32_t kCells = kWebTilePixels / kStep;
constexpr int32_t kNodes = kCells + 1;
constexpr double kMaxInterpolationError = 0.05;  // tile pixels
// Above this many level pixels a tile samples through the tile cache instead of a copy
// of the window it covers (a level much finer than the tile: a file without overviews).
constexpr int64_t kMaxWindowPixels = int64_t{1} << 20;

}  // namespace

WebTileRenderer::WebTileRenderer(const OrthoLevels& ortho, size_t cacheBytes,
                                 const std::string& transform)
    : ortho_(ortho),
      toOrtho_(ortho.georef.epsg, transform),
      reader_(ortho, cacheBytes),
      nodes_(2 * kNodes * kNodes),
      checks_(2 * kCells * kCells),
      exact_(2 * kStep * kStep),
      place_(2 * kWebTilePixels * kWebTilePixels) {}

// Level pixel positions of all tile pixel centres, in place_.
void WebTileRenderer::placePixels(int32_t zoom, int32_t x, int32_t y, const OrthoLevel& l) {
  const MercatorBox box = tileBox(zoom, x, y);
  const double res = webPixelSize(zoom);
  const GeoTiffGeoref& g = ortho_.georef;
  // Web Mercator to level pixels, in place. Rows count downwards from the origin, so y is
  // subtracted from it. Whole numbers are pixel corners: with origin 1000 and pixel 0.5, x = 1010
  // becomes 20.
  auto toLevel = [&](double* xy, size_t n) {
    toOrtho_.toTarget(xy, n);
    for (size_t i = 0; i < n; ++i) {
      xy[2 * i] = (xy[2 * i] - g.originX) / l.pixelSizeX;
      xy[2 * i + 1] = (g.originY - xy[2 * i + 1]) / l.pixelSizeY;
    }
  };
  for (int32_t j = 0; j < kNodes; ++j)
    for (int32_t i = 0; i < kNodes; ++i) {
      nodes_[2 * (j * kNodes + i)] = box.minX + i * kStep * res;
      nodes_[2 * (j * kNodes + i) + 1] = box.maxY - j * kStep * res;
    }
  toLevel(nodes_.data(), kNodes * kNodes);
  // The cell centres, converted exactly, to test the interpolation halfway between the nodes.
  for (int32_t j = 0; j < kCells; ++j)
    for (int32_t i = 0; i < kCells; ++i) {
      checks_[2 * (j * kCells + i)] = box.minX + (i + 0.5) * kStep * res;
      checks_[2 * (j * kCells + i) + 1] = box.maxY - (j + 0.5) * kStep * res;
    }
  toLevel(checks_.data(), kCells * kCells);

  // The error bound in level pixels, from the level pixels per tile pixel at the centre.
  const double* mid = &nodes_[2 * (kCells / 2 * kNodes + kCells / 2)];
  const double levelPerPixel = std::hypot(mid[2] - mid[0], mid[3] - mid[1]) / kStep;
  // With 2 level pixels per tile pixel the tolerance is 0.1 level pixels. If the centre is NaN, so
  // is the tolerance, and every cell takes the exact path.
  const double tolerance = kMaxInterpolationError * levelPerPixel;
  for (int32_t cj = 0; cj < kCells; ++cj)
    for (int32_t ci = 0; ci < kCells; ++ci) {
      const double* n00 = &nodes_[2 * (cj * kNodes + ci)];
      const double* n10 = n00 + 2;
      const double* n01 = n00 + 2 * kNodes;
      const double* n11 = n01 + 2;
      const double* c = &checks_[2 * (cj * kCells + ci)];
      // At the middle of a cell, bilinear interpolation is just the mean of the four corners.
      const double ex = 0.25 * (n00[0] + n10[0] + n01[0] + n11[0]) - c[0];
      const double ey = 0.25 * (n00[1] + n10[1] + n01[1] + n11[1]) - c[1];
      // NaN corners fail the test too.
      const bool linear = std::fabs(ex) <= tolerance && std::fabs(ey) <= tolerance;
      if (linear) {
        for (int32_t r = 0; r < kStep; ++r) {
          const double v = (r + 0.5) / kStep;
          // Interpolates down the left and right edges of the cell first, then across between
          // them. The 0.5 in v and u aims at pixel centres, while the nodes lie on pixel corners.
          const double lx = n00[0] + v * (n01[0] - n00[0]), ly = n00[1] + v * (n01[1] - n00[1]);
          const double rx = n10[0] + v * (n11[0] - n10[0]), ry = n10[1] + v * (n11[1] - n10[1]);
          double* out = &place_[2 * ((cj * kStep + r) * kWebTilePixels + ci * kStep)];
          for (int32_t s = 0; s < kStep; ++s) {
            const double u = (s + 0.5) / kStep;
            out[2 * s] = lx + u * (rx - lx);
            out[2 * s + 1] = ly + u * (ry - ly);
          }
        }
      } else {
        for (int32_t r = 0; r < kStep; ++r)
          for (int32_t s = 0; s < kStep; ++s) {
            exact_[2 * (r * kStep + s)] = box.minX + (ci * kStep + s + 0.5) * res;
            exact_[2 * (r * kStep + s) + 1] = box.maxY - (cj * kStep + r + 0.5) * res;
          }
        // All 1024 pixels of the cell in one batch, then copied row by row, since a row of place_
        // spans the whole tile.
        toLevel(exact_.data(), kStep * kStep);
        for (int32_t r = 0; r < kStep; ++r)
          std::memcpy(&place_[2 * ((cj * kStep + r) * kWebTilePixels + ci * kStep)],
                      &exact_[2 * r * kStep], 2 * kStep * sizeof(double));
      }
    }
}

// Bilinear RGBA sampling weighted by alpha: colour is the alpha-weighted mean of the four
// neighbours, alpha their weighted alpha; pixels outside the level count as transparent.
// fetch4(x, y, q) gives the pixels (x, y), (x + 1, y), (x, y + 1), (x + 1, y + 1), null
// where outside. rgba starts all zero.
template <class Fetch4>
TileCoverage WebTileRenderer::sample(const Fetch4& fetch4, uint8_t* rgba) const {
  int64_t opaque = 0, touched = 0;
  const size_t count = size_t{kWebTilePixels} * kWebTilePixels;
  for (size_t p = 0; p < count; ++p, rgba += 4) {
    // Shifts from corner-based to centre-based positions: 10.5, the centre of pixel 10, becomes 10
    // with no share for pixel 11.
    const double px = place_[2 * p] - 0.5;
    const double py = place_[2 * p + 1] - 0.5;
    // Down to -1 a sample still reaches pixel 0 as its right or lower neighbour. The upper limit
    // keeps the integer conversion below in range.
    if (!(px > -1 && py > -1 && px < 1e9 && py < 1e9)) continue;  // also NaN
    // Truncation of a positive number is its floor, without a call into libm.
    const int64_t x0 = static_cast<int64_t>(px + 1) - 1, y0 = static_cast<int64_t>(py + 1) - 1;
    // For px = -0.25, x0 is -1 and fx is 0.75: the pixel outside has a quarter of the weight,
    // pixel 0 the rest.
    const float fx = static_cast<float>(px - x0), fy = static_cast<float>(py - y0);
    const float w[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
    const uint8_t* q[4];
    fetch4(x0, y0, q);
    float sum = 0, r = 0, g = 0, b = 0;
    // The bitwise AND is 255 only if all four alphas are. The weights then add up to 1, so no
    // division by the alpha sum is needed.
    if (q[0] && q[1] && q[2] && q[3] && (q[0][3] & q[1][3] & q[2][3] & q[3][3]) == 255) {
      for (int k = 0; k < 4; ++k) {
        r += w[k] * q[k][0];
        g += w[k] * q[k][1];
        b += w[k] * q[k][2];
      }
      rgba[0] = static_cast<uint8_t>(std::min(255.0f, r + 0.5f));
      rgba[1] = static_cast<uint8_t>(std::min(255.0f, g + 0.5f));
      rgba[2] = static_cast<uint8_t>(std::min(255.0f, b + 0.5f));
      rgba[3] = 255;
      ++touched;
      ++opaque;
      continue;
    }
    for (int k = 0; k < 4; ++k) {
      // A transparent neighbour adds nothing, so its stored colour cannot bleed into the edge.
      if (!q[k] || q[k][3] == 0) continue;
      // sum becomes the alpha of the result. Half weight on an opaque pixel and half on a
      // transparent one gives 127.5, stored as 128, while the colour stays that of the opaque
      // pixel.
      const float wa = w[k] * q[k][3];
      sum += wa;
      r += wa * q[k][0];
      g += wa * q[k][1];
      b += wa * q[k][2];
    }
    // Alpha would round to 0, so the pixel stays all zero. This also keeps the division below away
    // from zero.
    if (sum < 0.5f) continue;
    const float inv = 1.0f / sum;
    rgba[0] = static_cast<uint8_t>(std::min(255.0f, r * inv + 0.5f));
    rgba[1] = static_cast<uint8_t>(std::min(255.0f, g * inv + 0.5f));
    rgba[2] = static_cast<uint8_t>(std::min(255.0f, b * inv + 0.5f));
    rgba[3] = static_cast<uint8_t>(std::min(255.0f, sum + 0.5f));
    ++touched;
    opaque += rgba[3] == 255;
  }
  if (touched == 0) return TileCoverage::Empty;
  return opaque == static_cast<int64_t>(count) ? TileCoverage::Opaque : TileCoverage::Partial;
}

TileCoverage WebTileRenderer::render(int32_t zoom, int32_t x, int32_t y, size_t level,
                                     uint8_t* rgba) {
  const OrthoLevel& l = ortho_.levels[level];
  placePixels(zoom, x, y, l);
  double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
  for (size_t p = 0; p < place_.size(); p += 2) {
    if (!std::isfinite(place_[p]) || !std::isfinite(place_[p + 1])) continue;
    minX = std::min(minX, place_[p]);
    maxX = std::max(maxX, place_[p]);
    minY = std::min(minY, place_[p + 1]);
    maxY = std::max(maxY, place_[p + 1]);
  }
  // Cleared before any return, so an empty tile gives a defined buffer and sample can simply skip
  // pixels without cover.
  std::memset(rgba, 0, size_t{kWebTilePixels} * kWebTilePixels * 4);
  // Without any finite position minX is still above maxX, which the first test catches.
  if (!(minX <= maxX) || maxX < -1 || maxY < -1 || minX > l.width + 1.0 || minY > l.height + 1.0)
    return TileCoverage::Empty;
  // The level pixels any sample may touch, clamped to the level (before the conversion to
  // integers: a far point may lie anywhere).
  auto bound = [](double v, int32_t limit) {
    return static_cast<int64_t>(std::floor(std::clamp(v, -2.0, limit + 2.0)));
  };
  const int64_t c0 = std::max<int64_t>(0, bound(minX - 0.5, l.width));
  const int64_t r0 = std::max<int64_t>(0, bound(minY - 0.5, l.height));
  // The end is exclusive and a sample also reads the next pixel, hence + 2: maxX = 10.2 gives
  // floor(9.7) + 2 = 11, so pixels 9 and 10 are in.
  const int64_t c1 = std::min<int64_t>(l.width, bound(maxX - 0.5, l.width) + 2);
  const int64_t r1 = std::min<int64_t>(l.height, bound(maxY - 0.5, l.height) + 2);
  if (c0 >= c1 || r0 >= r1) return TileCoverage::Empty;

  const int64_t ww = c1 - c0, wh = r1 - r0;
  if (ww * wh <= kMaxWindowPixels) {
    window_.resize(static_cast<size_t>(ww * wh * 4));
    for (int64_t ty = r0 / l.tileLength; ty * l.tileLength < r1; ++ty)
      for (int64_t tx = c0 / l.tileWidth; tx * l.tileWidth < c1; ++tx) {
        const uint8_t* t = reader_.tile(level, static_cast<uint32_t>(tx), static_cast<uint32_t>(ty));
        // The part of this stored tile inside the window. Columns 300 to 599 with tiles 256 wide
        // take 300-511 from tile 1 and 512-599 from tile 2. It is copied at once, before the next
        // lookup may evict the tile.
        const int64_t ax = std::max<int64_t>(c0, tx * l.tileWidth);
        const int64_t bx = std::min<int64_t>(c1, (tx + 1) * l.tileWidth);
        const int64_t ay = std::max<int64_t>(r0, ty * l.tileLength);
        const int64_t by = std::min<int64_t>(r1, (ty + 1) * l.tileLength);
        for (int64_t row = ay; row < by; ++row)
          std::memcpy(&window_[static_cast<size_t>(((row - r0) * ww + (ax - c0)) * 4)],
                      t + ((row - ty * l.tileLength) * l.tileWidth + (ax - tx * l.tileWidth)) * 4,
                      static_cast<size_t>((bx - ax) * 4));
      }
    const uint8_t* base = window_.data();
    const int64_t stride = ww * 4;
    auto fetch4 = [=](int64_t x, int64_t y, const uint8_t** q) {
      // The common case, all four pixels inside the window, needs one test and no nulls.
      if (x >= c0 && y >= r0 && x + 1 < c1 && y + 1 < r1) {
        const uint8_t* p = base + (y - r0) * stride + (x - c0) * 4;
        q[0] = p;
        q[1] = p + 4;
        q[2] = p + stride;
        q[3] = p + stride + 4;
        return;
      }
      for (int k = 0; k < 4; ++k) {
        // Bit 0 of k steps right and bit 1 steps down, the order of the weights in sample. The
        // window holds every level pixel a sample may reach, so outside it means outside the
        // level.
        const int64_t cx = x + (k & 1), cy = y + (k >> 1);
        q[k] = cx < c0 || cy < r0 || cx >= c1 || cy >= r1 ? nullptr
                                                          : base + (cy - r0) * stride + (cx - c0) * 4;
      }
    };
    return sample(fetch4, rgba);
  }
  // Each pixel is copied out before the next lookup, which may evict its tile.
  uint8_t copies[4][4];
  auto fetch4 = [&, this](int64_t x, int64_t y, const uint8_t** q) {
    for (int k = 0; k < 4; ++k) {
      const int64_t cx = x + (k & 1), cy = y + (k >> 1);
      if (cx < 0 || cy < 0 || cx >= l.width || cy >= l.height) {
        q[k] = nullptr;
        continue;
      }
      const uint32_t tx = static_cast<uint32_t>(cx / l.tileWidth);
      const uint32_t ty = static_cast<uint32_t>(cy / l.tileLength);
      const uint8_t* t = reader_.tile(level, tx, ty);
      std::memcpy(copies[k],
                  t + ((cy - int64_t{ty} * l.tileLength) * l.tileWidth + (cx - int64_t{tx} * l.tileWidth)) * 4, 4);
      // Points into copies, which the next call overwrites; sample is done with the four pixels by
      // then.
      q[k] = copies[k];
    }
  };
  return sample(fetch4, rgba);
}

}  // namespace skylay
