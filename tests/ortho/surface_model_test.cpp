/*
 * Checks the surface model from single passes up to the written file. Small hand-made grids pin
 * down hole filling, the smoothing passes and the max filter, the latter and the median also
 * against plain recomputation on random data. buildDsm is then run on a few placed points, where
 * both the grid and its printed summary line are compared, and writeDsm's tiles are read back with
 * libtiff. A second part generates a sample survey once, builds its surface through the model,
 * footprint and coverage steps in that order, and compares the result with the generator's true
 * heights and with what GDAL reads.
 */
#include "ortho/surface_model.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <random>
#include <sstream>

#include "geo/geotiff_georef.h"
#include "model/model_loading.h"
#include "support/sample_survey.h"
#include "support/test_support.h"
#include "support/tiff_fixture.h"

namespace skylay {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The summary line goes to stdout, so it is captured and returned while the grid comes back
// through `out`. GoogleTest allows one stdout capture at a time, and a throw from buildDsm would
// leave it open: call this only where buildDsm is expected to succeed.
std::string captureDsm(const Model& m, const AreaBounds& a, double cell, double ground, Grid& out) {
  testing::internal::CaptureStdout();
  out = buildDsm(m, a, cell, ground);
  return testing::internal::GetCapturedStdout();
}

// The defaults, error 0.5 and track 3, make a point that buildDsm uses. The tests below pass
// errors of 2.5 and 3 or tracks of 1 and 2 to get points that are left out.
Point3 at(double x, double y, double z, double error = 0.5, int32_t track = 3) {
  return {x, y, z, error, track, {}};
}

TEST(FillHoles, CoarseCellsFillHoles) {
  std::vector<float> row = {2, kNaN, 4};
  // Coarse cells join neighbours in pairs: the first pair holds only the 2, so the hole takes 2
  // and not 3, the mean of its two neighbours. The vector is filled in place.
  fillHoles(row, 3, 1);
  EXPECT_EQ(row, (std::vector<float>{2, 2, 4}));

  // Two levels: the hole block at the right takes the mean of the whole coarse level.
  std::vector<float> g = {1, 3, kNaN, kNaN,  //
                          5, 7, kNaN, kNaN};
  // The left block averages to (1 + 3 + 5 + 7) / 4 = 4. The right block has no height at the first
  // level, so its value comes from the next one, where that 4 is all there is.
  fillHoles(g, 4, 2);
  EXPECT_EQ(g, (std::vector<float>{1, 3, 4, 4, 5, 7, 4, 4}));

  // With no height anywhere there is nothing to spread and the holes stay NaN. NaN is unequal to
  // itself, so the check needs isnan rather than a vector comparison.
  std::vector<float> none = {kNaN, kNaN, kNaN, kNaN, kNaN};
  fillHoles(none, 5, 1);
  for (float v : none) EXPECT_TRUE(std::isnan(v));
  std::vector<float> full = {1, 2};
  fillHoles(full, 2, 1);
  EXPECT_EQ(full, (std::vector<float>{1, 2}));
}

TEST(Smoothing, Passes) {
  std::vector<float> spike(9, 10);
  spike[4] = 30;
  // Eight 10s and one 30 sort with a 10 in the middle, so a lone spike disappears completely.
  EXPECT_FLOAT_EQ(medianPass(spike, 3, 3)[4], 10);

  // Six more 10s, one 10.3 and one 10.5 around a 10: 10.5 is 0.5 m off and left out.
  std::vector<float> mean = {10, 10, 10, 10, 10, 10.3f, 10, 10.5f, 10};
  // The centre counts too, giving seven 10s and the 10.3: 80.3 / 8 = 10.0375. With the 10.5
  // included the mean would be about 10.089 and fail.
  EXPECT_NEAR(tolerantMeanPass(mean, 3, 3)[4], (7 * 10 + 10.3) / 8, 1e-5);

  // A cell 1.5 m below its neighbours is lifted to their height, while one only 0.6 m below keeps
  // its own value.
  std::vector<float> pit(9, 101.5f);
  pit[4] = 100;
  EXPECT_FLOAT_EQ(raiseEdgesPass(pit, 3, 3)[4], 101.5f);
  pit[4] = 100.9f;
  EXPECT_FLOAT_EQ(raiseEdgesPass(pit, 3, 3)[4], 100.9f);
  // Every cell reads the values before the pass: the raised cell does not spread further.
  std::vector<float> step = {0, 0, 0, 0, 5};
  EXPECT_EQ(raiseEdgesPass(step, 5, 1), (std::vector<float>{0, 0, 0, 5, 5}));
}

TEST(Smoothing, MedianMatchesSelection) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-5, 5);
  const int32_t w = 7, h = 5;
  std::vector<float> v(w * h);
  for (float& x : v) x = std::round(dist(rng));  // many ties
  const std::vector<float> got = medianPass(v, w, h);
  for (int32_t r = 0; r < h; ++r)
    for (int32_t c = 0; c < w; ++c) {
      // Clamped indices repeat the border cells, so the window has nine values even at the edges.
      // At the corner (0, 0) the corner value itself is counted four times.
      std::vector<float> win;
      for (int dr = -1; dr <= 1; ++dr)
        for (int dc = -1; dc <= 1; ++dc)
          win.push_back(v[std::clamp(r + dr, 0, h - 1) * w + std::clamp(c + dc, 0, w - 1)]);
      // Of nine values the fifth smallest, index 4, is the median; nth_element puts it there
      // without sorting the rest.
      std::nth_element(win.begin(), win.begin() + 4, win.end());
      EXPECT_EQ(got[r * w + c], win[4]) << r << " " << c;
    }
}

