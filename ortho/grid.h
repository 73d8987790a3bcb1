#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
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

// Column (or row) of the first of the two cells that a bilinear sample at cell
// coordinate u reads, and the second one; clamped so that both stay inside 0 ... n - 1.
inline void bilinearCells(double& u, int32_t n, int32_t& first, int32_t& second) {
  // Written so that NaN also lands on 0 and a 1-wide grid never reads past its edge.
  if (u > n - 1.001) u = n - 1.001;
  if (!(u > 0)) u = 0;
  first = static_cast<int32_t>(u);
  second = std::min(first + 1, n - 1);
}

// The two cells and the weight of the second along one axis of a bilinear sample.
struct BilinearAxis {
  int32_t first = 0;
  int32_t second = 0;
  double frac = 0;
};

// The axis at cell coordinate u (cell centres at 0.5, 1.5, ... less 0.5) of n cells.
inline BilinearAxis bilinearAxis(double u, int32_t n) {
  BilinearAxis a;
  bilinearCells(u, n, a.first, a.second);
  a.frac = u - a.first;
  return a;
}

inline BilinearAxis bilinearAxisX(const Grid& g, double x) {
  return bilinearAxis((x - g.x0) / g.cell - 0.5, g.w);
}

inline BilinearAxis bilinearAxisY(const Grid& g, double y) {
  return bilinearAxis((g.y0 - y) / g.cell - 0.5, g.h);
}

// The bilinear sample from its two axes; lets a caller reuse the axes of a row or column.
inline float sampleBilinear(const Grid& g, const BilinearAxis& col, const BilinearAxis& row) {
  const double fu = col.frac, fv = row.frac;
  const double top = g.at(row.first, col.first) * (1 - fu) + g.at(row.first, col.second) * fu;
  const double bottom = g.at(row.second, col.first) * (1 - fu) + g.at(row.second, col.second) * fu;
  return static_cast<float>(top * (1 - fv) + bottom * fv);
}

// Bilinear sample between cell centres, clamped so that both neighbours stay inside
// (needs w >= 2 and h >= 2 to interpolate; a 1-wide grid reads its single column).
inline float sampleBilinear(const Grid& g, double x, double y) {
  return sampleBilinear(g, bilinearAxisX(g, x), bilinearAxisY(g, y));
}

// Smallest and largest cell value that sampleBilinear reads for any point of the
// rectangle [xa, xb] x [ya, yb]: every such sample lies between them (up to rounding).
inline void bilinearRange(const Grid& g, double xa, double xb, double ya, double yb, float& lo,
                          float& hi) {
  double ua = (xa - g.x0) / g.cell - 0.5, ub = (xb - g.x0) / g.cell - 0.5;
  double va = (g.y0 - yb) / g.cell - 0.5, vb = (g.y0 - ya) / g.cell - 0.5;
  int32_t j0, j1, i0, i1, unused;
  bilinearCells(ua, g.w, j0, unused);
  bilinearCells(ub, g.w, unused, j1);
  bilinearCells(va, g.h, i0, unused);
  bilinearCells(vb, g.h, unused, i1);
  lo = std::numeric_limits<float>::infinity();
  hi = -lo;
  for (int32_t i = i0; i <= i1; ++i)
    for (int32_t j = j0; j <= j1; ++j) {
      const float value = g.at(i, j);
      if (std::isnan(value)) {
        lo = hi = value;  // no bound at all
        return;
      }
      lo = std::min(lo, value);
      hi = std::max(hi, value);
    }
}

// Column and row of the cell holding (x, y), clamped to the nearest edge cell outside
// the grid.
inline int32_t nearestColumn(const Grid& g, double x) {
  // Clamped in double first so that far-away points cannot overflow the integer cast.
  double cu = (x - g.x0) / g.cell;
  if (cu > g.w - 1.0) cu = g.w - 1.0;
  if (!(cu > 0)) cu = 0;
  return static_cast<int32_t>(cu);
}

inline int32_t nearestRow(const Grid& g, double y) {
  double cv = (g.y0 - y) / g.cell;
  if (cv > g.h - 1.0) cv = g.h - 1.0;
  if (!(cv > 0)) cv = 0;
  return static_cast<int32_t>(cv);
}

// Value of the cell holding (x, y), clamped to the nearest edge cell outside the grid.
inline float nearestCell(const Grid& g, double x, double y) {
  return g.at(nearestRow(g, y), nearestColumn(g, x));
}

}  // namespace skylay
