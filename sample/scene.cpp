/*
 * Builds a landscape of terrain waves, fields, roads and objects from a seed, then answers where a
 * ray meets it and how bright that point is. The constructor works in order of dependency: waves,
 * noise and lighting, then roads, then objects, which need both terrain and roads. Roads and
 * objects each get a grid for lookups by position. Afterwards intersect() fills a SurfaceHit, and
 * radiance() turns it into colour through groundAlbedo() or objectAlbedo() and shade();
 * topRadiance() makes its own hit for a view from straight above.
 */
#include "sample/scene.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>

#include "sample/random.h"

namespace skylay::sample {

namespace {

constexpr double kPi = std::numbers::pi;
// Must stay a power of two: valueNoise() wraps its indices with a bit mask.
constexpr int kNoiseSize = 256;
constexpr int kOctaves = 10;
constexpr double kOctaveBase = 24.0;   // cell of the coarsest noise octave, metres
// Must stay above 1, because noise() stops at the first octave that is too fine and relies on the
// later ones being finer still.
constexpr double kOctaveRatio = 2.6;
constexpr double kFieldWidth = 55.0;   // nominal field column width

// floor() is a library call without SSE4.1; this is the same for the values used here.
inline double fastFloor(double v) {
  // The cast truncates towards zero, so a negative fraction lands one too high: -2.5 gives -2,
  // which the next line lowers to -3.
  auto i = static_cast<int64_t>(v);
  return static_cast<double>(v < static_cast<double>(i) ? i - 1 : i);
}

// sin and cos together, to about 1e-9, without the library call: the terrain needs
// several of them per ray.
inline void sinCos(double a, double& s, double& c) {
  constexpr double kTwoOverPi = 2 / kPi;
  // Half pi is split in two so that subtracting q quarter turns loses little precision; the short
  // high part multiplies exactly for moderate q.
  constexpr double kHalfPiHi = 1.5707963267341256, kHalfPiLo = 6.077100506506192e-11;
  double qf = a * kTwoOverPi;
  // Rounding to the nearest quarter turn leaves r within about a quarter of pi of zero, where the
  // short series below are accurate.
  auto q = static_cast<int64_t>(qf + (qf >= 0 ? 0.5 : -0.5));
  double r = (a - static_cast<double>(q) * kHalfPiHi) - static_cast<double>(q) * kHalfPiLo;
  double r2 = r * r;
  double sr = r * (1 + r2 * (-1.0 / 6 + r2 * (1.0 / 120 + r2 * (-1.0 / 5040 + r2 * (1.0 / 362880 - r2 / 39916800)))));
  double cr = 1 + r2 * (-0.5 + r2 * (1.0 / 24 + r2 * (-1.0 / 720 + r2 * (1.0 / 40320 - r2 / 3628800))));
  // Quadrant q mod 4 without branches, whose outcome is random from wave to wave.
  bool swap = q & 1;
  // Odd quadrants exchange sine and cosine. For q = 1 this gives s = cos r and c = -sin r, the
  // values for an angle of a quarter turn plus r.
  double a1 = swap ? cr : sr, a2 = swap ? sr : cr;
  s = (q & 2) ? -a1 : a1;
  c = ((q + 1) & 2) ? -a2 : a2;
}

double clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }
Vec3 mix(Vec3 a, Vec3 b, double t) { return a + t * (b - a); }
double smooth(double t) { return t * t * (3 - 2 * t); }

// How much of a pattern of the given period survives a pixel of the given footprint.
double detail(double period, double footprint) { return clamp01(period / (2 * footprint) - 1); }

// Cell index along one axis with boundaries jittered by up to a quarter cell.
int64_t jitteredCell(double u, double size, uint64_t salt, double& lo, double& hi) {
  // Boundary k depends only on salt and k, so two neighbouring cells agree on their shared edge.
  // Edges stay at least half a cell apart and therefore in order.
  auto boundary = [&](int64_t k) {
    return (static_cast<double>(k) + 0.5 * (hashUnit(hashOf(salt, static_cast<uint64_t>(k))) - 0.5)) *
           size;
  };
  // The regular cell is wrong by at most one, since no edge moves more than a quarter cell. With
  // size 55 and edge 0 moved to 10, u = 5 starts as cell 0 and becomes cell -1.
  auto k = static_cast<int64_t>(fastFloor(u / size));
  if (u < boundary(k)) --k;
  else if (u >= boundary(k + 1)) ++k;
  lo = boundary(k);
  hi = boundary(k + 1);
  return k;
}

// fieldAlbedo() picks from this table with a literal 10, so the entry count and that number must
// change together; placeObjects() does the same with 6 and 4 for the tables below.
const Vec3 kFieldColors[] = {
    {0.085, 0.160, 0.050}, {0.060, 0.120, 0.040}, {0.300, 0.260, 0.120}, {0.190, 0.130, 0.085},
    {0.280, 0.220, 0.150}, {0.160, 0.230, 0.090}, {0.400, 0.360, 0.060}, {0.120, 0.170, 0.070},
    {0.230, 0.190, 0.110}, {0.110, 0.090, 0.070},
};
const Vec3 kSoil{0.150, 0.105, 0.070};
const Vec3 kRoofColors[] = {
    {0.320, 0.110, 0.060}, {0.200, 0.200, 0.210}, {0.080, 0.080, 0.090}, {0.420, 0.400, 0.380},
    {0.250, 0.090, 0.070}, {0.120, 0.160, 0.150},
};
const Vec3 kWallColors[] = {
    {0.420, 0.380, 0.300}, {0.500, 0.480, 0.440}, {0.350, 0.280, 0.220}, {0.300, 0.300, 0.320},
};
const Vec3 kContainerColors[] = {
    {0.300, 0.060, 0.040}, {0.050, 0.110, 0.260}, {0.080, 0.200, 0.090}, {0.380, 0.300, 0.060},
};

}  // namespace