TEST(MaxFilter, RadiusInCellsAndNaN) {
  const double cells[] = {20, 0.3};
  // The 10 m radius is rounded up to whole cells: 10 / 20 = 0.5 becomes 1, and 10 / 0.3 = 33.3
  // becomes 34.
  const int32_t expectR[] = {1, 34};
  for (int k = 0; k < 2; ++k) {
    Grid g{0, 0, cells[k], 80, 3, std::vector<float>(240, 0)};
    // The peak is in row 1 but row 0 is checked, so the maximum has to spread across rows as well
    // as columns.
    g.at(1, 40) = 7;
    const Grid m = maxFilter(g, 10);
    EXPECT_EQ(m.w, 80);
    EXPECT_EQ(m.cell, g.cell);
    const int32_t r = expectR[k];
    for (int32_t c = 0; c < 80; ++c) EXPECT_EQ(m.at(0, c), std::abs(c - 40) <= r ? 7 : 0) << c;
  }
  Grid nan{0, 0, 1, 3, 1, {kNaN, kNaN, 2}};
  // Cell 0 sees only NaN within one cell and gets the -1e30 floor instead of NaN; cell 1 reaches
  // the 2.
  const Grid m = maxFilter(nan, 1);
  EXPECT_EQ(m.data, (std::vector<float>{-1e30f, 2, 2}));
}

TEST(MaxFilter, MatchesBruteForce) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-100, 100);
  const int32_t w = 37, h = 23;
  Grid g{0, 0, 1, w, h, std::vector<float>(w * h)};
  // The first draw makes about one cell in twenty NaN; the second gives the height of the others.
  for (float& x : g.data) x = dist(rng) > 90 ? kNaN : dist(rng);
  // Cells are 1 m, so metres equal cells here. Radius 40 exceeds both grid sides, which makes
  // every window the whole grid.
  for (int r : {1, 2, 5, 11, 40}) {
    const Grid m = maxFilter(g, r);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        // A comparison with NaN is false, so holes never replace `best`, and a window of holes
        // alone keeps the same floor that maxFilter returns.
        float best = -1e30f;
        for (int32_t yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy)
          for (int32_t xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx)
            if (g.at(yy, xx) > best) best = g.at(yy, xx);
        ASSERT_EQ(m.at(y, x), best) << "r " << r << " at " << y << "," << x;
      }
  }
}

