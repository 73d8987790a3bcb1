/*
 * Works out which ground the orthophoto covers, from camera poses and sparse 3D points. One flat
 * ground height feeds both computeFootprints, which boxes what the photos see, and
 * coveragePolygon, which outlines the surroundings of the camera centres. areaBounds intersects
 * the two, and coverageGrid samples the distance to the polygon over that rectangle. The grid
 * values leave out the coverage margin, so the margin has to accompany the grid to the
 * insideCoverage test.
 */
#include "ortho/ground_area.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/median.h"

namespace skylay {

namespace {

// Positive when p lies left of the line from a to b, zero when the three are collinear.
double cross(const Vec2& a, const Vec2& b, const Vec2& p) {
  return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
}

// Andrew's monotone chain on sorted, distinct points; collinear points are dropped and the
// result is counter-clockwise without a repeated closing point.
std::vector<Vec2> convexHull(const std::vector<Vec2>& pts) {
  const size_t n = pts.size();
  std::vector<Vec2> hull(2 * n);
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    while (k >= 2 && cross(hull[k - 2], hull[k - 1], pts[i]) <= 0) --k;
    hull[k++] = pts[i];
  }
  // Walks back from the second-last point for the upper chain. The bound k + 1 keeps it from
  // popping the end of the lower chain. The start n - 1 would wrap for an empty input, so at least
  // one point is required.
  for (size_t i = n - 1, lower = k + 1; i-- > 0;) {
    while (k >= lower && cross(hull[k - 2], hull[k - 1], pts[i]) <= 0) --k;
    hull[k++] = pts[i];
  }
  // The last push repeated pts[0]. Collinear input leaves just its two end points here.
  hull.resize(k - 1);
  return hull;
}

// Unit normal on the right of the edge, which is outward for a counter-clockwise hull. The points
// must differ, or the division yields NaN.
Vec2 rightNormal(const Vec2& from, const Vec2& to) {
  const double dx = to.x - from.x, dy = to.y - from.y;
  const double len = std::hypot(dx, dy);
  return {dy / len, -dx / len};
}

// Mitre where the turn is mild, a bevel of two vertices at sharp corners (about 38.94
// degrees or less), so no vertex lies farther than 3d from the hull.
std::vector<Vec2> bufferHull(const std::vector<Vec2>& hull, double d) {
  std::vector<Vec2> out;
  const size_t n = hull.size();
  for (size_t i = 0; i < n; ++i) {
    const Vec2& a = hull[(i + n - 1) % n];
    const Vec2& p = hull[i];
    const Vec2& b = hull[(i + 1) % n];
    const Vec2 nIn = rightNormal(a, p), nOut = rightNormal(p, b);
    const Vec2 s{nIn.x + nOut.x, nIn.y + nOut.y};
    const double g = std::hypot(s.x, s.y);
    // Two unit normals add up to length 2 cos(half the turn), so c is that cosine and d / c the
    // mitre length. At a square's corner with normals (0, -1) and (1, 0), c is 0.707 and the
    // vertex moves by (d, -d).
    const double c = g / 2;
    if (c > 1.0 / 3.0) {
      out.push_back({p.x + s.x / g * (d / c), p.y + s.y / g * (d / c)});
    } else {
      // No division by g here: it approaches zero when the hull nearly doubles back.
      out.push_back({p.x + nIn.x * d, p.y + nIn.y * d});
      out.push_back({p.x + nOut.x * d, p.y + nOut.y * d});
    }
  }
  return out;
}

// The polygon's closed edges, prepared once for the per-cell distance loop.
struct Edges {
  std::vector<double> ax, ay, ex, ey, invLen2;

  explicit Edges(const std::vector<Vec2>& poly) {
    const size_t n = poly.size();
    for (size_t i = 0; i < n; ++i) {
      const Vec2& a = poly[i];
      const Vec2& b = poly[(i + 1) % n];
      const double dx = b.x - a.x, dy = b.y - a.y, len2 = dx * dx + dy * dy;
      ax.push_back(a.x);
      ay.push_back(a.y);
      ex.push_back(dx);
      ey.push_back(dy);
      invLen2.push_back(len2 > 0 ? 1 / len2 : 0);  // t = 0 for a zero-length edge
    }
  }

