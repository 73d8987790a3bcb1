#include "ortho/surface_model.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>

#include "core/format.h"
#include "geo/geotiff_writer.h"
#include "core/median.h"
#include "core/parallel.h"

namespace skylay {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kFloor = -1e30f;

// The 3x3 window of every cell with indices clamped into the grid, one parallel pass that
// reads `in` and writes `out`.
template <class F>
void windowPass(const std::vector<float>& in, std::vector<float>& out, int32_t w, int32_t h, F f) {
#pragma omp parallel for schedule(static)
  for (int32_t r = 0; r < h; ++r) {
    const float* up = in.data() + static_cast<size_t>(std::max(r - 1, 0)) * w;
    const float* mid = in.data() + static_cast<size_t>(r) * w;
    const float* dn = in.data() + static_cast<size_t>(std::min(r + 1, h - 1)) * w;
    float* o = out.data() + static_cast<size_t>(r) * w;
    for (int32_t c = 0; c < w; ++c) {
      const int32_t l = std::max(c - 1, 0), rt = std::min(c + 1, w - 1);
      float win[9] = {up[l], up[c], up[rt], mid[l], mid[c], mid[rt], dn[l], dn[c], dn[rt]};
      o[c] = f(win, mid[c]);
    }
  }
}

inline void sort2(float& a, float& b) {
  const float lo = std::min(a, b), hi = std::max(a, b);
  a = lo;
  b = hi;
}

// Fifth smallest of nine by a fixed exchange network (no NaN here: holes are filled).
float median9(float* p) {
  sort2(p[1], p[2]); sort2(p[4], p[5]); sort2(p[7], p[8]);
  sort2(p[0], p[1]); sort2(p[3], p[4]); sort2(p[6], p[7]);
  sort2(p[1], p[2]); sort2(p[4], p[5]); sort2(p[7], p[8]);
  sort2(p[0], p[3]); sort2(p[5], p[8]); sort2(p[4], p[7]);
  sort2(p[3], p[6]); sort2(p[1], p[4]); sort2(p[2], p[5]);
  sort2(p[4], p[7]); sort2(p[4], p[2]); sort2(p[6], p[4]);
  sort2(p[4], p[2]);
  return p[4];
}

float tolerantMean(const float* win, float c) {
  double sum = 0;
  int n = 0;
  for (int k = 0; k < 9; ++k)
    if (std::fabs(win[k] - c) < 0.4f) {
      sum += win[k];
      ++n;
    }
  return static_cast<float>(sum / n);
}

float raiseEdge(const float* win, float c) {
  float m = win[0];
  for (int k = 1; k < 9; ++k) m = std::max(m, win[k]);
  return m - c > 1.0f ? m : c;
}

// Sliding maximum over [k - r, k + r] clipped to the line, in O(1) per element (van Herk /
// Gil-Werman): block-wise prefix and suffix maxima over the line padded with the floor.
// Works on `lanes` neighbouring lines at once, so a block of columns is walked row by row.
class LineMax {
 public:
  // All buffers are sized here, for lines of n elements, so that run() cannot fail.
  LineMax(int32_t r, int32_t lanes, int32_t n)
      : r_(r),
        n_(n),
        k_(2 * static_cast<size_t>(r) + 1),
        lanes_(lanes),
        pad_((static_cast<size_t>(n) + 2 * r) * lanes),
        pre_(pad_.size()),
        suf_(pad_.size()) {}

  // Line j (< lanes) of the block starts at in + j and steps by `step`, likewise out.
  void run(const float* in, float* out, size_t step, int32_t lanes) noexcept {
    const int32_t n = n_;
    const size_t len = static_cast<size_t>(n) + 2 * r_, L = lanes_;
    std::fill(pad_.begin(), pad_.end(), kFloor);
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j = 0; j < lanes; ++j) {
        const float v = in[i * step + j];
        pad_[(r_ + i) * L + j] = v > kFloor ? v : kFloor;  // NaN and anything below the floor never win
      }
    for (size_t i = 0; i < len; ++i) {
      float* p = &pre_[i * L];
      const float* a = &pad_[i * L];
      if (i % k_ == 0)
        std::copy(a, a + L, p);
      else
        for (size_t j = 0; j < L; ++j) p[j] = std::max(p[j - L], a[j]);
    }
    for (size_t i = len; i-- > 0;) {
      float* q = &suf_[i * L];
      const float* a = &pad_[i * L];
      if (i % k_ == k_ - 1 || i == len - 1)
        std::copy(a, a + L, q);
      else
        for (size_t j = 0; j < L; ++j) q[j] = std::max(q[j + L], a[j]);
    }
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j = 0; j < lanes; ++j)
        out[i * step + j] = std::max(suf_[i * L + j], pre_[(i + 2 * r_) * L + j]);
  }

 private:
  int32_t r_;
  int32_t n_;
  size_t k_;
  size_t lanes_;
  std::vector<float> pad_, pre_, suf_;
};

}  // namespace

