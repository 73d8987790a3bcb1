#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "geo/overviews.h"
#include "geo/wgs84_transform.h"
#include "support/ground_texture.h"
#include "support/ortho_fixture.h"
#include "support/png_fixture.h"
#include "support/test_support.h"
#include "support/tiff_fixture.h"

namespace skylay::test {
namespace {

namespace fs = std::filesystem;

constexpr double kPi = 3.141592653589793;
constexpr double kHalfWorld = 20037508.342789244;

// An orthophoto in the program's layout (the GeoTIFF writer, then the pyramid rewrite):
// a textured ground whose blue never drops below 105, a transparent north-west corner and
// a pure red square of `marker` metres centred on (markerE, markerN).
struct Ortho {
  int epsg = 32633;
  double centreLon = 17.5, centreLat = 45;  // 2.5 deg off the zone's meridian: rotated tiles
  double pixel = 0.5;
  int size = 1024;
  double cell = 12;  // texture scale, metres (degrees for a geographic file)
  double marker = 40;
  double markerDx = 60, markerDy = -50;  // marker centre from the centre, metres
  bool pyramid = true;
  // Filled by writeOrtho:
  double left = 0, top = 0, markerE = 0, markerN = 0;
};

void writeOrtho(const std::string& path, Ortho& o) {
  double e = o.centreLon, n = o.centreLat;
  if (o.epsg != 4326) Wgs84Transform(o.epsg, Wgs84Transform::Direction::ToProjected).convert(e, n);
  o.left = e - o.pixel * o.size / 2;
  o.top = n + o.pixel * o.size / 2;
  o.markerE = e + o.markerDx;
  o.markerN = n + o.markerDy;
  writeTestOrtho(path, o.size, 512, o.epsg, o.left, o.top, o.pixel, [&o](int x, int y, uint8_t* p) {
    if (x < o.size / 5 && y < o.size / 5) return;
    const double ge = o.left + o.pixel * (x + 0.5), gn = o.top - o.pixel * (y + 0.5);
    p[3] = 255;
    if (std::fabs(ge - o.markerE) < o.marker / 2 && std::fabs(gn - o.markerN) < o.marker / 2) {
      p[0] = 255;
      return;
    }
    const double g = 30 + 130 * valueNoise(ge, gn, o.cell, 1) + 90 * valueNoise(ge, gn, 2.5 * o.cell, 2);
    groundColour(g, p);
  });
  if (o.pyramid) buildPyramid(path);
}

// The standard XYZ formula, written out here independently of the program.
void lonLatToGlobalPixel(double lon, double lat, int z, double& gx, double& gy) {
  const double n = 256 * std::ldexp(1.0, z);
  const double phi = lat * kPi / 180;
  gx = (lon + 180) / 360 * n;
  gy = (1 - std::log(std::tan(phi) + 1 / std::cos(phi)) / kPi) / 2 * n;
}

struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
  const uint8_t* at(int x, int y) const { return &rgba[4 * (static_cast<size_t>(y) * width + x)]; }
};

// A block of nx x ny tiles from an XYZ folder; missing tiles are transparent.
Image readBlock(const std::string& dir, int z, int x0, int y0, int nx, int ny) {
  Image img;
  img.width = 256 * nx;
  img.height = 256 * ny;
  img.rgba.assign(static_cast<size_t>(img.width) * img.height * 4, 0);
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) {
      const std::string path = dir + "/" + std::to_string(z) + "/" + std::to_string(x0 + i) + "/" +
                               std::to_string(y0 + j) + ".png";
      if (!fs::exists(path)) continue;
      int w = 0, h = 0;
      const std::vector<uint8_t> t = readTestPng(path, w, h);
      EXPECT_EQ(w, 256);
      EXPECT_EQ(h, 256);
      for (int r = 0; r < 256; ++r)
        std::copy_n(&t[4 * 256 * r], 4 * 256, &img.rgba[4 * ((static_cast<size_t>(j) * 256 + r) * img.width + i * 256)]);
    }
  return img;
}