TEST(BuildDsm, GeometryLineAndHoles) {
  // 5 x 1 cells of 1 m: cell 0 holds 10 and 12, cell 4 only 20; a point just west of the
  // grid still lands in column 0; unusable points and points a cell or more outside are left out.
  Model m;
  m.points = {at(0.5, 0.5, 10), at(-0.5, 0.2, 12), at(4.5, 0.5, 20), at(2.5, 0.5, 99, 2.5),
              at(2.5, 0.5, 99, 1, 2), at(-1.5, 0.5, 99), at(2.5, 2.5, 99), at(5.5, 0.5, 99)};
  Grid g;
  const std::string out = captureDsm(m, {0, 0, 5, 1}, 1, 0, g);
  // The 40% fits counting cells with at least two points in their 3 x 3 neighbourhood: cells 0 and
  // 1 see both the 10 and the 12, while cells 3 and 4 see only the 20. That is 2 of 5.
  EXPECT_EQ(out, "DSM 5x1 cells, 40% from points\n");
  EXPECT_EQ(g.w, 5);
  EXPECT_EQ(g.h, 1);
  EXPECT_DOUBLE_EQ(g.x0, 0);
  // y0 is the area's northern edge, maxY: rows run from north to south.
  EXPECT_DOUBLE_EQ(g.y0, 1);
  // Two heights 10 and 12 give 12; the lone 20 never counts and its cell is filled.
  for (float v : g.data) EXPECT_FLOAT_EQ(v, 12);
}

TEST(BuildDsm, PercentageLine) {
  Model m;
  m.points = {at(0.5, 1.5, 10), at(0.5, 0.5, 10)};  // column 0 of both rows
  Grid g;
  // Two cells hold a point, yet four count: columns 0 and 1 of both rows each have the two points
  // within one cell, so 4 of 8 gives 50%, and 4 of 6 below gives 66.6667%.
  EXPECT_EQ(captureDsm(m, {0, 0, 4, 2}, 1, 0, g), "DSM 4x2 cells, 50% from points\n");
  EXPECT_EQ(captureDsm(m, {0, 0, 3, 2}, 1, 0, g), "DSM 3x2 cells, 66.6667% from points\n");
  // Fractional sizes round up.
  EXPECT_EQ(captureDsm(m, {0, 0.2, 2.5, 2}, 1, 0, g), "DSM 3x2 cells, 66.6667% from points\n");
}

TEST(BuildDsm, WithoutUsablePointsTheSurfaceIsFlat) {
  Model m;
  Grid g;
  EXPECT_EQ(captureDsm(m, {0, 0, 3, 2}, 1, 7.5, g), "");
  for (float v : g.data) EXPECT_FLOAT_EQ(v, 7.5f);
  // Each point fails in its own way: error too large, track too short, outside the grid, NaN in x,
  // NaN in height. Unlike an empty model, which prints nothing, this one still reports 0%.
  m.points = {at(1, 1, 50, 3), at(1, 1, 50, 0, 1), at(100, 100, 50), at(NAN, 1, 50), at(1, 1, NAN)};
  EXPECT_EQ(captureDsm(m, {0, 0, 3, 2}, 1, 7.5, g), "DSM 3x2 cells, 0% from points\n");
  ASSERT_EQ(g.data.size(), 6u);
  for (float v : g.data) EXPECT_FLOAT_EQ(v, 7.5f);
}

TEST(BuildDsm, RejectsEmptyArea) {
  Model m;
  // First an area of zero width, then a cell size of zero; either must throw before a grid is
  // made.
  EXPECT_THROW(buildDsm(m, {0, 0, 0, 5}, 0.5, 0), std::runtime_error);
  EXPECT_THROW(buildDsm(m, {0, 0, 5, 5}, 0, 0), std::runtime_error);
}

TEST(BuildDsm, RoofEdgeIsRaised) {
  // A 2 m high block on flat ground at 0.5 m cells: the roof keeps its height and the
  // cells next to it are raised by the edge pass.
  Model m;
  for (int i = 0; i < 40; ++i)
    for (int j = 0; j < 40; ++j) {
      // Points sit on the centres of the 40 x 40 cells, two equal ones in each, so no cell depends
      // on a lone height.
      const double x = 0.25 + i * 0.5, y = 0.25 + j * 0.5;
      const bool roof = x > 8 && x < 12 && y > 8 && y < 12;
      m.points.push_back(at(x, y, roof ? 2 : 0));
      m.points.push_back(at(x, y, roof ? 2 : 0));
    }
  Grid g;
  captureDsm(m, {0, 0, 20, 20}, 0.5, 0, g);
  EXPECT_FLOAT_EQ(nearestCell(g, 10, 10), 2);
  EXPECT_FLOAT_EQ(nearestCell(g, 2, 2), 0);
  EXPECT_FLOAT_EQ(nearestCell(g, 7.8, 10), 2);  // raised edge cell just outside the roof
  // 7.8 lies in the first cell west of the roof, which starts at x = 8; 6.8 lies in the third,
  // where the raising must have ended.
  EXPECT_FLOAT_EQ(nearestCell(g, 6.8, 10), 0);
}

