#include "ortho/output_estimate.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "core/disk_space.h"

namespace skylay {

namespace {

// Deflate-compressed RGBA with its overviews, per covered pixel: measured on survey
// orthophotos between about 2.0 (finer than native) and 2.8 bytes (native).
constexpr double kBytesPerCoveredPixel = 2.4;
// The faster levels below 6 write larger files: the size against level 6 measured on
// sample-survey orthophotos, the worst case seen (real ones grew by 1 to 2 %). Higher
// levels are not counted as smaller, so the disk check stays on the safe side.
constexpr double kLevelGrowth[] = {1.15, 1.09, 1.06, 1.05, 1.03};
// Overview levels add a third; while the pyramid is rebuilt the full-resolution copy and
// the new file stand side by side.
constexpr double kPeakShare = 1.75;

// The polygon cut to the rectangle (Sutherland-Hodgman, one edge of the box at a time).
std::vector<Vec2> clipToBox(std::vector<Vec2> poly, const AreaBounds& box) {
  auto cut = [&](auto inside, auto cross) {
    std::vector<Vec2> out;
    for (size_t i = 0; i < poly.size(); ++i) {
      const Vec2 a = poly[(i + poly.size() - 1) % poly.size()], b = poly[i];
      if (inside(b)) {
        if (!inside(a)) out.push_back(cross(a, b));
        out.push_back(b);
      } else if (inside(a)) {
        out.push_back(cross(a, b));
      }
    }
    poly = std::move(out);
  };
  auto atX = [](double x) {
    return [x](Vec2 a, Vec2 b) { return Vec2{x, a.y + (b.y - a.y) * (x - a.x) / (b.x - a.x)}; };
  };
  auto atY = [](double y) {
    return [y](Vec2 a, Vec2 b) { return Vec2{a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y), y}; };
  };
  cut([&](Vec2 p) { return p.x >= box.minX; }, atX(box.minX));
  cut([&](Vec2 p) { return p.x <= box.maxX; }, atX(box.maxX));
  cut([&](Vec2 p) { return p.y >= box.minY; }, atY(box.minY));
  cut([&](Vec2 p) { return p.y <= box.maxY; }, atY(box.maxY));
  return poly;
}

double polygonArea(const std::vector<Vec2>& p) {
  double twice = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    const Vec2 a = p[i], b = p[(i + 1) % p.size()];
    twice += a.x * b.y - b.x * a.y;
  }
  return std::fabs(twice) / 2;
}

}  // namespace

OutputEstimate estimateOrthoOutput(const Coverage& coverage, const AreaBounds& area, int32_t W,
                                   int32_t H, int deflateLevel) {
  OutputEstimate e;
  const double box = (area.maxX - area.minX) * (area.maxY - area.minY);
  // One or two photo centres cover a buffered point or segment: count the whole box.
  if (coverage.polygon.size() >= 3 && box > 0)
    e.coveredShare = std::clamp(polygonArea(clipToBox(coverage.polygon, area)) / box, 0.0, 1.0);
  const double growth = deflateLevel >= 1 && deflateLevel < 6 ? kLevelGrowth[deflateLevel - 1] : 1.0;
  e.fileBytes = static_cast<double>(W) * H * e.coveredShare * kBytesPerCoveredPixel * growth;
  e.peakBytes = e.fileBytes * kPeakShare;
  return e;
}

void checkOrthoOutput(const std::string& orthoPath, double gsd, double nativeGsd, int32_t W,
                      int32_t H, const OutputEstimate& estimate) {
  if (gsd < 0.5 * nativeGsd)
    std::cout << "output " << gsd * 100 << " cm is finer than half the native GSD " << nativeGsd * 100
              << " cm: the orthophoto will be " << W << "x" << H << " px, about "
              << formatBytes(estimate.fileBytes) << "\n";
  const auto free = freeBytesFor(orthoPath);
  if (free && estimate.peakBytes > static_cast<double>(*free))
    throw std::runtime_error("not enough disk space for " + orthoPath + ": it needs about " +
                             formatBytes(estimate.peakBytes) + " while its overviews are built, " +
                             formatBytes(static_cast<double>(*free)) + " are free");
}

}  // namespace skylay