// Tile (tx, ty) of a block.
Image crop(const Image& block, int tx, int ty) {
  Image t;
  t.width = t.height = 256;
  t.rgba.resize(256 * 256 * 4);
  for (int r = 0; r < 256; ++r)
    std::copy_n(block.at(tx * 256, ty * 256 + r), 4 * 256, &t.rgba[4 * 256 * r]);
  return t;
}

// gdalwarp of the orthophoto onto the Web Mercator bounds of that block, as RGBA.
Image gdalBlock(const std::string& ortho, int z, int x0, int y0, int nx, int ny, const std::string& out,
                double shiftPixels = 0) {
  const double span = 2 * kHalfWorld / std::ldexp(1.0, z);
  const double px = span / 256;
  const double minX = -kHalfWorld + x0 * span + shiftPixels * px;
  const double maxY = kHalfWorld - y0 * span;
  std::ostringstream cmd;
  cmd.precision(17);
  cmd << "gdalwarp -q -overwrite -t_srs EPSG:3857 -r bilinear -dstalpha -te " << minX << " "
      << maxY - ny * span << " " << minX + nx * span << " " << maxY << " -ts " << 256 * nx << " "
      << 256 * ny << " '" << ortho << "' '" << out << "'";
  const RunResult r = shell(cmd.str());
  EXPECT_EQ(r.status, 0) << r.err;
  Image img;
  int32_t samples = 0, bits = 0;
  img.rgba = readTestTiff(out, img.width, img.height, samples, bits);
  EXPECT_EQ(samples, 4);
  return img;
}

// Grey of both images after a 3 x 3 box blur, and where both are opaque (with a margin).
struct Pair {
  int width = 0, height = 0;
  std::vector<double> a, b;
  std::vector<uint8_t> valid;
};

Pair blurredPair(const Image& ia, const Image& ib) {
  Pair p;
  p.width = ia.width;
  p.height = ia.height;
  const size_t n = static_cast<size_t>(p.width) * p.height;
  p.a.assign(n, 0);
  p.b.assign(n, 0);
  p.valid.assign(n, 0);
  auto grey = [](const uint8_t* q) { return 0.299 * q[0] + 0.587 * q[1] + 0.114 * q[2]; };
  for (int y = 2; y + 2 < p.height; ++y)
    for (int x = 2; x + 2 < p.width; ++x) {
      bool ok = true;
      double sa = 0, sb = 0;
      for (int dy = -2; dy <= 2 && ok; ++dy)
        for (int dx = -2; dx <= 2 && ok; ++dx) {
          const uint8_t* qa = ia.at(x + dx, y + dy);
          const uint8_t* qb = ib.at(x + dx, y + dy);
          ok = qa[3] == 255 && qb[3] == 255;
          // The red marker has its own edge; the texture is what the match is about.
          ok = ok && qa[2] > 60 && qb[2] > 60;
          if (std::abs(dx) <= 1 && std::abs(dy) <= 1) {
            sa += grey(qa) / 9;
            sb += grey(qb) / 9;
          }
        }
      const size_t i = static_cast<size_t>(y) * p.width + x;
      p.valid[i] = ok;
      p.a[i] = sa;
      p.b[i] = sb;
    }
  return p;
}

// The sub-pixel shift d that best maps b onto a (a(x) ~ b(x + d)), by one least-squares step
// on the gradients, and the mean absolute difference.
struct Comparison {
  double dx = 0, dy = 0, meanDiff = 0;
  size_t pixels = 0;
};