TEST(WriteDsm, TilesMaskAndNodata) {
  test::TempDir dir;
  // 300 x 260 cells of 0.5 m: 2 x 2 tiles, the last ones partly beyond the grid.
  Grid dsm{100, 200, 0.5, 300, 260, std::vector<float>(300 * 260)};
  // Each cell's value encodes its row and column, so a shifted or transposed tile shows up.
  for (int32_t r = 0; r < dsm.h; ++r)
    for (int32_t c = 0; c < dsm.w; ++c) dsm.at(r, c) = static_cast<float>(r + c * 0.001);
  // Coverage: inside (negative) west of x = 200, outside east of it.
  Grid cov{100, 200, 0.5, 301, 261, std::vector<float>(301 * 261)};
  // The value is the cell centre's x minus 200: column 199 gives -0.25 and column 200 gives +0.25,
  // which puts the mask's edge exactly between them.
  for (int32_t r = 0; r < cov.h; ++r)
    for (int32_t c = 0; c < cov.w; ++c) cov.at(r, c) = static_cast<float>(100 + (c + 0.5) * 0.5 - 200);
  const std::string path = dir.file("out_dsm.tif");
  writeDsm(path, dsm, cov, 0, Georef{32633, 500000, 4000000});

  TIFF* tif = TIFFOpen(path.c_str(), "r");
  ASSERT_TRUE(tif);
  uint32_t tw = 0, w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  EXPECT_EQ(tw, 256u);
  EXPECT_EQ(w, 300u);
  EXPECT_EQ(h, 260u);
  std::vector<float> tile(256 * 256);
  // TIFFComputeTile takes pixel coordinates, x before y, and not tile numbers; the read size is in
  // bytes, hence the 4 per float.
  ASSERT_GT(TIFFReadEncodedTile(tif, TIFFComputeTile(tif, 0, 0, 0, 0), tile.data(), tile.size() * 4), 0);
  EXPECT_FLOAT_EQ(tile[10 * 256 + 5], dsm.at(10, 5));
  EXPECT_FLOAT_EQ(tile[255 * 256 + 255], -9999);             // x = 227.75: outside
  EXPECT_FLOAT_EQ(tile[3 * 256 + 199], dsm.at(3, 199));      // x = 199.75: inside
  EXPECT_FLOAT_EQ(tile[3 * 256 + 200], -9999);               // x = 200.25: outside
  ASSERT_GT(TIFFReadEncodedTile(tif, TIFFComputeTile(tif, 256, 256, 0, 0), tile.data(), tile.size() * 4), 0);
  // This tile starts at column 256, x = 228.25, so its grid cells are all outside the coverage,
  // and its padding beyond the grid must hold nodata as well.
  for (int r = 0; r < 256; ++r)
    for (int c = 0; c < 256; ++c) ASSERT_FLOAT_EQ(tile[r * 256 + c], -9999) << r << " " << c;
  // The lower left tile starts at row 256, so its row 3 is grid row 259, the last one.
  ASSERT_GT(TIFFReadEncodedTile(tif, TIFFComputeTile(tif, 0, 256, 0, 0), tile.data(), tile.size() * 4), 0);
  EXPECT_FLOAT_EQ(tile[3 * 256 + 10], dsm.at(259, 10));
  EXPECT_FLOAT_EQ(tile[4 * 256 + 10], -9999);  // below the last row
  TIFFClose(tif);

  if (test::haveTool("gdalinfo")) {
    const auto info = test::shell("gdalinfo " + path);
    EXPECT_NE(info.out.find("NoData Value=-9999"), std::string::npos) << info.out;
    // The file's origin is the grid's upper left corner plus the georeference offset: 100 + 500000
    // and 200 + 4000000. The pixel height is negative because rows go south.
    EXPECT_NE(info.out.find("Origin = (500100.000000000000000,4000200.000000000000000)"), std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("Pixel Size = (0.500000000000000,-0.500000000000000)"), std::string::npos);
  }
  EXPECT_THROW(writeDsm(dir.file("no/such/dir_dsm.tif"), dsm, cov, 0, Georef{}), std::runtime_error);
}

}  // namespace
}  // namespace skylay

