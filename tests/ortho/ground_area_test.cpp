#include "ortho/ground_area.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/model_loading.h"
#include "support/test_support.h"

namespace skylay {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::array<double, 4> kNoExtent = {kNaN, kNaN, kNaN, kNaN};

// A photo looking straight down (R = diag(1, -1, -1)) from centre C.
Image nadir(double x, double y, double z, int32_t camera = 1) {
  Image img;
  img.cameraId = camera;
  img.R = {{{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}};
  img.C = {x, y, z};
  img.t = {-x, y, z};
  return img;
}

Model nadirModel(const std::vector<Vec2>& centres, double z = 100) {
  Model m;
  m.cameras[1] = Camera{4000, 3000, 1000, 1000, 2000, 1500, 0, 0, 0, 0};
  for (const Vec2& c : centres) m.images.push_back(nadir(c.x, c.y, z));
  return m;
}

Point3 point(double z, double error = 0.5, int32_t track = 3) { return {0, 0, z, error, track, {}}; }

TEST(GroundHeight, UpperMedianOfReliablePoints) {
  Model m;
  m.points = {point(4), point(1), point(100, 2.5), point(3), point(-50, 0.5, 2), point(2), point(7, 2.0, 3)};
  EXPECT_DOUBLE_EQ(groundHeight(m, kNaN), 3);  // 1 2 3 4 7: index 2
  m.points.pop_back();
  EXPECT_DOUBLE_EQ(groundHeight(m, 55), 3);  // 1 2 3 4: index 2; --ground-z ignored
  m.points = {point(9, 3)};
  EXPECT_DOUBLE_EQ(groundHeight(m, 12.5), 12.5);
  try {
    groundHeight(m, kNaN);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no 3D points: pass --ground-z");
  }
}

TEST(Footprints, StraightDownPhotoAndGsd) {
  Model m = nadirModel({{10, 20}}, 130);
  m.images.push_back(nadir(0, 0, 230));
  // Looking up: no border ray reaches the ground.
  Image up = nadir(0, 0, 130);
  up.R = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  up.t = {0, 0, -130};
  m.images.push_back(up);
  const FootprintSet fs = computeFootprints(m, 30);
  ASSERT_EQ(fs.footprints.size(), 3u);
  const Footprint& f = fs.footprints[0];
  EXPECT_NEAR(f.minX, 10 - 200, 1e-9);
  EXPECT_NEAR(f.maxX, 10 + 200, 1e-9);
  EXPECT_NEAR(f.minY, 20 - 150, 1e-9);
  EXPECT_NEAR(f.maxY, 20 + 150, 1e-9);
  EXPECT_NEAR(fs.footprints[1].maxX, 400, 1e-9);
  EXPECT_EQ(fs.footprints[2].minX, 1e18);
  EXPECT_EQ(fs.footprints[2].maxY, -1e18);
  EXPECT_NEAR(fs.all.minX, -400, 1e-9);
  EXPECT_NEAR(fs.all.maxY, 300, 1e-9);
  // Nadir GSDs 0.1, 0.2, 0.1 (the third by height alone): upper median 0.1.
  EXPECT_NEAR(fs.nativeGsd, 0.1, 1e-12);
}

TEST(Footprints, MissingCameraFails) {
  Model m = nadirModel({{0, 0}});
  m.images[0].cameraId = 5;
  EXPECT_THROW(computeFootprints(m, 0), std::out_of_range);
  EXPECT_THROW(coveragePolygon(m, 0), std::out_of_range);
}

TEST(Coverage, SinglePhotoIsItsCentreWithMargin) {
  const Model m = nadirModel({{10, 20}});
  const Coverage cov = coveragePolygon(m, 0);
  ASSERT_EQ(cov.polygon.size(), 1u);
  EXPECT_DOUBLE_EQ(cov.polygon[0].x, 10);
  EXPECT_NEAR(cov.margin, 0.45 * 300, 1e-9);
  const FootprintSet fs = computeFootprints(m, 0);
  const AreaBounds a = areaBounds(cov, fs.all, kNoExtent);
  EXPECT_NEAR(a.minX, 10 - 135, 1e-9);
  EXPECT_NEAR(a.maxX, 10 + 135, 1e-9);
  EXPECT_NEAR(a.minY, 20 - 135, 1e-9);
  EXPECT_NEAR(a.maxY, 20 + 135, 1e-9);
  // Pixels farther than d from the centre are outside.
  const Grid g = coverageGrid(a, cov);
  EXPECT_TRUE(insideCoverage(g, cov.margin, 10 + 130, 20));
  EXPECT_FALSE(insideCoverage(g, cov.margin, 10 + 100, 20 + 100));
}

TEST(Coverage, CollinearCentresGiveTheOuterSegment) {
  const Model m = nadirModel({{20, 20}, {0, 0}, {10, 10}, {10, 10}});
  const Coverage cov = coveragePolygon(m, 0);
  ASSERT_EQ(cov.polygon.size(), 2u);
  EXPECT_DOUBLE_EQ(cov.polygon[0].x, 0);
  EXPECT_DOUBLE_EQ(cov.polygon[1].x, 20);
  EXPECT_NEAR(cov.margin, 135, 1e-9);
}

TEST(Coverage, MitresAtRightAndFortyFiveDegreeCorners) {
  const Model m = nadirModel({{0, 0}, {100, 0}, {0, 100}, {20, 20}});  // the inner centre drops out
  const Coverage cov = coveragePolygon(m, 0);
  EXPECT_EQ(cov.margin, 0);
  ASSERT_EQ(cov.polygon.size(), 3u);
  const double d = 135;
  // Counter-clockwise from the lowest-left point: the 90 degree corner first.
  EXPECT_NEAR(cov.polygon[0].x, -d, 1e-9);
  EXPECT_NEAR(cov.polygon[0].y, -d, 1e-9);
  EXPECT_NEAR(std::hypot(cov.polygon[0].x, cov.polygon[0].y), d * std::sqrt(2.0), 1e-9);
  // 45 degree corner at (100, 0): mitre along the bisector, d / cos(67.5 deg) away.
  const double far = d / std::cos(67.5 * M_PI / 180);
  EXPECT_NEAR(std::hypot(cov.polygon[1].x - 100, cov.polygon[1].y), far, 1e-6);
  EXPECT_NEAR(cov.polygon[1].y, -d, 1e-9);
}

TEST(Coverage, BevelAtSharpCorner) {
  // Isosceles triangle with a 30 degree apex at the origin, opening towards +x.
  const double a = 15 * M_PI / 180, L = 1000;
  const Model m = nadirModel({{0, 0}, {L * std::cos(a), -L * std::sin(a)}, {L * std::cos(a), L * std::sin(a)}});
  const Coverage cov = coveragePolygon(m, 0);
  ASSERT_EQ(cov.polygon.size(), 4u);  // bevel (2) + two 75 degree mitres
  const double d = 135;
  // The apex is the first hull vertex; its bevel points lie d along the two edge normals.
  const Vec2 nIn{-std::sin(a), std::cos(a)};    // edge from the upper vertex into the apex
  const Vec2 nOut{-std::sin(a), -std::cos(a)};  // edge from the apex to the lower vertex
  EXPECT_NEAR(cov.polygon[0].x, nIn.x * d, 1e-6);
  EXPECT_NEAR(cov.polygon[0].y, nIn.y * d, 1e-6);
  EXPECT_NEAR(cov.polygon[1].x, nOut.x * d, 1e-6);
  EXPECT_NEAR(cov.polygon[1].y, nOut.y * d, 1e-6);
}

TEST(Coverage, AreaIsCutByFootprintsAndExtent) {
  const Model m = nadirModel({{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}});
  const Coverage cov = coveragePolygon(m, 0);
  const FootprintSet fs = computeFootprints(m, 0);
  const AreaBounds a = areaBounds(cov, fs.all, kNoExtent);
  // Square corners get mitres at (-d, -d) etc.; the footprints (200 / 150 m) reach farther.
  EXPECT_NEAR(a.minX, -135, 1e-9);
  EXPECT_NEAR(a.maxX, 1135, 1e-9);
  EXPECT_NEAR(a.minY, -135, 1e-9);
  EXPECT_NEAR(a.maxY, 1135, 1e-9);
  // A smaller footprint union cuts the polygon box.
  const AreaBounds cut = areaBounds(cov, Footprint{-100, -200, 1100, 1050}, kNoExtent);
  EXPECT_NEAR(cut.minX, -100, 1e-9);
  EXPECT_NEAR(cut.minY, -135, 1e-9);
  EXPECT_NEAR(cut.maxX, 1100, 1e-9);
  EXPECT_NEAR(cut.maxY, 1050, 1e-9);
  // The margin of a point coverage widens the box.
  Coverage point{{{5, 5}}, 10};
  const AreaBounds around = areaBounds(point, fs.all, kNoExtent);
  EXPECT_DOUBLE_EQ(around.minX, -5);
  EXPECT_DOUBLE_EQ(around.maxY, 15);
  const AreaBounds big = areaBounds(cov, fs.all, {-5000, -5000, 5000, 5000});
  EXPECT_DOUBLE_EQ(big.minX, a.minX);
  EXPECT_DOUBLE_EQ(big.maxY, a.maxY);
  const AreaBounds small = areaBounds(cov, fs.all, {10, 20, 300, 400});
  EXPECT_DOUBLE_EQ(small.minX, 10);
  EXPECT_DOUBLE_EQ(small.minY, 20);
  EXPECT_DOUBLE_EQ(small.maxX, 300);
  EXPECT_DOUBLE_EQ(small.maxY, 400);
}

TEST(CoverageGrid, SignedDistanceToUnitSquare) {
  Coverage cov;
  cov.polygon = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  const AreaBounds area{-1.75, -1.75, 2.75, 2.75};
  const Grid g = coverageGrid(area, cov);
  EXPECT_EQ(g.w, 10);  // ceil(2 * 4.5) + 1
  EXPECT_EQ(g.h, 10);
  EXPECT_DOUBLE_EQ(g.cell, 0.5);
  EXPECT_DOUBLE_EQ(g.x0, -1.75);
  EXPECT_DOUBLE_EQ(g.y0, 2.75);
  auto cellAt = [&](double x, double y) {
    const int c = static_cast<int>((x - g.x0) / 0.5), r = static_cast<int>((g.y0 - y) / 0.5);
    return g.at(r, c);
  };
  EXPECT_FLOAT_EQ(cellAt(0.5, 0.5), -0.5);
  EXPECT_FLOAT_EQ(cellAt(0.5, 2.0), 1);   // 1 m above the top edge
  EXPECT_FLOAT_EQ(cellAt(-1.5, 0.5), 1.5);
  EXPECT_FLOAT_EQ(cellAt(2.0, 2.0), static_cast<float>(std::sqrt(2.0)));
  EXPECT_TRUE(insideCoverage(g, 0, 0.5, 0.5));
  EXPECT_FALSE(insideCoverage(g, 0, 0.5, 2.0));

  // One point and a segment: plain distances, positive everywhere.
  cov.polygon = {{0, 0}};
  EXPECT_FLOAT_EQ(coverageGrid(area, cov).at(0, 0), static_cast<float>(std::hypot(1.5, 2.5)));
  cov.polygon = {{0, 0}, {2, 0}};
  const Grid seg = coverageGrid(area, cov);
  EXPECT_FLOAT_EQ(seg.at(4, 4), 0.5f);  // (0.5, 0.5) is 0.5 m above the segment

  EXPECT_THROW(coverageGrid({0, 0, 0, 5}, cov), std::runtime_error);
  EXPECT_THROW(coverageGrid({0, 0, kNaN, 5}, cov), std::runtime_error);
}

TEST(Coverage, RealSurvey) {
  SKIP_WITHOUT_SHARED_DATA();
  const Model m = readModels(test::sharedData() + "/brighton_beach/model");
  const double ground = groundHeight(m, kNaN);
  // About 40 m below the photos.
  EXPECT_GT(ground, 140);
  EXPECT_LT(ground, 170);
  const FootprintSet fs = computeFootprints(m, ground);
  ASSERT_EQ(fs.footprints.size(), 18u);
  for (const Footprint& f : fs.footprints) EXPECT_LT(f.minX, f.maxX);
  EXPECT_GT(fs.nativeGsd, 0.005);
  EXPECT_LT(fs.nativeGsd, 0.03);
  const Coverage cov = coveragePolygon(m, ground);
  EXPECT_GE(cov.polygon.size(), 3u);
  const AreaBounds a = areaBounds(cov, fs.all, kNoExtent);
  EXPECT_LT(a.minX, a.maxX);
  const Grid g = coverageGrid(a, cov);
  // Every camera centre is covered.
  for (const Image& img : m.images) EXPECT_TRUE(insideCoverage(g, cov.margin, img.C.x, img.C.y)) << img.name;
}

}  // namespace
}  // namespace skylay