Comparison compare(const Image& ia, const Image& ib) {
  const Pair p = blurredPair(ia, ib);
  double sxx = 0, sxy = 0, syy = 0, sxt = 0, syt = 0, diff = 0;
  Comparison c;
  for (int y = 1; y + 1 < p.height; ++y)
    for (int x = 1; x + 1 < p.width; ++x) {
      const size_t i = static_cast<size_t>(y) * p.width + x;
      if (!p.valid[i] || !p.valid[i - 1] || !p.valid[i + 1] || !p.valid[i - p.width] ||
          !p.valid[i + p.width])
        continue;
      const double gx = (p.b[i + 1] - p.b[i - 1] + p.a[i + 1] - p.a[i - 1]) / 4;
      const double gy = (p.b[i + p.width] - p.b[i - p.width] + p.a[i + p.width] - p.a[i - p.width]) / 4;
      const double t = p.a[i] - p.b[i];
      sxx += gx * gx;
      sxy += gx * gy;
      syy += gy * gy;
      sxt += gx * t;
      syt += gy * t;
      diff += std::fabs(t);
      ++c.pixels;
    }
  const double det = sxx * syy - sxy * sxy;
  if (c.pixels == 0 || det <= 0) return c;
  c.dx = (syy * sxt - sxy * syt) / det;
  c.dy = (sxx * syt - sxy * sxt) / det;
  c.meanDiff = diff / c.pixels;
  return c;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One orthophoto and its tiles at the default zoom range, shared by the tests below.
class TilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    ortho_ = new Ortho;
    writeOrtho(dir_->file("site_ortho.tif"), *ortho_);
    result_ = new RunResult(skylay({"tiles", dir_->file("site_ortho.tif"), dir_->file("map")}));
  }
  static void TearDownTestSuite() {
    delete result_;
    delete ortho_;
    delete dir_;
  }
  static std::string ortho() { return dir_->file("site_ortho.tif"); }
  static std::string map() { return dir_->file("map"); }

  static TempDir* dir_;
  static Ortho* ortho_;
  static RunResult* result_;
};

TempDir* TilesTest::dir_ = nullptr;
Ortho* TilesTest::ortho_ = nullptr;
RunResult* TilesTest::result_ = nullptr;

TEST_F(TilesTest, DefaultZoomsRunFromOneTileToTheOrthophotosOwnPixel) {
  ASSERT_EQ(result_->status, 0) << result_->err;
  // 0.5 m at 45 deg is 0.71 Web Mercator metres: zoom 18 (0.60 m) is nearest. The 512 m
  // square spans about 740 Web Mercator metres: one zoom-15 tile (1223 m) holds it, one
  // of zoom 16 (611 m) does not.
  const std::vector<std::string> out = lines(result_->out);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out.back(), "viewer " + map() + "/index.html");
  EXPECT_EQ(out[out.size() - 2].rfind("zoom 15-18, ", 0), 0u) << out[out.size() - 2];
  EXPECT_EQ(out[0].rfind("PROGRESS ", 0), 0u);
  // Progress ends at the total.
  const std::string last = out[out.size() - 3];
  ASSERT_EQ(last.rfind("PROGRESS ", 0), 0u);
  const size_t slash = last.find('/');
  EXPECT_EQ(last.substr(9, slash - 9), last.substr(slash + 1));
  for (int z = 15; z <= 18; ++z) EXPECT_TRUE(fs::is_directory(map() + "/" + std::to_string(z)));
  EXPECT_FALSE(fs::exists(map() + "/14"));
  EXPECT_FALSE(fs::exists(map() + "/19"));
  EXPECT_FALSE(fs::exists(map() + "/tiles.txt"));
  for (const char* f : {"index.html", "leaflet.js", "leaflet.css", "leaflet-LICENSE", "images/layers.png"})
    EXPECT_TRUE(fs::is_regular_file(map() + "/" + f)) << f;
  // Every file went in under a temporary name and was renamed into place.
  for (const auto& e : fs::recursive_directory_iterator(map()))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST_F(TilesTest, TilesLieWhereGdalwarpPutsThem) {
  SKIP_WITHOUT_TOOL("gdalwarp");
  ASSERT_EQ(result_->status, 0) << result_->err;
  for (int z = 15; z <= 18; ++z) {
    SCOPED_TRACE("zoom " + std::to_string(z));
    double gx = 0, gy = 0;
    lonLatToGlobalPixel(ortho_->centreLon, ortho_->centreLat, z, gx, gy);
    // The 2 x 2 block whose middle is nearest the orthophoto's centre.
    const int x0 = static_cast<int>(std::lround(gx / 256)) - 1;
    const int y0 = static_cast<int>(std::lround(gy / 256)) - 1;
    const Image ours = readBlock(map(), z, x0, y0, 2, 2);
    const Image gdal = gdalBlock(ortho(), z, x0, y0, 2, 2, dir_->file("warp.tif"));
    const Comparison c = compare(ours, gdal);
    ASSERT_GT(c.pixels, 10000u);
    EXPECT_LE(std::hypot(c.dx, c.dy), 0.3) << c.dx << ", " << c.dy;
    EXPECT_LT(c.meanDiff, 2);
    if (z == 18) {
      // The measure itself sees a shift of one pixel.
      const Image moved = gdalBlock(ortho(), z, x0, y0, 2, 2, dir_->file("moved.tif"), 1);
      const Comparison m = compare(ours, moved);
      EXPECT_NEAR(m.dx, -1, 0.3);
      EXPECT_NEAR(m.dy, 0, 0.3);
    }
  }
}