namespace skylay {
namespace {

// The generator's survey with enough points for a dense surface model; its truth folder
// holds the true surface heights and the grid the ortho command should choose.
class SampleSurveyDsm : public test::SampleSurveyTest<SampleSurveyDsm> {
 protected:
  // GoogleTest calls this once before the suite's first test, so both tests below read the same
  // generated survey.
  static void SetUpTestSuite() {
    generate({"--size", "160x120", "--points", "30000", "--seed", "11", "--truth-gsd", "1"});
  }
};

// Each line is a key followed by numbers; reading stops at the first word that is not a number,
// and a repeated key appends to its list. A file that cannot be opened gives an empty map.
std::map<std::string, std::vector<double>> readGridTxt(const std::string& path) {
  std::ifstream in(path);
  std::map<std::string, std::vector<double>> keys;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string key;
    f >> key;
    double v;
    while (f >> v) keys[key].push_back(v);
  }
  return keys;
}

TEST_F(SampleSurveyDsm, MatchesTheTrueSurface) {
  const Model m = readModels(path("model"));
  const double ground = groundHeight(m, NAN);
  const FootprintSet fs = computeFootprints(m, ground);
  const Coverage cov = coveragePolygon(m, ground);
  const AreaBounds area = areaBounds(cov, fs.all, {NAN, NAN, NAN, NAN});
  auto truth = readGridTxt(path("truth/grid.txt"));
  // Looking up an absent key creates an empty list, so the size is asserted before the elements
  // are read.
  ASSERT_EQ(truth["area"].size(), 4u);
  EXPECT_NEAR(ground, truth["ground_z"][0], 1e-4);
  EXPECT_NEAR(fs.nativeGsd, truth["native_gsd"][0], 1e-9);
  EXPECT_NEAR(area.minX, truth["area"][0], 1e-6);
  EXPECT_NEAR(area.minY, truth["area"][1], 1e-6);
  EXPECT_NEAR(area.maxX, truth["area"][2], 1e-6);
  EXPECT_NEAR(area.maxY, truth["area"][3], 1e-6);
  EXPECT_EQ(cov.margin, truth["coverage_margin"][0]);

  testing::internal::CaptureStdout();
  const Grid dsm = buildDsm(m, area, 0.5, ground);
  const std::string line = testing::internal::GetCapturedStdout();
  // rfind with position 0 can match only at the start, which makes this a prefix test; the
  // percentage after it is left open.
  EXPECT_EQ(line.rfind("DSM " + std::to_string(dsm.w) + "x" + std::to_string(dsm.h) + " cells, ", 0), 0u);
  ASSERT_EQ(truth["dsm"].size(), 5u);
  EXPECT_EQ(dsm.w, truth["dsm"][0]);
  EXPECT_EQ(dsm.h, truth["dsm"][1]);

  int32_t w, h, samples, bits;
  const std::vector<uint8_t> px = test::readTestTiff(path("truth/dsm.tif"), w, h, samples, bits);
  ASSERT_EQ(samples, 1);
  ASSERT_EQ(bits, 32);
  const GeoTiffGeoref geo = readGeoTiffGeoref(path("truth/dsm.tif"));
  const Georef georef = Georef::load(path("georef.txt"));
  const Grid cover = coverageGrid(area, cov);
  std::vector<double> errors;
  for (int32_t r = 0; r < dsm.h; ++r)
    for (int32_t c = 0; c < dsm.w; ++c) {
      const double x = dsm.x0 + (c + 0.5) * dsm.cell, y = dsm.y0 - (r + 0.5) * dsm.cell;
      if (!insideCoverage(cover, cov.margin, x, y)) continue;
      // The surface is in local coordinates and the truth raster in georeferenced ones, so the
      // offset is added first. floor matters west and north of the raster: a plain cast would turn
      // -0.3 into column 0 and get past the range check below.
      const auto tc = static_cast<int32_t>(std::floor(geo.column(x + georef.ox)));
      const auto tr = static_cast<int32_t>(std::floor(geo.row(y + georef.oy)));
      if (tc < 0 || tr < 0 || tc >= w || tr >= h) continue;
      float t;
      // The raster arrives as bytes; memcpy reads a float from them without alignment or aliasing
      // trouble.
      std::memcpy(&t, &px[(static_cast<size_t>(tr) * w + tc) * 4], 4);
      errors.push_back(std::fabs(dsm.at(r, c) - t));
    }
  // At least a third of the cells must have been compared, which also keeps the median below from
  // indexing an empty list.
  ASSERT_GT(errors.size(), static_cast<size_t>(dsm.w) * dsm.h / 3);
  std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
  const double median = errors[errors.size() / 2];
  const double within = static_cast<double>(std::count_if(errors.begin(), errors.end(), [](double e) { return e <= 0.5; })) /
                        static_cast<double>(errors.size());
  std::cout << "surface model vs truth over " << errors.size() << " covered cells: median |error| " << median
            << " m, " << within * 100 << "% within 0.5 m\n";
  RecordProperty("median_abs_error_m", std::to_string(median));
  RecordProperty("share_within_half_metre", std::to_string(within));
  EXPECT_LT(median, 0.05);
  EXPECT_GT(within, 0.85);
}

TEST_F(SampleSurveyDsm, DsmFileOpensInGdalWithNodataOutsideTheCoverage) {
  SKIP_WITHOUT_TOOL("gdalinfo");
  const Model m = readModels(path("model"));
  const double ground = groundHeight(m, NAN);
  const Coverage cov = coveragePolygon(m, ground);
  const AreaBounds area = areaBounds(cov, computeFootprints(m, ground).all, {NAN, NAN, NAN, NAN});
  testing::internal::CaptureStdout();
  const Grid dsm = buildDsm(m, area, 0.5, ground);
  testing::internal::GetCapturedStdout();
  const Grid cover = coverageGrid(area, cov);
  const std::string out = path("run_dsm.tif");
  writeDsm(out, dsm, cover, cov.margin, Georef::load(path("georef.txt")));

  const auto info = test::shell("gdalinfo -stats " + out);
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("Size is " + std::to_string(dsm.w) + ", " + std::to_string(dsm.h)), std::string::npos);
  EXPECT_NE(info.out.find("NoData Value=-9999"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("\"EPSG\",32633"), std::string::npos);
  EXPECT_NE(info.out.find("Type=Float32"), std::string::npos);
  // Statistics skip nodata: the minimum is a real height near the ground, not -9999.
  const auto minPos = info.out.find("STATISTICS_MINIMUM=");
  ASSERT_NE(minPos, std::string::npos) << info.out;
  // 19 is the length of "STATISTICS_MINIMUM="; stod then stops at the first character after the
  // number.
  EXPECT_GT(std::stod(info.out.substr(minPos + 19)), ground - 20);

  int32_t w, h, samples, bits;
  const std::vector<uint8_t> px = test::readTestTiff(out, w, h, samples, bits);
  size_t nodata = 0, outside = 0;
  for (int32_t r = 0; r < h; ++r)
    for (int32_t c = 0; c < w; ++c) {
      float v;
      std::memcpy(&v, &px[(static_cast<size_t>(r) * w + c) * 4], 4);
      // Coverage is tested at the cell centre with the 0.5 m cell size given to buildDsm, the same
      // cells that writeDsm masks.
      const bool in = insideCoverage(cover, cov.margin, dsm.x0 + (c + 0.5) * 0.5, dsm.y0 - (r + 0.5) * 0.5);
      outside += !in;
      nodata += v == -9999;
      if (in) {
        // Exact equality: covered heights must come back from the file unchanged.
        ASSERT_EQ(v, dsm.at(r, c));
      }
    }
  // Without any cell outside, the equality below would hold as 0 = 0 and show nothing about the
  // mask.
  EXPECT_GT(outside, 0u);
  EXPECT_EQ(nodata, outside);
}

}  // namespace
}  // namespace skylay
