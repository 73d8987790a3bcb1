#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "core/vec3.h"

namespace skylay::sample {

// Where the scene's objects go, in local coordinates (metres east and north of the
// georef origin, heights above the ellipsoid).
struct SceneLayout {
  double minX = 0, minY = 0, maxX = 0, maxY = 0;  // area that holds buildings and objects
  double clearX = 0, clearY = 0, clearRadius = 0;  // kept free of objects (take-off point)
  double groundHeight = 300;                      // mean terrain height
};

// A raised object: a box (building, container) or an upright cylinder (tank).
struct SceneObject {
  enum Type { Box, Cylinder };
  Type type = Box;
  double x = 0, y = 0;      // centre
  double hx = 0, hy = 0;    // half sizes along the box axes
  double radius = 0;        // cylinder
  double yawDeg = 0;        // box axis from east towards north
  double cosA = 1, sinA = 0;
  double z0 = 0, z1 = 0;    // base (below the terrain) and flat top
  Vec3 topColor, sideColor; // linear albedo
  int32_t style = 0;        // 0 building, 1 container, 2 tank
  const char* kindName() const;
};

// The first surface a ray meets.
struct SurfaceHit {
  double t = 0;        // distance along the unit ray
  Vec3 p;              // point
  Vec3 n;              // unit normal
  int32_t object = -1; // index into objects(), -1 for the terrain
  bool top = true;     // object top face (or terrain) rather than a side
  double along = 0;    // position along a side face, for its texture
};

// The terrain point of a neighbouring ray, from which the next search starts.
struct TerrainHint {
  bool valid = false;
  double x = 0, y = 0, h = 0, gx = 0, gy = 0;
};

// The synthetic site: gently rolling terrain, fields, roads, buildings and other raised
// objects, with a procedural texture that holds detail at every scale. Everything is a
// pure function of the seed and the coordinates, so any thread may query it.
class Scene {
 public:
  Scene(uint64_t seed, const SceneLayout& layout);

  double terrainHeight(double x, double y) const;
  // Height of the top surface (roofs and object tops included).
  double surfaceHeight(double x, double y) const;

  // Casts a unit ray against the terrain and the listed objects. hint carries the terrain
  // point of a neighbouring ray: the search starts on its tangent plane.
  bool intersect(Vec3 origin, Vec3 dir, const int32_t* objects, int32_t objectCount, TerrainHint& hint,
                 SurfaceHit& hit) const;
  bool intersect(Vec3 origin, Vec3 dir, SurfaceHit& hit) const;

  // Linear radiance of a hit (albedo times sun shading); footprint is the ground size of
  // the pixel, which fades out texture detail finer than it.
  Vec3 radiance(const SurfaceHit& hit, double footprint) const;
  // The radiance of the top surface seen straight down at (x, y).
  Vec3 topRadiance(double x, double y, double footprint) const;
  static Vec3 skyRadiance() { return {0.55, 0.65, 0.85}; }

  const std::vector<SceneObject>& objects() const { return objects_; }
  // The eight corners of an object's bounding box.
  std::array<Vec3, 8> objectCorners(int32_t index) const;

 private:
  // Axis-aligned box, and a coarse grid of lists of things whose box meets each cell,
  // for point queries.
  struct Box2 {
    double minX = 1e18, minY = 1e18, maxX = -1e18, maxY = -1e18;
    void add(double x, double y);
    void add(const Box2& b);
  };
  template <class T>
  struct BinGrid {
    double x0 = 0, y0 = 0, cell = 1;
    int32_t w = 0, h = 0;
    std::vector<std::vector<T>> bins;
    void cover(const Box2& all, double cellSize);
    void insert(const Box2& box, const T& value);
    // The list of the cell holding (x, y), or null outside the grid.
    const std::vector<T>* at(double x, double y) const;
  };

  struct RoadSegment {
    double ax, ay, vx, vy, invLen2, len, start;  // start: distance along the road
    double minX, minY, maxX, maxY;               // box within reach of the road's paint
  };
  struct Road {
    std::vector<double> px, py;  // polyline vertices
    double width = 6;
    bool paved = true;
    std::vector<RoadSegment> segments;
  };
  struct Wave {
    double kx, ky, phase, amplitude;
  };

  double terrain(double x, double y, double* gx, double* gy) const;
  double noise(double x, double y, double footprint) const;
  double valueNoise(double x, double y) const;
  Vec3 groundAlbedo(double x, double y, double footprint) const;
  Vec3 fieldAlbedo(double x, double y, double footprint, double n) const;
  Vec3 objectAlbedo(const SceneObject& o, const SurfaceHit& hit, double footprint) const;
  bool onRoad(double x, double y, double footprint, double n, Vec3& albedo) const;
  int32_t objectAt(double x, double y) const;
  bool hitObject(const SceneObject& o, Vec3 origin, Vec3 dir, SurfaceHit& hit) const;
  void placeObjects(uint64_t seed, const SceneLayout& layout);
  Box2 objectBox(int32_t index) const;
  double shade(Vec3 n) const;

  uint64_t seed_;
  uint64_t id_ = 0;  // unique per scene of the process, for per-thread caches
  double groundHeight_;
  std::vector<Wave> waves_;
  std::vector<float> noiseTable_;
  std::array<double, 10> octaveCos_{}, octaveSin_{}, octaveOffset_{};
  double fieldCos_ = 1, fieldSin_ = 0;
  std::vector<Road> roads_;
  BinGrid<std::pair<int32_t, int32_t>> roadIndex_;  // (road, segment) within reach
  std::vector<SceneObject> objects_;
  std::vector<int32_t> allObjects_;  // 0 .. n-1
  Vec3 sun_;
  double flatShade_ = 1;
  BinGrid<int32_t> objectIndex_;
};

}  // namespace skylay::sample