// The red marker is found in the tile that the XYZ formula names for its longitude and
// latitude, at the pixel the formula gives.
void expectMarkerWhereTheFormulaSays(const std::string& map, const Ortho& o, int z) {
  SCOPED_TRACE("zoom " + std::to_string(z));
  double lon = o.markerE, lat = o.markerN;
  Wgs84Transform(o.epsg, Wgs84Transform::Direction::ToGeographic).convert(lon, lat);
  double gx = 0, gy = 0;
  lonLatToGlobalPixel(lon, lat, z, gx, gy);
  const int tx = static_cast<int>(std::floor(gx / 256)), ty = static_cast<int>(std::floor(gy / 256));
  // The tile and its neighbours, so that a marker on a tile edge is whole.
  const Image block = readBlock(map, z, tx - 1, ty - 1, 3, 3);
  double sx = 0, sy = 0, sw = 0;
  for (int y = 0; y < block.height; ++y)
    for (int x = 0; x < block.width; ++x) {
      const uint8_t* p = block.at(x, y);
      // The texture's blue never drops below 105; the marker's is 0.
      const double w = p[3] == 0 ? 0 : std::max(0, 100 - p[2]) * (p[3] / 255.0);
      sx += w * (x + 0.5);
      sy += w * (y + 0.5);
      sw += w;
    }
  ASSERT_GT(sw, 0);
  EXPECT_NEAR(sx / sw, gx - 256 * (tx - 1), 1.0);
  EXPECT_NEAR(sy / sw, gy - 256 * (ty - 1), 1.0);
  EXPECT_TRUE(fs::exists(map + "/" + std::to_string(z) + "/" + std::to_string(tx) + "/" +
                         std::to_string(ty) + ".png"));
}

TEST_F(TilesTest, TileNumbersFollowTheXyzFormula) {
  ASSERT_EQ(result_->status, 0) << result_->err;
  for (int z : {15, 18}) expectMarkerWhereTheFormulaSays(map(), *ortho_, z);
}

TEST_F(TilesTest, OnlyTilesWithSomeCoverageAreWrittenAndPartlyCoveredOnesKeepAlpha) {
  ASSERT_EQ(result_->status, 0) << result_->err;
  int opaque = 0, partial = 0;
  for (const auto& e : fs::recursive_directory_iterator(map() + "/18")) {
    if (!e.is_regular_file()) continue;
    int w = 0, h = 0;
    bool alpha = false;
    const std::vector<uint8_t> t = readTestPng(e.path().string(), w, h, &alpha);
    int covered = 0, full = 0;
    for (size_t i = 3; i < t.size(); i += 4) {
      covered += t[i] != 0;
      full += t[i] == 255;
    }
    EXPECT_GT(covered, 0) << e.path();
    // Fully covered tiles are stored without alpha, the others with it.
    EXPECT_EQ(alpha, full != w * h) << e.path();
    (alpha ? partial : opaque) += 1;
  }
  EXPECT_GT(opaque, 5);
  EXPECT_GT(partial, 5);
}