// The style also selects the surface pattern in objectAlbedo(), so a new style needs a case there
// as well as a name here.
const char* SceneObject::kindName() const {
  switch (style) {
    case 1: return "container";
    case 2: return "tank";
    default: return "building";
  }
}

Scene::Scene(uint64_t seed, const SceneLayout& layout) : seed_(seed), groundHeight_(layout.groundHeight) {
  static std::atomic<uint64_t> scenes{0};
  // Ids start at 1, which leaves 0 to mean "no scene" in the per-thread field cache. A fresh id
  // for each constructed scene keeps a cache filled by an earlier scene from being taken for this
  // one's, even at the same address.
  id_ = ++scenes;
  // Everything up to the roads draws from this one sequence, so inserting, removing or reordering
  // a draw changes all that follows for the same seed.
  Random rng(hashOf(seed, 0x5CE4E));
  // Rolling terrain: a few long waves, a metre or a few in amplitude.
  const double wavelengths[] = {420, 260, 150, 70};
  const double amplitudes[] = {3.0, 1.8, 0.9, 0.25};
  for (int i = 0; i < 4; ++i) {
    double dir = rng.uniform(0, 2 * kPi);
    double k = 2 * kPi / (wavelengths[i] * rng.uniform(0.85, 1.15));
    // A braced list is evaluated left to right, so the phase is always drawn before the amplitude;
    // a call with parentheses would not promise that.
    waves_.push_back({k * std::cos(dir), k * std::sin(dir), rng.uniform(0, 2 * kPi),
                      amplitudes[i] * rng.uniform(0.7, 1.2)});
  }
  noiseTable_.resize(kNoiseSize * kNoiseSize);
  for (float& v : noiseTable_) v = static_cast<float>(rng.uniform(-1, 1));
  for (int k = 0; k < kOctaves; ++k) {
    double a = rng.uniform(0, 2 * kPi);
    octaveCos_[k] = std::cos(a);
    octaveSin_[k] = std::sin(a);
    octaveOffset_[k] = rng.uniform(0, kNoiseSize);
  }
  double fieldAngle = rng.uniform(0, kPi);
  fieldCos_ = std::cos(fieldAngle);
  fieldSin_ = std::sin(fieldAngle);
  double sunAz = 135 * kPi / 180, sunEl = 50 * kPi / 180;
  // Unit vector towards the sun, with x = sin(azimuth) and y = cos(azimuth): 135 degrees gives
  // positive x, negative y and z of about 0.77.
  sun_ = {std::cos(sunEl) * std::sin(sunAz), std::cos(sunEl) * std::cos(sunAz), std::sin(sunEl)};
  // shade() divides by flatShade_, so it must be 1 while the raw value for level ground is
  // measured. That value is about 0.87; afterwards level ground shades to 1 and a face turned away
  // from the sun to about 0.52.
  flatShade_ = 1;
  flatShade_ = shade({0, 0, 1});

  // Roads: two paved roads and a dirt track through the area, with gentle bends.
  double cxa = 0.5 * (layout.minX + layout.maxX), cya = 0.5 * (layout.minY + layout.maxY);
  double spanX = layout.maxX - layout.minX, spanY = layout.maxY - layout.minY;
  for (int r = 0; r < 3; ++r) {
    Road road;
    road.paved = r < 2;
    road.width = road.paved ? rng.uniform(5.5, 7.0) : rng.uniform(2.5, 3.5);
    double px = cxa + rng.uniform(-0.3, 0.3) * spanX, py = cya + rng.uniform(-0.3, 0.3) * spanY;
    double dir = rng.uniform(0, kPi);
    std::vector<double> fx, fy, bx, by;
    // Grows the road from its middle point in two opposite directions, 14 steps of 60 m each,
    // turning at most 0.12 radians per step.
    for (int side = 0; side < 2; ++side) {
      double x = px, y = py, d = dir + side * kPi;
      auto& ox = side ? bx : fx;
      auto& oy = side ? by : fy;
      for (int i = 0; i < 14; ++i) {
        x += 60 * std::cos(d);
        y += 60 * std::sin(d);
        ox.push_back(x);
        oy.push_back(y);
        d += rng.uniform(-0.12, 0.12);
      }
    }
    // The backward arm is stored in reverse, ahead of the middle point, so the vertices run from
    // one end of the road to the other and the running length stays continuous.
    for (size_t i = bx.size(); i-- > 0;) {
      road.px.push_back(bx[i]);
      road.py.push_back(by[i]);
    }
    road.px.push_back(px);
    road.py.push_back(py);
    road.px.insert(road.px.end(), fx.begin(), fx.end());
    road.py.insert(road.py.end(), fy.begin(), fy.end());
    // The margin must exceed the 0.8 m shoulder that onRoad() draws beyond the road's edge;
    // otherwise its box test would cut the shoulder off.
    double run = 0, reach = road.width / 2 + 1;
    for (size_t i = 0; i + 1 < road.px.size(); ++i) {
      RoadSegment g;
      g.ax = road.px[i];
      g.ay = road.py[i];
      g.vx = road.px[i + 1] - g.ax;
      g.vy = road.py[i + 1] - g.ay;
      g.invLen2 = 1 / (g.vx * g.vx + g.vy * g.vy);
      g.len = std::sqrt(g.vx * g.vx + g.vy * g.vy);
      // Distance from the road's start to this segment, so the centre dashes carry on across
      // vertices instead of restarting.
      g.start = run;
      run += g.len;
      g.minX = std::min(g.ax, g.ax + g.vx) - reach;
      g.maxX = std::max(g.ax, g.ax + g.vx) + reach;
      g.minY = std::min(g.ay, g.ay + g.vy) - reach;
      g.maxY = std::max(g.ay, g.ay + g.vy) + reach;
      road.segments.push_back(g);
    }
    roads_.push_back(std::move(road));
  }
  Box2 reach;
  for (const Road& road : roads_)
    for (const RoadSegment& g : road.segments) reach.add({g.minX, g.minY, g.maxX, g.maxY});
  // The grid must cover the union of all boxes before the first insert, because insert() does not
  // check its indices.
  roadIndex_.cover(reach, 16);
  for (size_t r = 0; r < roads_.size(); ++r)
    for (size_t i = 0; i < roads_[r].segments.size(); ++i) {
      const RoadSegment& g = roads_[r].segments[i];
      // Inserting road after road keeps each cell's entries grouped by road, which onRoad()
      // depends on.
      roadIndex_.insert({g.minX, g.minY, g.maxX, g.maxY}, {static_cast<int32_t>(r), static_cast<int32_t>(i)});
    }
  // Needs the finished waves and roads, and sets the sines and cosines that objectBox() uses just
  // below.
  placeObjects(seed, layout);
  Box2 all;
  for (size_t i = 0; i < objects_.size(); ++i) all.add(objectBox(static_cast<int32_t>(i)));
  objectIndex_.cover(all, 8);
  for (size_t i = 0; i < objects_.size(); ++i) allObjects_.push_back(static_cast<int32_t>(i));
  for (size_t i = 0; i < objects_.size(); ++i)
    objectIndex_.insert(objectBox(static_cast<int32_t>(i)), static_cast<int32_t>(i));
}