void fillHoles(std::vector<float>& values, int32_t w, int32_t h) {
  if (w <= 1 && h <= 1) return;
  if (std::none_of(values.begin(), values.end(), [](float v) { return std::isnan(v); })) return;
  const int32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<float> coarse(static_cast<size_t>(cw) * ch, kNaN);
  for (int32_t i = 0; i < ch; ++i)
    for (int32_t j = 0; j < cw; ++j) {
      double sum = 0;
      int n = 0;
      for (int32_t r = 2 * i; r < std::min(2 * i + 2, h); ++r)
        for (int32_t c = 2 * j; c < std::min(2 * j + 2, w); ++c) {
          const float v = values[static_cast<size_t>(r) * w + c];
          if (!std::isnan(v)) {
            sum += v;
            ++n;
          }
        }
      if (n) coarse[static_cast<size_t>(i) * cw + j] = static_cast<float>(sum / n);
    }
  fillHoles(coarse, cw, ch);
  for (int32_t r = 0; r < h; ++r)
    for (int32_t c = 0; c < w; ++c) {
      float& v = values[static_cast<size_t>(r) * w + c];
      if (std::isnan(v)) v = coarse[static_cast<size_t>(r / 2) * cw + c / 2];
    }
}

std::vector<float> medianPass(const std::vector<float>& values, int32_t w, int32_t h) {
  std::vector<float> out(values.size());
  windowPass(values, out, w, h, [](float* win, float) { return median9(win); });
  return out;
}

std::vector<float> tolerantMeanPass(const std::vector<float>& values, int32_t w, int32_t h) {
  std::vector<float> out(values.size());
  windowPass(values, out, w, h, [](float* win, float c) { return tolerantMean(win, c); });
  return out;
}

std::vector<float> raiseEdgesPass(const std::vector<float>& values, int32_t w, int32_t h) {
  std::vector<float> out(values.size());
  windowPass(values, out, w, h, [](float* win, float c) { return raiseEdge(win, c); });
  return out;
}

Grid buildDsm(const Model& model, const AreaBounds& area, double cell, double ground,
              DsmPhaseTimes* times) {
  DsmPhaseTimes local;
  DsmPhaseTimes& t = times ? *times : local;
  auto clock = std::chrono::steady_clock::now();
  auto lap = [&clock](double& into) {
    const auto now = std::chrono::steady_clock::now();
    into = std::chrono::duration<double>(now - clock).count();
    clock = now;
  };
  if (!(cell > 0)) throw std::runtime_error("the surface model cell size must be positive");
  const double sw = std::ceil((area.maxX - area.minX) / cell);
  const double sh = std::ceil((area.maxY - area.minY) / cell);
  if (!(sw >= 1 && sh >= 1) || std::max(sw, sh) > std::numeric_limits<int32_t>::max())
    throw std::runtime_error("surface model: the area is empty or too large");
  Grid g;
  g.x0 = area.minX;
  g.y0 = area.maxY;
  g.cell = cell;
  g.w = static_cast<int32_t>(sw);
  g.h = static_cast<int32_t>(sh);
  const int32_t w = g.w, h = g.h;
  const size_t n = static_cast<size_t>(w) * h;
  g.data.assign(n, kNaN);
  if (model.points.empty()) {
    std::fill(g.data.begin(), g.data.end(), static_cast<float>(ground));
    return g;
  }

  // Binning as a counting sort: one array of heights ordered by cell, with per-cell
  // offsets, instead of one list per cell.
  auto cellOf = [&](const Point3& p) -> int64_t {
    if (!(p.error <= 2) || p.trackLength < 3 || !std::isfinite(p.z)) return -1;
    const double cu = (p.x - g.x0) / cell, rv = (g.y0 - p.y) / cell;
    // Truncation toward zero: up to one cell west or north still lands in column/row 0.
    if (!(cu > -1 && cu < w && rv > -1 && rv < h)) return -1;
    return static_cast<int64_t>(static_cast<int32_t>(rv)) * w + static_cast<int32_t>(cu);
  };
  std::vector<uint32_t> start(n + 1, 0);
  for (const Point3& p : model.points)
    if (const int64_t c = cellOf(p); c >= 0) ++start[c];
  for (size_t i = 1; i <= n; ++i) start[i] += start[i - 1];
  std::vector<float> heights(start[n]);
  for (const Point3& p : model.points)
    if (const int64_t c = cellOf(p); c >= 0) heights[--start[c]] = static_cast<float>(p.z);
  // start[c] .. start[c + 1] now holds the heights of cell c.
  lap(t.binning);

  std::atomic<int64_t> fromPoints{0};
  parallelFor(
      h, {.chunk = 16}, [] { return std::vector<float>(); },
      [&](std::vector<float>& scratch, int64_t row) {
        const int32_t r = static_cast<int32_t>(row);
        int64_t rowCount = 0;
        const int32_t r0 = std::max(r - 1, 0), r1 = std::min(r + 1, h - 1);
        for (int32_t c = 0; c < w; ++c) {
          const int32_t c0 = std::max(c - 1, 0), c1 = std::min(c + 1, w - 1);
          scratch.clear();
          for (int32_t rr = r0; rr <= r1; ++rr) {
            const size_t base = static_cast<size_t>(rr) * w;
            scratch.insert(scratch.end(), heights.begin() + start[base + c0],
                           heights.begin() + start[base + c1 + 1]);
          }
          if (scratch.size() >= 2) {
            g.data[static_cast<size_t>(r) * w + c] = upperMedian(std::span<float>(scratch));
            ++rowCount;
          }
        }
        fromPoints.fetch_add(rowCount, std::memory_order_relaxed);
      });
  heights = {};
  start = {};
  lap(t.medians);
  std::cout << "DSM " << w << "x" << h << " cells, "
            << formatG(static_cast<double>(fromPoints.load()) * 100 / static_cast<double>(n))
            << "% from points\n";
  if (fromPoints.load() == 0) {
    // No usable point anywhere: nothing to fill the holes from, so the site is flat.
    std::fill(g.data.begin(), g.data.end(), static_cast<float>(ground));
    return g;
  }

  fillHoles(g.data, w, h);
  lap(t.fillHoles);
  // Two buffers swapped between the passes.
  std::vector<float> next(n);
  windowPass(g.data, next, w, h, [](float* win, float) { return median9(win); });
  g.data.swap(next);
  for (int pass = 0; pass < 2; ++pass) {
    windowPass(g.data, next, w, h, [](float* win, float c) { return tolerantMean(win, c); });
    g.data.swap(next);
  }
  lap(t.smoothing);
  windowPass(g.data, next, w, h, [](float* win, float c) { return raiseEdge(win, c); });
  g.data.swap(next);
  lap(t.edges);
  return g;
}