TEST_F(TilesTest, ViewerShowsTheTilesInAHeadlessBrowser) {
  SKIP_WITHOUT_TOOL("chromium");
  SKIP_WITHOUT_TOOL("python3");
  ASSERT_EQ(result_->status, 0) << result_->err;
  const std::string shot = dir_->file("screenshot.png");
  const RunResult r = shell("python3 '" + std::string(SKYLAY_SOURCE_DIR) +
                            "/tests/web/browser_check.py' \"$(command -v chromium)\" 'file://" +
                            map() + "/index.html' '" + shot + "'");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("ERROR "), std::string::npos) << r.out;
  // The cursor's longitude and latitude at the middle of the page: the orthophoto's centre,
  // where the map was fitted.
  const size_t cursor = r.out.find("CURSOR ");
  ASSERT_NE(cursor, std::string::npos) << r.out;
  double lon = 0, lat = 0;
  char comma = 0;
  std::istringstream(r.out.substr(cursor + 7)) >> lon >> comma >> lat;
  EXPECT_NEAR(lon, ortho_->centreLon, 0.002) << r.out;
  EXPECT_NEAR(lat, ortho_->centreLat, 0.002) << r.out;
  EXPECT_NE(r.out.find("SCALE 100 m\n"), std::string::npos) << r.out;
  // The online base map is off: nothing came from the network.
  EXPECT_NE(r.out.find("ONLINE 0\n"), std::string::npos) << r.out;
  if (const char* keep = std::getenv("SKYLAY_KEEP_SCREENSHOT")) fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
  int w = 0, h = 0;
  const std::vector<uint8_t> px = readTestPng(shot, w, h);
  ASSERT_EQ(w, 800);
  ASSERT_EQ(h, 600);
  // The centre fifth: the page background is #e8e8e8; the orthophoto is neither that nor
  // one flat colour.
  int background = 0, total = 0;
  double sum = 0, sum2 = 0;
  for (int y = h * 2 / 5; y < h * 3 / 5; ++y)
    for (int x = w * 2 / 5; x < w * 3 / 5; ++x) {
      const uint8_t* p = &px[4 * (static_cast<size_t>(y) * w + x)];
      background += std::abs(p[0] - 0xe8) + std::abs(p[1] - 0xe8) + std::abs(p[2] - 0xe8) < 9;
      const double g = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
      sum += g;
      sum2 += g * g;
      ++total;
    }
  EXPECT_LT(background, total / 10);
  const double mean = sum / total;
  EXPECT_GT(std::sqrt(sum2 / total - mean * mean), 10);
}