  // Distance to the nearest edge, negative when q is on the left of (or on) every edge of
  // a polygon of three or more vertices.
  float signedDistance(double qx, double qy) const {
    const size_t n = ax.size();
    if (n == 0) return 1e18f;
    double best = std::numeric_limits<double>::infinity();
    // One or two vertices enclose nothing, so their distance stays positive and the coverage
    // margin decides instead.
    bool inside = n >= 3;
    for (size_t i = 0; i < n; ++i) {
      const double px = qx - ax[i], py = qy - ay[i];
      // Position of the closest point along the edge, clamped so that it never leaves the segment.
      const double t = std::clamp((px * ex[i] + py * ey[i]) * invLen2[i], 0.0, 1.0);
      const double dx = px - t * ex[i], dy = py - t * ey[i];
      best = std::min(best, dx * dx + dy * dy);
      // Being left of every edge means inside only for a convex, counter-clockwise polygon, which
      // bufferHull supplies.
      inside &= ex[i] * py - ey[i] * px >= 0;
    }
    const double dist = std::sqrt(best);
    return static_cast<float>(inside ? -dist : dist);
  }
};

}  // namespace

double groundHeight(const Model& model, double groundZ) {
  std::vector<float> heights;
  for (const Point3& p : model.points)
    if (p.error <= 2 && p.trackLength > 2) heights.push_back(static_cast<float>(p.z));
  if (heights.empty()) {
    if (std::isnan(groundZ)) throw std::runtime_error("no 3D points: pass --ground-z");
    return groundZ;
  }
  return upperMedian(heights);
}

FootprintSet computeFootprints(const Model& model, double ground) {
  FootprintSet set;
  set.footprints.reserve(model.images.size());
  std::vector<double> gsds;
  gsds.reserve(model.images.size());
  for (const Image& img : model.images) {
    const Camera& cam = model.cameras.at(img.cameraId);
    const double dz = ground - img.C.z;
    Footprint fp;
    auto cast = [&](double u, double v) {
      const double rx = (u - cam.cx) / cam.fx, ry = (v - cam.cy) / cam.fy;
      const auto& R = img.R;
      // d = R^T (rx, ry, 1)
      const double dx = R[0][0] * rx + R[1][0] * ry + R[2][0];
      const double dy = R[0][1] * rx + R[1][1] * ry + R[2][1];
      const double dzr = R[0][2] * rx + R[1][2] * ry + R[2][2];
      // Rays that are level, rising or NaN never reach the ground plane; this also keeps the
      // division below away from zero.
      if (!(dzr < -1e-6)) return;
      // From 100 m above the ground, dz is -100; a ray with dzr = -0.5 is stretched 200 times.
      const double gx = img.C.x + dx * dz / dzr, gy = img.C.y + dy * dz / dzr;
      fp.minX = std::min(fp.minX, gx);
      fp.minY = std::min(fp.minY, gy);
      fp.maxX = std::max(fp.maxX, gx);
      fp.maxY = std::max(fp.maxY, gy);
    };
    for (int s = 0; s <= 8; ++s) {
      const double t = s * 0.125;
      cast(t * cam.width, 0);
      cast(t * cam.width, cam.height);
      cast(0, t * cam.height);
      cast(cam.width, t * cam.height);
    }
    // Stored even when no ray hit the ground, so that indices keep matching model.images. Such an
    // empty box leaves the union unchanged.
    set.footprints.push_back(fp);
    set.all.minX = std::min(set.all.minX, fp.minX);
    set.all.minY = std::min(set.all.minY, fp.minY);
    set.all.maxX = std::max(set.all.maxX, fp.maxX);
    set.all.maxY = std::max(set.all.maxY, fp.maxY);
    gsds.push_back((img.C.z - ground) / cam.fx);
  }
  set.nativeGsd = upperMedian(gsds);
  return set;
}