double Scene::shade(Vec3 n) const {
  // Constant ambient light plus a part that follows the angle to the sun; the maximum keeps faces
  // turned away at the ambient level. Cast shadows are not considered.
  return (0.45 + 0.55 * std::max(0.0, dot(n, sun_))) / flatShade_;
}

// Sums the waves and, when gx is given, their exact slopes. gx and gy go together: both null or
// both valid, as only gx is tested.
double Scene::terrain(double x, double y, double* gx, double* gy) const {
  double h = groundHeight_, dx = 0, dy = 0;
  for (const Wave& w : waves_) {
    double sn, cs;
    sinCos(w.kx * x + w.ky * y + w.phase, sn, cs);
    h += w.amplitude * sn;
    dx += w.amplitude * cs * w.kx;
    dy += w.amplitude * cs * w.ky;
  }
  if (gx) {
    *gx = dx;
    *gy = dy;
  }
  return h;
}

double Scene::terrainHeight(double x, double y) const { return terrain(x, y, nullptr, nullptr); }

double Scene::surfaceHeight(double x, double y) const {
  // An object's flat top replaces the terrain over its whole footprint.
  int32_t o = objectAt(x, y);
  return o >= 0 ? objects_[o].z1 : terrainHeight(x, y);
}

void Scene::placeObjects(uint64_t seed, const SceneLayout& layout) {
  // A separate generator, so the number of draws made for terrain and roads does not shift this
  // sequence.
  Random rng(hashOf(seed, 0x0B1EC7));
  struct Disc {
    double x, y, r;
  };
  std::vector<Disc> taken;
  // Distance from a point to the nearest road's edge, negative on the road itself. Clamping t
  // keeps the nearest point within each segment.
  auto roadDistance = [&](double x, double y) {
    double best = 1e18;
    for (const Road& road : roads_) {
      for (size_t i = 0; i + 1 < road.px.size(); ++i) {
        double ax = road.px[i], ay = road.py[i], bx = road.px[i + 1], by = road.py[i + 1];
        double vx = bx - ax, vy = by - ay;
        double t = std::clamp(((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
        best = std::min(best, std::hypot(x - ax - t * vx, y - ay - t * vy) - road.width / 2);
      }
    }
    return best;
  };
  // Tries up to 200 random positions and drops the object if none fits, so a crowded area ends up
  // with fewer objects. The radius is that of a circle around the footprint at any yaw. On entry
  // z1 is a height above ground; the stored copy holds an absolute height.
  auto tryPlace = [&](SceneObject o, double radius) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      double x = rng.uniform(layout.minX, layout.maxX), y = rng.uniform(layout.minY, layout.maxY);
      if (std::hypot(x - layout.clearX, y - layout.clearY) < layout.clearRadius + radius) continue;
      if (roadDistance(x, y) < radius + 2.5) continue;
      bool free = true;
      // Enclosing circles stay more than 3 m apart, so footprints never overlap: two tanks of
      // radius 2 need centres more than 7 m apart.
      for (const Disc& d : taken) free = free && std::hypot(x - d.x, y - d.y) > d.r + radius + 3;
      if (!free) continue;
      o.x = x;
      o.y = y;
      // Sink the base below the lowest terrain under the object; the top is flat.
      double lowest = 1e18;
      // Samples the terrain every 22.5 degrees around the enclosing circle; the extra half metre
      // below then allows for dips between the samples.
      for (int i = 0; i < 16; ++i) {
        double a = i * kPi / 8;
        lowest = std::min(lowest, terrainHeight(x + radius * std::cos(a), y + radius * std::sin(a)));
      }
      o.z1 += terrainHeight(x, y);
      o.z0 = lowest - 0.5;
      taken.push_back({x, y, radius});
      objects_.push_back(o);
      return;
    }
  };
  // below(5) ends at 4, so 8 to 12 buildings are attempted.
  int buildings = 8 + rng.below(5);
  for (int i = 0; i < buildings; ++i) {
    SceneObject o;
    o.type = SceneObject::Box;
    o.style = 0;
    // hx and hy are half extents: the footprint measures 2 hx by 2 hy.
    o.hx = rng.uniform(4, 12);
    o.hy = rng.uniform(4, 9);
    o.yawDeg = rng.uniform(0, 180);
    o.z1 = rng.uniform(3, 15);
    o.topColor = kRoofColors[rng.below(6)];
    o.sideColor = kWallColors[rng.below(4)];
    // The half diagonal reaches the corners whatever the yaw: 12 by 9 gives 15.
    tryPlace(o, std::hypot(o.hx, o.hy));
  }
  int tanks = 2 + rng.below(3);
  for (int i = 0; i < tanks; ++i) {
    SceneObject o;
    o.type = SceneObject::Cylinder;
    o.style = 2;
    o.radius = rng.uniform(1.5, 4);
    o.z1 = rng.uniform(3, 9);
    o.topColor = {0.45, 0.45, 0.44};
    o.sideColor = {0.36, 0.37, 0.38};
    tryPlace(o, o.radius);
  }
  int containers = 4 + rng.below(4);
  for (int i = 0; i < containers; ++i) {
    SceneObject o;
    o.type = SceneObject::Box;
    o.style = 1;
    // Half lengths again, for containers 6.1 or 12.2 m long and 2.44 m wide.
    o.hx = rng.below(2) ? 3.05 : 6.1;
    o.hy = 1.22;
    o.yawDeg = rng.uniform(0, 180);
    o.z1 = 2.6;
    o.topColor = kContainerColors[rng.below(4)];
    o.sideColor = 0.8 * o.topColor;
    tryPlace(o, std::hypot(o.hx, o.hy));
  }
  // Lookups and ray tests use these stored values, so yawDeg must not change later without
  // recomputing them.
  for (SceneObject& o : objects_) {
    o.cosA = std::cos(o.yawDeg * kPi / 180);
    o.sinA = std::sin(o.yawDeg * kPi / 180);
  }
}

// Bits 0 and 1 of the index choose the side along the object's two axes and bit 2 the top, so
// corner 5 is at +x, -y and z1. A cylinder returns the corners of its enclosing square, unrotated.
std::array<Vec3, 8> Scene::objectCorners(int32_t index) const {
  const SceneObject& o = objects_[index];
  std::array<Vec3, 8> c;
  for (int i = 0; i < 8; ++i) {
    double a = (i & 1) ? 1 : -1, b = (i & 2) ? 1 : -1;
    double z = (i & 4) ? o.z1 : o.z0;
    if (o.type == SceneObject::Box)
      c[i] = {o.x + a * o.hx * o.cosA - b * o.hy * o.sinA, o.y + a * o.hx * o.sinA + b * o.hy * o.cosA, z};
    else
      c[i] = {o.x + a * o.radius, o.y + b * o.radius, z};
  }
  return c;
}

void Scene::Box2::add(double x, double y) {
  minX = std::min(minX, x);
  minY = std::min(minY, y);
  maxX = std::max(maxX, x);
  maxY = std::max(maxY, y);
}

void Scene::Box2::add(const Box2& b) {
  add(b.minX, b.minY);
  add(b.maxX, b.maxY);
}

// Sets up empty cells over the given extent. The added one gives the far edge a cell of its own:
// 32 m at 16 m per cell makes three columns, and a point at exactly 32 m falls in column 2.
template <class T>
void Scene::BinGrid<T>::cover(const Box2& all, double cellSize) {
  bins.clear();
  // An inverted extent means nothing was added; the grid stays without cells and at() returns null
  // everywhere.
  if (all.maxX < all.minX) return;
  x0 = all.minX;
  y0 = all.minY;
  cell = cellSize;
  w = static_cast<int32_t>((all.maxX - x0) / cell) + 1;
  h = static_cast<int32_t>((all.maxY - y0) / cell) + 1;
  bins.assign(static_cast<size_t>(w) * h, {});
}

// Stores the value in each cell its box touches, so at() needs to read only one. The box must lie
// within the extent given to cover(); the indices are computed the same way there and so stay in
// range.
template <class T>
void Scene::BinGrid<T>::insert(const Box2& box, const T& value) {
  auto c0 = static_cast<int32_t>((box.minX - x0) / cell), c1 = static_cast<int32_t>((box.maxX - x0) / cell);
  auto r0 = static_cast<int32_t>((box.minY - y0) / cell), r1 = static_cast<int32_t>((box.maxY - y0) / cell);
  for (int32_t r = r0; r <= r1; ++r)
    for (int32_t c = c0; c <= c1; ++c) bins[static_cast<size_t>(r) * w + c].push_back(value);
}

template <class T>
const std::vector<T>* Scene::BinGrid<T>::at(double x, double y) const {
  // Compared before the casts, since truncation would turn a point just outside, such as -0.5
  // cells, into cell 0.
  if (bins.empty() || x < x0 || y < y0) return nullptr;
  auto c = static_cast<int32_t>((x - x0) / cell), r = static_cast<int32_t>((y - y0) / cell);
  if (c >= w || r >= h) return nullptr;
  return &bins[static_cast<size_t>(r) * w + c];
}

Scene::Box2 Scene::objectBox(int32_t index) const {
  Box2 b;
  for (const Vec3& c : objectCorners(index)) b.add(c.x, c.y);
  return b;
}

int32_t Scene::objectAt(double x, double y) const {
  const std::vector<int32_t>* list = objectIndex_.at(x, y);
  if (!list) return -1;
  for (int32_t i : *list) {
    const SceneObject& o = objects_[i];
    double dx = x - o.x, dy = y - o.y;
    if (o.type == SceneObject::Box) {
      // Rotates the offset by minus the yaw into the box's own axes, where the test is a plain
      // comparison with the half extents.
      double u = o.cosA * dx + o.sinA * dy, v = -o.sinA * dx + o.cosA * dy;
      // Footprints do not overlap, so the first match is the only one and the list order does not
      // matter.
      if (std::abs(u) <= o.hx && std::abs(v) <= o.hy) return i;
    } else if (dx * dx + dy * dy <= o.radius * o.radius) {
      return i;
    }
  }
  return -1;
}

// Finds the nearest entry point of a ray and leaves hit untouched on a miss. t counts in lengths
// of dir, so it is in metres only for a unit direction. A ray that starts inside the object counts
// as a miss.
bool Scene::hitObject(const SceneObject& o, Vec3 origin, Vec3 dir, SurfaceHit& hit) const {
  double dx = origin.x - o.x, dy = origin.y - o.y;
  if (o.type == SceneObject::Box) {
    double ou = o.cosA * dx + o.sinA * dy, ov = -o.sinA * dx + o.cosA * dy;
    double du = o.cosA * dir.x + o.sinA * dir.y, dv = -o.sinA * dir.x + o.cosA * dir.y;
    // Slabs in the order height, then the two box axes, leaving as soon as they miss.
    const double oo[3] = {origin.z, ou, ov};
    const double dd[3] = {dir.z, du, dv};
    const double lo[3] = {o.z0, -o.hx, -o.hy};
    const double hi[3] = {o.z1, o.hx, o.hy};
    const int axisOf[3] = {2, 0, 1};
    double tEnter = -1e300, tExit = 1e300;
    int axis = -1;
    double sign = 0;
    for (int k = 0; k < 3; ++k) {
      // A ray parallel to a slab either lies within it for its whole length or misses the box;
      // dividing by its component would give infinities.
      if (std::abs(dd[k]) < 1e-15) {
        if (oo[k] < lo[k] || oo[k] > hi[k]) return false;
        continue;
      }
      double inv = 1 / dd[k];
      double t1 = (lo[k] - oo[k]) * inv, t2 = (hi[k] - oo[k]) * inv;
      double s = -1;
      // Moving in the negative direction enters through the high face, hence the positive normal.
      // From height 20 straight down onto a slab of 0 to 10, t1 = 20 and t2 = 10 swap, giving an
      // entry at 10 through the top.
      if (t1 > t2) {
        std::swap(t1, t2);
        s = 1;
      }
      // The entry into the box is the latest entry into any slab, and that slab's axis is the face
      // that was hit.
      if (t1 > tEnter) {
        tEnter = t1;
        axis = axisOf[k];
        sign = s;
      }
      tExit = std::min(tExit, t2);
      if (tEnter > tExit || tExit <= 1e-6) return false;
    }
    if (axis < 0 || tEnter > tExit || tEnter <= 1e-6) return false;
    hit.t = tEnter;
    hit.p = origin + tEnter * dir;
    if (axis == 2) {
      hit.n = {0, 0, sign};
      hit.top = sign > 0;
      hit.along = 0;
    } else {
      double nu = axis == 0 ? sign : 0, nv = axis == 1 ? sign : 0;
      // Turns the face normal from the box's axes back to world axes.
      hit.n = {o.cosA * nu - o.sinA * nv, o.sinA * nu + o.cosA * nv, 0};
      hit.top = false;
      // Position along the wall in the box's own axes, measured from its centre line;
      // objectAlbedo() places windows and ribs by it.
      hit.along = axis == 0 ? ov + tEnter * dv : ou + tEnter * du;
    }
    return true;
  }
  double best = 1e300;
  bool top = false;
  // Only a ray coming down from above can meet the lid. The underside is not tested.
  if (dir.z < 0 && origin.z > o.z1) {
    double t = (o.z1 - origin.z) / dir.z;
    double px = dx + t * dir.x, py = dy + t * dir.y;
    if (px * px + py * py <= o.radius * o.radius) {
      best = t;
      top = true;
    }
  }
  double a = dir.x * dir.x + dir.y * dir.y;
  if (a > 1e-15) {
    // Horizontal distance to the axis equal to the radius, as a t^2 + 2 b t + c = 0. Starting 10 m
    // away and heading straight for a radius of 2: a = 1, b = -10, c = 96, so the discriminant is
    // 4 and t = 8.
    double b = dx * dir.x + dy * dir.y, c = dx * dx + dy * dy - o.radius * o.radius;
    double disc = b * b - a * c;
    // c > 0 means the origin is outside the infinite cylinder, so the smaller root is the entry.
    if (disc >= 0 && c > 0) {
      double t = (-b - std::sqrt(disc)) / a;
      double z = origin.z + t * dir.z;
      if (t > 1e-6 && t < best && z >= o.z0 && z <= o.z1) {
        best = t;
        top = false;
      }
    }
  }
  if (best == 1e300) return false;
  hit.t = best;
  hit.p = origin + best * dir;
  hit.top = top;
  if (top) {
    hit.n = {0, 0, 1};
  } else {
    double nx = hit.p.x - o.x, ny = hit.p.y - o.y, l = std::hypot(nx, ny);
    hit.n = {nx / l, ny / l, 0};
    // Arc length around the wall, so patterns keep their size in metres on any radius.
    hit.along = std::atan2(ny, nx) * o.radius;
  }
  return true;
}

// Tests the listed objects, then the terrain, and keeps the nearer hit. Objects not in the list
// are ignored, so the caller must pass all that the ray could meet. The hint carries the last
// terrain point from ray to ray; it affects the starting guess and is updated whenever the terrain
// search succeeds.
bool Scene::intersect(Vec3 origin, Vec3 dir, const int32_t* objects, int32_t objectCount, TerrainHint& hint,
                      SurfaceHit& hit) const {
  bool found = false;
  SurfaceHit h;
  for (int32_t i = 0; i < objectCount; ++i) {
    if (hitObject(objects_[objects[i]], origin, dir, h) && (!found || h.t < hit.t)) {
      hit = h;
      hit.object = objects[i];
      found = true;
    }
  }
  // Rays that climb or run almost level are not tested against the terrain, where the search below
  // would be unreliable; they can still hit objects.
  if (dir.z > -0.005) return found;
  // Newton's method on the height above the terrain along the ray; a step below a
  // millimetre ends it (what remains is far below that), so a good hint costs one step.
  double t = 0;
  // Intersects the ray with the tangent plane at the previous hit, a close guess for a
  // neighbouring ray. The slope test ensures the ray descends towards that plane and that the
  // divisor is not near zero.
  double planeSlope = hint.valid ? dir.z - hint.gx * dir.x - hint.gy * dir.y : 0;
  if (planeSlope < -1e-3)
    t = (hint.h + hint.gx * (origin.x - hint.x) + hint.gy * (origin.y - hint.y) - origin.z) / planeSlope;
  // Written as a negation so that NaN falls back too. The fallback treats the ground as level at
  // the height below the origin: 100 m up with dir.z = -0.8 gives t = 125.
  if (!(t > 0)) t = (origin.z - terrainHeight(origin.x, origin.y)) / -dir.z;
  double gx = 0, gy = 0;
  bool converged = false;
  for (int it = 0; it < 30; ++it) {
    double x = origin.x + t * dir.x, y = origin.y + t * dir.y;
    double f = origin.z + t * dir.z - terrain(x, y, &gx, &gy);
    double df = dir.z - gx * dir.x - gy * dir.y;
    // Where the ray does not descend relative to the local slope, a Newton step could jump the
    // wrong way; moving by the height difference instead advances a ray that is above ground.
    double step = df < -1e-3 ? f / df : -f;
    t -= step;
    if (std::abs(step) < 1e-3) {
      converged = true;
      break;
    }
  }
  if (!converged || t <= 0) return found;
  Vec3 p = origin + t * dir;
  // Stored even when an object is nearer, so the rays just past a building still start from a good
  // guess.
  hint = {true, p.x, p.y, p.z, gx, gy};
  // On a tie the object wins.
  if (found && hit.t <= t) return true;
  hit.t = t;
  hit.p = p;
  // The upward normal of a height field with slopes gx and gy.
  hit.n = normalized({-gx, -gy, 1});
  hit.object = -1;
  hit.top = true;
  return true;
}

bool Scene::intersect(Vec3 origin, Vec3 dir, SurfaceHit& hit) const {
  TerrainHint hint;
  // A fresh hint per call makes the result independent of earlier rays, at the price of a few more
  // steps.
  return intersect(origin, dir, allObjects_.data(), static_cast<int32_t>(allObjects_.size()), hint, hit);
}

double Scene::valueNoise(double x, double y) const {
  double fx = fastFloor(x), fy = fastFloor(y);
  auto ix = static_cast<int64_t>(fx), iy = static_cast<int64_t>(fy);
  double tx = smooth(x - fx), ty = smooth(y - fy);
  auto at = [&](int64_t i, int64_t j) {
    // The mask wraps negative indices correctly as well, -1 becoming 255, so the pattern repeats
    // every 256 cells without a seam.
    return noiseTable_[static_cast<size_t>((j & (kNoiseSize - 1)) * kNoiseSize + (i & (kNoiseSize - 1)))];
  };
  double a = at(ix, iy), b = at(ix + 1, iy), c = at(ix, iy + 1), d = at(ix + 1, iy + 1);
  // Blends along x on both rows, then along y. The smoothed weights have zero slope at the cell
  // edges, which hides the grid, and the result stays within the table's range.
  return (a + (b - a) * tx) + ((c + (d - c) * tx) - (a + (b - a) * tx)) * ty;
}

// Sum of rotated value-noise octaves from 24 m down to a few millimetres; octaves finer
// than the pixel footprint fade out, so the texture does not alias.
double Scene::noise(double x, double y, double footprint) const {
  double sum = 0, cell = kOctaveBase, amplitude = 0.5;
  for (int k = 0; k < kOctaves; ++k) {
    double w = detail(cell, footprint);
    // Later octaves are finer and would weigh 0 too. At a footprint of 0.05 the cells from 24 m
    // down to about 0.20 m count fully, and the loop ends at the seventh, about 0.078 m.
    if (w <= 0) break;
    double u = (octaveCos_[k] * x - octaveSin_[k] * y) / cell + octaveOffset_[k];
    double v = (octaveSin_[k] * x + octaveCos_[k] * y) / cell + octaveOffset_[k];
    sum += w * amplitude * valueNoise(u, v);
    cell /= kOctaveRatio;
    amplitude *= 0.78;
  }
  return sum;
}

// Sets albedo and returns true if a road or its shoulder covers the point; otherwise albedo is
// left alone. n is the noise already computed by the caller.
bool Scene::onRoad(double x, double y, double footprint, double n, Vec3& albedo) const {
  const auto* list = roadIndex_.at(x, y);
  if (!list) return false;
  const auto& cell = *list;
  // Entries come grouped by road, in road order: the first road that covers the point wins.
  for (size_t k = 0; k < cell.size();) {
    const Road& road = roads_[cell[k].first];
    double best2 = 1e36, along = 0;
    // Consumes all of one road's entries, so k already stands at the next road when the test below
    // moves on.
    for (int32_t r = cell[k].first; k < cell.size() && cell[k].first == r; ++k) {
      const RoadSegment& g = road.segments[cell[k].second];
      if (x < g.minX || x > g.maxX || y < g.minY || y > g.maxY) continue;
      double t = std::clamp(((x - g.ax) * g.vx + (y - g.ay) * g.vy) * g.invLen2, 0.0, 1.0);
      double dx = x - g.ax - t * g.vx, dy = y - g.ay - t * g.vy;
      double d2 = dx * dx + dy * dy;
      // Squared distances are compared so that only a point on a road costs a square root.
      if (d2 < best2) {
        best2 = d2;
        along = g.start + t * g.len;
      }
    }
    double half = road.width / 2;
    if (best2 > (half + 0.8) * (half + 0.8)) continue;
    double best = std::sqrt(best2);
    if (best > half) {
      albedo = (1 + 0.45 * n) * Vec3{0.230, 0.205, 0.170};
    } else if (road.paved) {
      albedo = (1 + 0.30 * n) * Vec3{0.085, 0.085, 0.092};
      // Edge lines are 0.15 m wide and set 0.3 m in from the edge; the centre line has 3 m dashes
      // with 3 m gaps.
      bool edge = best > half - 0.45 && best < half - 0.3;
      bool centre = best < 0.075 && std::fmod(along, 6.0) < 3.0;
      // Blurs thin markings into the paving as pixels grow: a footprint of 0.2 gives a weight of
      // 0.65, and from 0.3 on it stays at 0.3.
      if (edge || centre) albedo = mix(albedo, Vec3{0.62, 0.62, 0.60}, 0.3 + 0.7 * detail(0.6, footprint));
    } else {
      // Two darker tracks at 55 percent of the half width: on a 3 m track, centred 0.825 m either
      // side of the middle.
      double ruts = std::abs(best - half * 0.55) < 0.3 ? 0.8 : 1.0;
      albedo = (ruts * (1 + 0.40 * n)) * Vec3{0.200, 0.150, 0.100};
    }
    return true;
  }
  return false;
}

Vec3 Scene::fieldAlbedo(double x, double y, double footprint, double n) const {
  double u = fieldCos_ * x + fieldSin_ * y, v = -fieldSin_ * x + fieldCos_ * y;
  // Neighbouring pixels mostly fall in the same field: remember the last one per thread.
  // The cell of a point is unique, so this gives the same answer as working it out.
  thread_local struct {
    uint64_t scene = 0;
    int64_t col = 0, row = 0;
    // Upper bounds below the lower ones make both intervals empty, so the first point forces a
    // lookup.
    double ulo = 0, uhi = -1, vlo = 0, vhi = -1, length = 0, offset = 0;
  } last;
  if (last.scene != id_) {
    last = {};
    last.scene = id_;
  }
  if (!(u >= last.ulo && u < last.uhi)) {
    last.col = jitteredCell(u, kFieldWidth, hashOf(seed_, 11), last.ulo, last.uhi);
    uint64_t colHash = hashOf(seed_, 12, static_cast<uint64_t>(last.col));
    // The low half of the hash sets a nominal row length of 35 to 85 m and the high half shifts
    // the rows by part of that length, so fields in adjacent columns do not line up.
    last.length = 35 + 50 * static_cast<double>(colHash & 0xFFFFFFFF) * 0x1.0p-32;
    last.offset = last.length * static_cast<double>(colHash >> 32) * 0x1.0p-32;
    // Length, offset and salt all change with the column, so a row kept from the old one would be
    // wrong even where v still fits.
    last.vhi = -1e300;  // the rows belong to the column
  }
  const int64_t col = last.col;
  const double ulo = last.ulo, uhi = last.uhi, offset = last.offset;
  if (!(v - offset >= last.vlo && v - offset < last.vhi))
    last.row = jitteredCell(v - offset, last.length, hashOf(seed_, 14, static_cast<uint64_t>(col)), last.vlo, last.vhi);
  const int64_t row = last.row;
  const double vlo = last.vlo, vhi = last.vhi;
  double edge = std::min({u - ulo, uhi - u, v - offset - vlo, vhi - (v - offset)});
  // A grass strip within 0.6 m of each boundary, so 1.2 m wide between two fields.
  if (edge < 0.6) return (1 + 0.35 * n) * Vec3{0.075, 0.140, 0.045};
  // One hash per field supplies colour, type and direction from different bits, so all pixels of a
  // field agree.
  uint64_t h = hashOf(seed_, 15, static_cast<uint64_t>(col), static_cast<uint64_t>(row));
  Vec3 base = (0.85 + 0.3 * hashUnit(mixHash(h))) * kFieldColors[h % 10];
  int type = static_cast<int>((h >> 8) % 4);
  double w = ((h >> 12) & 1) ? u : v;
  switch (type) {
    case 0:  // meadow
      return (1 + 0.35 * n) * base;
    case 1: {  // crop rows over soil
      double period = 0.6 + 1.4 * hashUnit(hashOf(h, 1));
      // When the rows become too fine, s settles at its mean of 0.5, so the field keeps its
      // average colour instead of shimmering.
      double s = 0.5 + 0.5 * std::sin(2 * kPi * w / period) * detail(period, footprint);
      return (1 + 0.22 * n) * mix(kSoil, base, 0.35 + 0.65 * s);
    }
    case 2: {  // ploughed furrows
      double period = 0.3 + 0.2 * hashUnit(hashOf(h, 2));
      double s = std::sin(2 * kPi * w / period) * detail(period, footprint);
      return (1 + 0.45 * n + 0.15 * s) * mix(kSoil, base, 0.3);
    }
    default: {  // mown stripes
      double period = 6 + 6 * hashUnit(hashOf(h, 3));
      double s = std::sin(2 * kPi * w / period) > 0 ? 1.12 : 0.9;
      return (s * (1 + 0.25 * n)) * base;
    }
  }
}

Vec3 Scene::groundAlbedo(double x, double y, double footprint) const {
  // Computed once and passed to both, as the octave sum is the costly part.
  double n = noise(x, y, footprint);
  Vec3 a;
  if (!onRoad(x, y, footprint, n, a)) a = fieldAlbedo(x, y, footprint, n);
  return a;
}

Vec3 Scene::objectAlbedo(const SceneObject& o, const SurfaceHit& hit, double footprint) const {
  // The shift by 1000 gives objects a different piece of the noise than the ground at the same
  // place. Adding the height on walls makes the texture vary vertically too.
  double n = noise(hit.p.x + 1000, hit.p.y + (hit.top ? 0 : hit.p.z * 3), footprint);
  double dx = hit.p.x - o.x, dy = hit.p.y - o.y;
  if (hit.top) {
    if (o.type == SceneObject::Cylinder) {
      double r = std::hypot(dx, dy);
      double ring = std::fmod(r, 1.0) < 0.1 ? 0.8 : 1.0;
      return (ring * (1 + 0.15 * n)) * o.topColor;
    }
    double u = o.cosA * dx + o.sinA * dy, v = -o.sinA * dx + o.cosA * dy;
    // Distance to the nearest roof edge; the outer 0.4 m is drawn as a light rim.
    double border = std::min(o.hx - std::abs(u), o.hy - std::abs(v));
    if (border < 0.4) return (1 + 0.1 * n) * Vec3{0.45, 0.44, 0.42};
    if (o.style == 1) {
      double s = std::sin(2 * kPi * u / 0.3) * detail(0.3, footprint);
      return (1 + 0.15 * n + 0.08 * s) * o.topColor;
    }
    double s = std::sin(2 * kPi * v / 0.35) * detail(0.35, footprint);
    // A few roof vents and skylights.
    uint64_t cell = hashOf(seed_, 21, static_cast<uint64_t>(std::floor(u / 2.5) + 1000),
                           static_cast<uint64_t>(std::floor(v / 2.5) + 1000));
    // About one in sixteen of the 2.5 m squares is dark, kept 1.5 m clear of the edge.
    double shade = ((cell & 15) == 0 && border > 1.5) ? 0.4 : 1.0;
    double half = v > 0 ? 1.0 : 0.88;  // two roof halves of a slightly different tone
    return (shade * half * (1 + 0.25 * n + 0.1 * s)) * o.topColor;
  }
  double z = hit.p.z - o.z0;
  if (o.style == 0) {
    // fmod() keeps the sign of its first argument, so 300, a multiple of 3, makes it positive
    // without moving the pattern: -4 becomes 296 and gives 2. Storeys count from the sunken base.
    double floorPos = std::fmod(z + 300, 3.0), across = std::fmod(hit.along + 300, 3.0);
    bool window = floorPos > 0.9 && floorPos < 2.2 && across > 0.8 && across < 2.0;
    if (window) return Vec3{0.05, 0.06, 0.08};
  } else {
    double s = std::sin(2 * kPi * hit.along / 0.4) * detail(0.4, footprint);
    return (1 + 0.1 * n + 0.15 * s) * o.sideColor;
  }
  return (1 + 0.15 * n) * o.sideColor;
}

Vec3 Scene::radiance(const SurfaceHit& hit, double footprint) const {
  Vec3 albedo = hit.object < 0 ? groundAlbedo(hit.p.x, hit.p.y, footprint)
                               : objectAlbedo(objects_[hit.object], hit, footprint);
  // Linear light, relative to level ground, for which the result is the albedo itself.
  return shade(hit.n) * albedo;
}

// Builds the hit that a view from straight above would give, without casting a ray, so it shares
// all colouring with radiance().
Vec3 Scene::topRadiance(double x, double y, double footprint) const {
  SurfaceHit hit;
  hit.object = objectAt(x, y);
  if (hit.object >= 0) {
    hit.p = {x, y, objects_[hit.object].z1};
    hit.n = {0, 0, 1};
  } else {
    double gx, gy;
    hit.p = {x, y, terrain(x, y, &gx, &gy)};
    hit.n = normalized({-gx, -gy, 1});
  }
  hit.top = true;
  return radiance(hit, footprint);
}

}  // namespace skylay::sample