// A geographic raster of most of the world: across a zoom-2 tile, latitude is far from linear
// in Web Mercator, so the tiles must be placed point by point where the grid is too coarse
// (interpolating it would move the northern and southern tiles by about 0.45 pixel).
TEST(TilesWorldTest, AGeographicWorldRasterMatchesGdalwarpAtZoomOne) {
  SKIP_WITHOUT_TOOL("gdalwarp");
  TempDir dir;
  Ortho o;
  o.epsg = 4326;
  o.centreLon = 0;
  o.centreLat = 0;
  o.pixel = 0.25;
  o.size = 640;  // 160 x 160 degrees
  o.cell = 4;
  o.marker = 8;
  o.markerDx = 30;
  o.markerDy = 50;
  writeOrtho(dir.file("world.tif"), o);
  const RunResult r = skylay({"tiles", dir.file("world.tif"), dir.file("map"), "--zoom", "1-2"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Tile by tile at zoom 2, where the placement errors of a coarse grid would not cancel.
  const Image ours2 = readBlock(dir.file("map"), 2, 0, 0, 4, 4);
  const Image gdal2 = gdalBlock(dir.file("world.tif"), 2, 0, 0, 4, 4, dir.file("warp.tif"));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      SCOPED_TRACE("tile 2/" + std::to_string(x) + "/" + std::to_string(y));
      const Comparison c = compare(crop(ours2, x, y), crop(gdal2, x, y));
      if (c.pixels < 5000) continue;
      EXPECT_LE(std::hypot(c.dx, c.dy), 0.3) << c.dx << ", " << c.dy;
      EXPECT_LT(c.meanDiff, 0.2);
    }
  const Image ours = readBlock(dir.file("map"), 1, 0, 0, 2, 2);
  // The marker at 30 E, 50 N lies where the formula puts it.
  double gx = 0, gy = 0;
  lonLatToGlobalPixel(30, 50, 1, gx, gy);
  const uint8_t* p = ours.at(static_cast<int>(gx), static_cast<int>(gy));
  EXPECT_GT(p[0] - p[2], 100);
}

// Without overviews a low zoom samples the full-resolution image through the tile cache.
TEST(TilesNoOverviewTest, LowZoomsOfAFileWithoutOverviewsAreStillPlacedRight) {
  TempDir dir;
  Ortho o;
  o.pyramid = false;
  o.size = 1400;
  writeOrtho(dir.file("flat.tif"), o);
  const RunResult r = skylay({"tiles", dir.file("flat.tif"), dir.file("map"), "--zoom", "14-15",
                              "--threads", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  expectMarkerWhereTheFormulaSays(dir.file("map"), o, 14);
}

// JPEG tiles lie on white where the orthophoto is not; the align block holds only fully
// covered tiles and align reads it: an orthophoto moved by a known offset is measured.
TEST(TilesAlignBlockTest, JpegTilesAndAnAlignBlockThatAlignReads) {
  TempDir dir;
  Ortho o;
  o.pixel = 8;
  o.size = 768;  // 6 km: several fully covered zoom-14 tiles
  o.cell = 96;
  o.marker = 0;
  const std::string ortho = dir.file("o.tif");
  writeOrtho(ortho, o);
  const RunResult r = skylay({"tiles", ortho, dir.file("map"), "--zoom", "13-14", "--format",
                              "jpeg", "--align-block"});
  ASSERT_EQ(r.status, 0) << r.err;
  int z = 0, x0 = 0, y0 = 0, nx = 0, ny = 0;
  std::istringstream(readFile(dir.file("map/tiles.txt"))) >> z >> x0 >> y0 >> nx >> ny;
  EXPECT_EQ(z, 14);
  ASSERT_GT(nx, 3);
  ASSERT_GT(ny, 3);
  int flat = 0, edgeTiles = 0;
  for (int y = y0; y < y0 + ny; ++y)
    for (int x = x0; x < x0 + nx; ++x) {
      const std::string xyz = dir.file("map/14/" + std::to_string(x) + "/" + std::to_string(y) + ".jpg");
      const std::string block = dir.file("map/" + std::to_string(x) + "_" + std::to_string(y) + ".jpg");
      if (!fs::exists(xyz)) {
        EXPECT_FALSE(fs::exists(block));
        continue;
      }
      int w = 0, h = 0;
      const std::vector<uint8_t> rgb = readTestJpeg(xyz, w, h);
      ASSERT_EQ(w, 256);
      bool white = false;
      for (size_t i = 0; i + 2 < rgb.size(); i += 3) white |= rgb[i] > 250 && rgb[i + 1] > 250 && rgb[i + 2] > 250;
      // The texture is never white: white shows the uncovered part of an edge tile.
      if (white) {
        EXPECT_FALSE(fs::exists(block)) << xyz;
      }
      flat += fs::exists(block);
      edgeTiles += white;
    }
  EXPECT_GE(flat, 4);
  EXPECT_NE(r.out.find("align block: " + std::to_string(flat) + " fully covered tiles of zoom 14\n"),
            std::string::npos) << r.out;
  EXPECT_GT(edgeTiles, 4);

  // Moved 16 m east and 8 m south, the orthophoto must come back by the opposite.
  ASSERT_EQ(skylay({"shift", ortho, "16", "-8"}).status, 0);
  const RunResult a = skylay({"align", ortho, dir.file("map")});
  ASSERT_EQ(a.status, 0) << a.err;
  const std::vector<std::string> out = lines(a.out);
  ASSERT_FALSE(out.empty());
  double east = 0, north = 0, ncc = 0, spread = 0;
  int ok = 0;
  std::istringstream(out.back().substr(6)) >> east >> north >> ncc >> spread >> ok;
  EXPECT_EQ(out.back().rfind("SHIFT ", 0), 0u);
  EXPECT_NEAR(east, -16, 4);
  EXPECT_NEAR(north, 8, 4);
  EXPECT_EQ(ok, 1) << a.out;
}

TEST(TilesErrorsTest, BadInputGivesOneLineErrors) {
  TempDir dir;
  Ortho o;
  o.size = 300;
  writeOrtho(dir.file("o.tif"), o);
  TestTiff rgb;
  rgb.samples = 3;
  rgb.tileSize = 16;
  rgb.alpha = false;
  writeTestTiff(dir.file("rgb.tif"), rgb, patternRgb(rgb.width, rgb.height));
  TestTiff stripped;
  writeTestTiff(dir.file("stripped.tif"), stripped, patternRgba(stripped.width, stripped.height));
  TestTiff dsm;
  dsm.samples = 1;
  dsm.bits = 32;
  dsm.isFloat = true;
  dsm.tileSize = 16;
  writeTestTiff(dir.file("dsm.tif"), dsm, patternFloat(dsm.width, dsm.height));
  TestTiff bare;
  bare.tileSize = 16;
  bare.withScale = false;
  writeTestTiff(dir.file("bare.tif"), bare, patternRgba(bare.width, bare.height));
  writeFile(dir.file("file"), "x");

  const std::string out = dir.file("out");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{dir.file("rgb.tif"), out}, "not a tiled RGBA orthophoto: " + dir.file("rgb.tif")},
      {{dir.file("stripped.tif"), out}, "not a tiled RGBA orthophoto: " + dir.file("stripped.tif")},
      {{dir.file("dsm.tif"), out}, "not a tiled RGBA orthophoto: " + dir.file("dsm.tif")},
      {{dir.file("bare.tif"), out}, "no georeferencing in " + dir.file("bare.tif")},
      {{dir.file("missing.tif"), out}, "cannot open " + dir.file("missing.tif")},
      {{dir.file("file"), out}, "cannot open " + dir.file("file")},
      {{dir.file("o.tif"), dir.file("file/sub")}, "cannot create " + dir.file("file/sub")},
      {{dir.file("o.tif"), out, "--zoom", "3-25"}, "--zoom: must be from 0 to 24: 25"},
      {{dir.file("o.tif"), out, "--zoom", "25"}, "--zoom: must be from 0 to 24: 25"},
      {{dir.file("o.tif"), out, "--zoom", "-1-3"}, "--zoom: must be from 0 to 24: -1"},
      {{dir.file("o.tif"), out, "--zoom", "5-3"}, "--zoom: the first zoom is above the second: 5-3"},
      {{dir.file("o.tif"), out, "--zoom", "1x-3"}, "--zoom: not a number: 1x"},
      {{dir.file("o.tif"), out, "--zoom", "3-"}, "--zoom: not a number: "},
      {{dir.file("o.tif"), out, "--threads", "2.5"}, "--threads: not a whole number: 2.5"},
      {{dir.file("o.tif"), out, "--format", "gif"}, "--format: not png or jpeg: gif"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"tiles"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = skylay(args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.err, "error: " + c.message + "\n");
  }
  // Bad options are found before anything is written.
  EXPECT_FALSE(fs::exists(out));

  // A failure inside a worker (a tile folder that cannot be made) ends the command with its
  // message.
  double gx = 0, gy = 0;
  lonLatToGlobalPixel(o.centreLon, o.centreLat, 18, gx, gy);
  const std::string column = out + "/18/" + std::to_string(static_cast<int>(gx / 256));
  fs::create_directories(out + "/18");
  writeFile(column, "x");
  const RunResult worker = skylay({"tiles", dir.file("o.tif"), out, "--zoom", "18"});
  EXPECT_EQ(worker.status, 1);
  EXPECT_EQ(worker.err, "error: cannot create " + column + "\n");

  // Misuse: the usage line, status 2.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"tiles", dir.file("o.tif")},
        {"tiles", dir.file("o.tif"), out, "--threads"},
        {"tiles", dir.file("o.tif"), out, "--frobnicate"}}) {
    const RunResult usage = skylay(args);
    EXPECT_EQ(usage.status, 2) << args.back();
    EXPECT_EQ(usage.err.rfind("usage: skylay tiles <ortho.tif> <out_dir>", 0), 0u) << usage.err;
  }
}

}  // namespace
}  // namespace skylay::test
