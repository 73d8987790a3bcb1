#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace skylay {

// North-up float raster in local coordinates. Cell (r, c) spans x in
// [x0 + c*cell, x0 + (c+1)*cell] and y in [y0 - (r+1)*cell, y0 - r*cell];
// data is row-major with row 0 at the north edge. NaN marks "no value" while building.
struct Grid {
  double x0 = 0;    // west edge
  double y0 = 0;    // north edge
  double cell = 1;  // metres, same along x and y
  int32_t w = 0;
  int32_t h = 0;
  std::vector<float> data;

  float at(int32_t r, int32_t c) const { return data[static_cast<std::size_t>(r) * w + c]; }
  float& at(int32_t r, int32_t c) { return data[static_cast<std::size_t>(r) * w + c]; }
};

// Bilinear sample between cell centres, clamped so that both neighbours stay inside
// (needs w >= 2 and h >= 2 to interpolate; a 1-wide grid reads its single column).
inline float sampleBilinear(const Grid& g, double x, double y) {
  double u = (x - g.x0) / g.cell - 0.5;
  double v = (g.y0 - y) / g.cell - 0.5;
  // Written so that NaN also lands on 0 and a 1-wide grid never reads past its edge.
  if (u > g.w - 1.001) u = g.w - 1.001;
  if (v > g.h - 1.001) v = g.h - 1.001;
  if (!(u > 0)) u = 0;
  if (!(v > 0)) v = 0;
  const int32_t i = static_cast<int32_t>(v);
  const int32_t j = static_cast<int32_t>(u);
  const double fu = u - j;
  const double fv = v - i;
  const int32_t j1 = std::min(j + 1, g.w - 1);
  const int32_t i1 = std::min(i + 1, g.h - 1);
  const double top = g.at(i, j) * (1 - fu) + g.at(i, j1) * fu;
  const double bottom = g.at(i1, j) * (1 - fu) + g.at(i1, j1) * fu;
  return static_cast<float>(top * (1 - fv) + bottom * fv);
}

// Value of the cell holding (x, y), clamped to the nearest edge cell outside the grid.
inline float nearestCell(const Grid& g, double x, double y) {
  // Clamped in double first so that far-away points cannot overflow the integer cast.
  double cu = (x - g.x0) / g.cell;
  double cv = (g.y0 - y) / g.cell;
  if (cu > g.w - 1.0) cu = g.w - 1.0;
  if (cv > g.h - 1.0) cv = g.h - 1.0;
  if (!(cu > 0)) cu = 0;
  if (!(cv > 0)) cv = 0;
  const int32_t c = static_cast<int32_t>(cu);
  const int32_t r = static_cast<int32_t>(cv);
  return g.at(r, c);
}

}  // namespace skylay
