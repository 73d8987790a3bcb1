#pragma once
#include <array>
#include <vector>

#include "model/colmap_model.h"
#include "ortho/grid.h"

namespace skylay {

// Axis-aligned ground box of a photo in local coordinates; the default is the empty box
// that touches nothing.
struct Footprint {
  double minX = 1e18;
  double minY = 1e18;
  double maxX = -1e18;
  double maxY = -1e18;
};

// The rectangle covered by the orthophoto grid and the surface model.
struct AreaBounds {
  double minX = 0;
  double minY = 0;
  double maxX = 0;
  double maxY = 0;
};

struct Vec2 {
  double x = 0;
  double y = 0;
};

// One footprint per image in model order, their union and the native GSD.
struct FootprintSet {
  std::vector<Footprint> footprints;
  Footprint all;          // union of the footprints (stays empty if all are empty)
  double nativeGsd = 0;   // median nadir GSD, metres per full-resolution pixel
};

// Buffered convex hull of the camera centres (margin 0), or one or two centres with the
// buffer distance as margin.
struct Coverage {
  std::vector<Vec2> polygon;
  double margin = 0;
};

// Median z of the points with error <= 2 and track length > 2; groundZ when none
// qualifies. Throws "no 3D points: pass --ground-z" when none qualifies and groundZ is NaN.
double groundHeight(const Model& model, double groundZ);

// Footprints on the plane z = groundHeight from the photo borders (pinhole, no
// distortion). Throws "unordered_map::at: key not found" for an image without camera.
FootprintSet computeFootprints(const Model& model, double groundHeight);

// Camera-centre hull pushed out by 0.45 x the median short side of the photos.
Coverage coveragePolygon(const Model& model, double groundHeight);

// Polygon box widened by the margin, cut by the footprint union and by extent (ignored
// when extent[0] is NaN). The result may be empty (max <= min); the caller rejects that.
AreaBounds areaBounds(const Coverage& coverage, const Footprint& footprintUnion,
                      const std::array<double, 4>& extent);

// 0.5 m grid of signed distances to the coverage polygon (negative inside) over the
// area, one extra cell each way; parallel over rows. Throws for an empty area.
Grid coverageGrid(const AreaBounds& area, const Coverage& coverage);

// The coverage test at a ground point.
inline bool insideCoverage(const Grid& coverageGrid, double margin, double x, double y) {
  return margin >= sampleBilinear(coverageGrid, x, y);
}

}  // namespace skylay