Grid maxFilter(const Grid& grid, double radius) {
  const int32_t w = grid.w, h = grid.h;
  // Beyond the grid's size a wider window changes nothing.
  const double cells = std::min(std::ceil(radius / grid.cell), static_cast<double>(std::max(w, h)));
  const int32_t r = std::max<int32_t>(1, static_cast<int32_t>(cells));
  Grid out = grid;
  std::vector<float> tmp(grid.data.size());
  ExceptionCarrier carrier;
#pragma omp parallel
  {
    std::optional<LineMax> line;
    carrier.run([&] { line.emplace(r, 1, w); });
#pragma omp for schedule(static)
    for (int32_t row = 0; row < h; ++row) {
      if (!line) continue;
      const size_t base = static_cast<size_t>(row) * w;
      line->run(grid.data.data() + base, tmp.data() + base, 1, 1);
    }
  }
  carrier.rethrow();
  // Columns in strips of 64 neighbouring ones, walked row by row, so that each cache line
  // read serves 16 columns; each thread takes one contiguous block of strips.
  constexpr int32_t kStrip = 64;
  const int32_t strips = (w + kStrip - 1) / kStrip;
#pragma omp parallel
  {
    std::optional<LineMax> line;
    carrier.run([&] { line.emplace(r, std::min(kStrip, w), h); });
#pragma omp for schedule(static)
    for (int32_t s = 0; s < strips; ++s) {
      if (!line) continue;
      const int32_t c0 = s * kStrip;
      line->run(tmp.data() + c0, out.data.data() + c0, static_cast<size_t>(w), std::min(kStrip, w - c0));
    }
  }
  carrier.rethrow();
  return out;
}

void writeDsm(const std::string& path, const Grid& dsm, const Grid& coverage, double coverageMargin,
              const Georef& georef, int deflateLevel) {
  constexpr int32_t kTile = 256;
  constexpr float kNodata = -9999;
  GeoTiffWriter writer(path, dsm.w, dsm.h, GeoTiffWriter::Float32, kTile, georef, dsm.x0, dsm.y0,
                       dsm.cell, kNodata, 0, deflateLevel);
  const int32_t tilesX = (dsm.w + kTile - 1) / kTile, tilesY = (dsm.h + kTile - 1) / kTile;
  // Tiles on all cores: the coverage test per cell and the compression would otherwise
  // hold every other core idle before the colour balance. The writer lays the file out
  // in row-major order whatever order its tiles come in.
  parallelFor(
      static_cast<int64_t>(tilesX) * tilesY, {.chunk = 1}, [] { return std::vector<float>(kTile * kTile); },
      [&](std::vector<float>& tile, int64_t k) {
      const int32_t ty = static_cast<int32_t>(k / tilesX), tx = static_cast<int32_t>(k % tilesX);
      std::fill(tile.begin(), tile.end(), kNodata);
      const int32_t r1 = std::min(kTile, dsm.h - ty * kTile), c1 = std::min(kTile, dsm.w - tx * kTile);
      for (int32_t r = 0; r < r1; ++r) {
        const int32_t row = ty * kTile + r;
        const double y = dsm.y0 - (row + 0.5) * dsm.cell;
        for (int32_t c = 0; c < c1; ++c) {
          const int32_t col = tx * kTile + c;
          const double x = dsm.x0 + (col + 0.5) * dsm.cell;
          if (insideCoverage(coverage, coverageMargin, x, y))
            tile[static_cast<size_t>(r) * kTile + c] = dsm.at(row, col);
        }
      }
      writer.writeTile(tx, ty, tile.data());
      });
  writer.close();
}

}  // namespace skylay