Coverage coveragePolygon(const Model& model, double ground) {
  std::vector<double> sides;
  std::vector<Vec2> centres;
  for (const Image& img : model.images) {
    const Camera& cam = model.cameras.at(img.cameraId);
    // Ground length of the short side looking straight down: 100 m up, 3000 pixels and fx 4000
    // give 75 m, hence a buffer of 33.75 m if that is the median.
    sides.push_back((img.C.z - ground) * std::min(cam.width, cam.height) / cam.fx);
    // A degenerate pose must not poison the ordering the hull relies on.
    if (std::isfinite(img.C.x) && std::isfinite(img.C.y)) centres.push_back({img.C.x, img.C.y});
  }
  const double d = 0.45 * upperMedian(sides);
  // Both the hull and std::unique depend on this order; unique only removes neighbours.
  std::sort(centres.begin(), centres.end(),
            [](const Vec2& a, const Vec2& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  centres.erase(std::unique(centres.begin(), centres.end(),
                            [](const Vec2& a, const Vec2& b) { return a.x == b.x && a.y == b.y; }),
                centres.end());
  Coverage cov;
  std::vector<Vec2> hull = centres.size() > 2 ? convexHull(centres) : centres;
  // Tested on the hull, not the centres, because a single straight flight line collapses to two
  // points and then needs the margin.
  if (hull.size() >= 3) {
    cov.polygon = bufferHull(hull, d);
    cov.margin = 0;
  } else {
    cov.polygon = std::move(hull);
    cov.margin = d;
  }
  return cov;
}

AreaBounds areaBounds(const Coverage& cov, const Footprint& all, const std::array<double, 4>& extent) {
  // An empty polygon leaves this box inverted, so the resulting area is empty too.
  double bx0 = 1e18, by0 = 1e18, bx1 = -1e18, by1 = -1e18;
  for (const Vec2& p : cov.polygon) {
    bx0 = std::min(bx0, p.x);
    by0 = std::min(by0, p.y);
    bx1 = std::max(bx1, p.x);
    by1 = std::max(by1, p.y);
  }
  AreaBounds a;
  a.minX = std::max(bx0 - cov.margin, all.minX);
  a.minY = std::max(by0 - cov.margin, all.minY);
  a.maxX = std::min(bx1 + cov.margin, all.maxX);
  a.maxY = std::min(by1 + cov.margin, all.maxY);
  // The extent is ordered minX, minY, maxX, maxY and can only shrink the area.
  if (!std::isnan(extent[0])) {
    a.minX = std::max(a.minX, extent[0]);
    a.minY = std::max(a.minY, extent[1]);
    a.maxX = std::min(a.maxX, extent[2]);
    a.maxY = std::min(a.maxY, extent[3]);
  }
  return a;
}

Grid coverageGrid(const AreaBounds& area, const Coverage& cov) {
  // Two cells per metre plus one: 10.2 m gives 21 + 1 = 22. The extra cell lets bilinear samples
  // interpolate up to the far edge.
  const double sx = std::ceil(2 * (area.maxX - area.minX)) + 1;
  const double sy = std::ceil(2 * (area.maxY - area.minY)) + 1;
  // Written as a negation so that NaN bounds are rejected too, and checked in double before the
  // casts to int32_t could overflow.
  if (!(area.maxX > area.minX && area.maxY > area.minY) ||
      std::max(sx, sy) > std::numeric_limits<int32_t>::max())
    throw std::runtime_error("coverage grid: the area is empty or too large");
  Grid g;
  g.x0 = area.minX;
  g.y0 = area.maxY;
  g.cell = 0.5;
  g.w = static_cast<int32_t>(sx);
  g.h = static_cast<int32_t>(sy);
  g.data.resize(static_cast<size_t>(g.w) * g.h);
  const Edges edges(cov.polygon);
#pragma omp parallel for schedule(static)
  for (int32_t j = 0; j < g.h; ++j) {
    // Cell centre, counted down from the north edge; the step has to equal g.cell. Each row writes
    // only its own cells, so the threads need no lock.
    const double qy = area.maxY - (j + 0.5) * 0.5;
    float* row = g.data.data() + static_cast<size_t>(j) * g.w;
    for (int32_t i = 0; i < g.w; ++i) row[i] = edges.signedDistance(area.minX + (i + 0.5) * 0.5, qy);
  }
  return g;
}

}  // namespace skylay
