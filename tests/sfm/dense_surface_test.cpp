#include "sfm/dense_surface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "geo/georef.h"
#include "geo/geotiff_georef.h"
#include "geo/jpeg_codec.h"
#include "support/sample_survey.h"
#include "support/tiff_fixture.h"

namespace skylay {
namespace {

namespace fs = std::filesystem;

// The generator's true model and photos: what the dense points find is matching error alone.
class DenseSurface : public test::SampleSurveyTest<DenseSurface> {
 protected:
  static void SetUpTestSuite() {
    generate({"--size", "800x600", "--lines", "3", "--per-line", "4", "--points", "2000"});
  }

  static DenseOptions options() {
    DenseOptions o;
    o.cell = 0.5;  // coarser than the default, for a quick test
    return o;
  }

  // The true surface: heights at 0.5 m cell centres.
  struct Truth {
    int32_t w = 0, h = 0;
    std::vector<float> z;
    GeoTiffGeoref geo;
    Georef georef;
    // Lowest and highest true height in the 3 x 3 cells around (x, y); false off the grid.
    bool range(double x, double y, float& lo, float& hi) const {
      const auto c = static_cast<int32_t>(std::floor(geo.column(x + georef.ox)));
      const auto r = static_cast<int32_t>(std::floor(geo.row(y + georef.oy)));
      if (c < 1 || r < 1 || c >= w - 1 || r >= h - 1) return false;
      lo = INFINITY, hi = -INFINITY;
      for (int32_t i = r - 1; i <= r + 1; ++i)
        for (int32_t j = c - 1; j <= c + 1; ++j) {
          lo = std::min(lo, z[static_cast<size_t>(i) * w + j]);
          hi = std::max(hi, z[static_cast<size_t>(i) * w + j]);
        }
      return true;
    }
  };
  static Truth truth() {
    Truth t;
    int32_t samples = 0, bits = 0;
    const std::vector<uint8_t> px = test::readTestTiff(path("truth/dsm.tif"), t.w, t.h, samples, bits);
    t.z.resize(static_cast<size_t>(t.w) * t.h);
    std::memcpy(t.z.data(), px.data(), t.z.size() * 4);
    t.geo = readGeoTiffGeoref(path("truth/dsm.tif"));
    t.georef = Georef::load(path("georef.txt"));
    return t;
  }

  static double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  }
};

TEST_F(DenseSurface, PointsLieOnTheGroundAndOnRoofs) {
  const Model sparse = readColmapText(path("model"), Tracks::Keep);
  Model m = sparse;
  const DenseReport r = addDenseSurface(m, path("images"), options());
  ASSERT_GT(r.points, 10000);
  ASSERT_EQ(m.points.size(), sparse.points.size() + static_cast<size_t>(r.points));
  // COLMAP's points stay first, as they were.
  for (size_t i = 0; i < sparse.points.size(); ++i) {
    ASSERT_EQ(m.points[i].z, sparse.points[i].z);
    ASSERT_EQ(m.points[i].track.size(), sparse.points[i].track.size());
  }

  const Truth t = truth();
  std::vector<double> ground, roof;
  double groundZ = 0;
  {
    std::vector<double> all(t.z.begin(), t.z.end());
    groundZ = median(all);
  }
  for (size_t i = sparse.points.size(); i < m.points.size(); ++i) {
    const Point3& p = m.points[i];
    // Usable by ortho's surface model, seen where it is.
    ASSERT_GE(p.trackLength, 3);
    ASSERT_LE(p.error, 2);
    for (const Observation& o : p.track) {
      const Image& im = *std::find_if(m.images.begin(), m.images.end(), [&](const Image& x) { return x.id == o.imageId; });
      const auto px = projectPoint(m.cameras.at(im.cameraId), im, {p.x, p.y, p.z});
      ASSERT_TRUE(px);
      ASSERT_NEAR(px->u, o.pixel.u, 1e-6);
      ASSERT_NEAR(px->v, o.pixel.v, 1e-6);
    }
    float lo, hi;
    if (!t.range(p.x, p.y, lo, hi) || hi - lo > 0.05f) continue;  // slopes and edges apart
    (lo > groundZ + 2 ? roof : ground).push_back(std::fabs(p.z - lo));
  }
  ASSERT_GT(ground.size(), 5000u);
  ASSERT_GT(roof.size(), 100u);
  EXPECT_LT(median(ground), 0.12);
  EXPECT_LT(median(roof), 0.12);
}

// A photo that shows something else (here noise) agrees with no other, so no point uses it,
// and the others still find the surface.
TEST_F(DenseSurface, APhotoThatDisagreesGivesNoPoint) {
  test::TempDir dir;
  const std::string images = dir.file("images");
  fs::copy(path("images"), images);
  const Model sparse = readColmapText(path("model"), Tracks::Keep);
  const Image& odd = sparse.images[sparse.images.size() / 2];
  {
    const RgbImage photo = decodeJpeg(images + "/" + odd.name);
    std::vector<uint8_t> noise(photo.pixels.size());
    std::mt19937 rng(7);
    for (uint8_t& v : noise) v = static_cast<uint8_t>(rng());
    writeJpeg(images + "/" + odd.name, photo.width, photo.height, noise.data(), 90);
  }
  Model m = sparse;
  const DenseReport r = addDenseSurface(m, images, options());
  EXPECT_GT(r.points, 5000);
  const Truth t = truth();
  int64_t off = 0, checked = 0;
  for (size_t i = sparse.points.size(); i < m.points.size(); ++i) {
    const Point3& p = m.points[i];
    for (const Observation& o : p.track) ASSERT_NE(o.imageId, odd.id);
    float lo, hi;
    if (!t.range(p.x, p.y, lo, hi)) continue;
    ++checked;
    off += p.z < lo - 0.3 || p.z > hi + 0.3;
  }
  // Off the true surface (between roof and ground at an edge, or a false match on weak
  // texture): about 5 % of the points on this small survey, which the surface model's
  // medians absorb.
  EXPECT_LT(static_cast<double>(off), 0.08 * static_cast<double>(checked));
}

TEST_F(DenseSurface, NothingWithoutUsableSparsePoints) {
  Model m = readColmapText(path("model"), Tracks::Keep);
  for (Point3& p : m.points) p.error = 5;  // none usable: no heights to search around
  const size_t before = m.points.size();
  EXPECT_EQ(addDenseSurface(m, path("images"), options()).points, 0);
  EXPECT_EQ(m.points.size(), before);
  DenseOptions bad;
  bad.cell = 0;
  EXPECT_THROW(addDenseSurface(m, path("images"), bad), std::invalid_argument);
}

}  // namespace
}  // namespace skylay
