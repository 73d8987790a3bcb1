/*
 * Works out the ground area that an orthophoto of the exported model covers. The heights of
 * well-observed points give a ground level, and rays through the image borders are cut with that
 * level to find what the photos see. The hull of the camera centres is then grown by a share of
 * the photo footprint, and its bounds are limited to the seen region. With too few distinct
 * centres for a hull, the growth is handed on as a margin instead.
 */
#include "sample/ortho_grid.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/median.h"

namespace skylay::sample {

namespace {

using Point = std::pair<double, double>;

// Positive when p lies left of the line from a to b, zero when the three are collinear: a = (0,0),
// b = (1,0), p = (0,1) gives 1.
double crossOf(const Point& a, const Point& b, const Point& p) {
  return (b.first - a.first) * (p.second - a.second) - (b.second - a.second) * (p.first - a.first);
}

// Andrew's monotone chain, collinear points dropped, counter-clockwise.
std::vector<Point> hull(std::vector<Point> pts) {
  // The chain needs the points ordered by x, then y, and unique removes duplicates just from
  // sorted input.
  std::sort(pts.begin(), pts.end());
  pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
  // One or two distinct points enclose nothing and are returned as they are. Collinear input also
  // ends up as its two end points.
  if (pts.size() <= 2) return pts;
  std::vector<Point> h;
  for (const Point& p : pts) {
    while (h.size() >= 2 && crossOf(h[h.size() - 2], h.back(), p) <= 0) h.pop_back();
    h.push_back(p);
  }
  // Keeps the second pass from popping the finished lower chain. That pass starts at the last but
  // one point, because the last already ends the lower chain.
  size_t lower = h.size() + 1;
  for (size_t i = pts.size() - 1; i-- > 0;) {
    while (h.size() >= lower && crossOf(h[h.size() - 2], h.back(), pts[i]) <= 0) h.pop_back();
    h.push_back(pts[i]);
  }
  // The second pass ends on the starting point, which is already first in h.
  h.pop_back();
  return h;
}

}  // namespace

OrthoArea orthoAreaOf(const CameraModel& camera, const std::vector<ColmapModel>& models) {
  OrthoArea area;
  std::vector<float> heights;
  std::vector<const Pose*> poses;
  for (const ColmapModel& m : models) {
    // Keeps points with an error of at most 2 that are seen in three or more photos, so weak
    // points do not affect the ground height.
    for (const ColmapPoint& p : m.points)
      if (p.error <= 2 && p.track.size() > 2) heights.push_back(static_cast<float>(p.X.z));
    for (const ColmapImage& img : m.images) poses.push_back(&img.pose);
  }
  if (heights.empty()) throw std::runtime_error("the exported model has no usable 3D points");
  if (poses.empty()) throw std::runtime_error("the exported model has no photos");
  area.groundZ = upperMedian(heights);

  double uMinX = 1e18, uMinY = 1e18, uMaxX = -1e18, uMaxY = -1e18;
  std::vector<double> gsds, sides;
  std::vector<Point> centres;
  for (const Pose* pose : poses) {
    const Vec3& C = pose->C;
    double dz = area.groundZ - C.z;
    // Nine samples on each of the four image borders, because the widest ground extent of a tilted
    // photo need not be at a corner.
    for (int edge = 0; edge < 4; ++edge) {
      for (int k = 0; k <= 8; ++k) {
        double t = k * 0.125, u, v;
        switch (edge) {
          case 0: u = t * camera.width; v = 0; break;
          case 1: u = t * camera.width; v = camera.height; break;
          case 2: u = 0; v = t * camera.height; break;
          default: u = camera.width; v = t * camera.height; break;
        }
        Vec3 d = mulT(pose->R, Vec3{(u - camera.cx) / camera.fx, (v - camera.cy) / camera.fy, 1});
        // Rays that are level or point upwards never meet the ground below. For the others dz /
        // d.z scales the ray: 80 m above ground with d.z = -0.8 gives 100.
        if (d.z < -1e-6) {
          double gx = C.x + d.x * dz / d.z, gy = C.y + d.y * dz / d.z;
          uMinX = std::min(uMinX, gx);
          uMinY = std::min(uMinY, gy);
          uMaxX = std::max(uMaxX, gx);
          uMaxY = std::max(uMaxY, gy);
        }
      }
    }
    // Height over focal length in pixels: 80 m and 1200 px give about 0.067 m per pixel.
    gsds.push_back((C.z - area.groundZ) / camera.fx);
    sides.push_back((C.z - area.groundZ) * std::min(camera.width, camera.height) / camera.fx);
    centres.push_back({C.x, C.y});
  }
  area.nativeGsd = upperMedian(gsds);
  double d = 0.45 * upperMedian(sides);

  std::vector<Point> h = hull(centres);
  if (h.size() >= 3) {
    const size_t n = h.size();
    for (size_t i = 0; i < n; ++i) {
      const Point& a = h[(i + n - 1) % n];
      const Point& p = h[i];
      const Point& b = h[(i + 1) % n];
      // Unit normal on the right of the edge, which is outward for a counter-clockwise hull: the
      // direction (1,0) gives (0,-1). Hull neighbours are distinct, so l is not zero.
      auto normal = [](const Point& from, const Point& to) {
        double dx = to.first - from.first, dy = to.second - from.second, l = std::hypot(dx, dy);
        return Point{dy / l, -dx / l};
      };
      Point nIn = normal(a, p), nOut = normal(p, b);
      Point s{nIn.first + nOut.first, nIn.second + nOut.second};
      // c is the cosine of half the turning angle, and moving the corner by d / c shifts both
      // edges by d. At a square corner c is 0.707 and the corner moves 1.41 d.
      double g = std::hypot(s.first, s.second), c = g / 2;
      if (c > 1.0 / 3) {
        area.polygon.push_back({p.first + s.first / g * (d / c), p.second + s.second / g * (d / c)});
      } else {
        // At a sharp corner the tip would lie 3 d away or more, so it is cut off with one point
        // per edge.
        area.polygon.push_back({p.first + nIn.first * d, p.second + nIn.second * d});
        area.polygon.push_back({p.first + nOut.first * d, p.second + nOut.second * d});
      }
    }
    area.margin = 0;
  } else {
    // The polygon is just one or two bare points here, so it must be used together with margin.
    area.polygon = h;
    area.margin = d;
  }
  double bMinX = 1e18, bMinY = 1e18, bMaxX = -1e18, bMaxY = -1e18;
  for (const Point& p : area.polygon) {
    bMinX = std::min(bMinX, p.first);
    bMinY = std::min(bMinY, p.second);
    bMaxX = std::max(bMaxX, p.first);
    bMaxY = std::max(bMaxY, p.second);
  }
  area.minX = std::max(bMinX - area.margin, uMinX);
  area.minY = std::max(bMinY - area.margin, uMinY);
  area.maxX = std::min(bMaxX + area.margin, uMaxX);
  area.maxY = std::min(bMaxY + area.margin, uMaxY);
  // Written as a negation so that NaN bounds fail too. If no ray met the ground, the untouched
  // start values also end here.
  if (!(area.maxX > area.minX && area.maxY > area.minY)) throw std::runtime_error("the exported model covers no area");
  return area;
}

}  // namespace skylay::sample
