#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "geo/geotiff_georef.h"
#include "geo/geotiff_writer.h"
#include "geo/overviews.h"
#include "geo/tiff_messages.h"
#include "geo/wgs84_transform.h"
#include "support/ground_texture.h"
#include "support/ortho_fixture.h"
#include "support/test_support.h"
#include "support/tiff_fixture.h"

namespace skylay::test {
namespace {

constexpr double kPi = 3.141592653589793;

// Grey texture of ground coordinates: two octaves of value noise (cells of 7 m and 17 m),
// so edges exist at every scale a 2 m level can see.
double ground(double e, double n) { return 30 + 130 * valueNoise(e, n, 7, 1) + 90 * valueNoise(e, n, 17, 2); }

struct Ortho {
  int epsg = 32633;
  double left = 499700, top = 4983300;  // on the zone's central meridian, 45 deg north
  double pixel = 1;
  int size = 600;
};

// An orthophoto in the program's layout: the GeoTIFF writer, then the pyramid rewrite.
// A corner stays transparent so that the alpha mask takes part.
void writeOrtho(const std::string& path, const Ortho& o) {
  writeTestOrtho(path, o.size, 256, o.epsg, o.left, o.top, o.pixel, [&o](int x, int y, uint8_t* p) {
    if (x < o.size / 5 && y < o.size / 5) return;
    groundColour(ground(o.left + o.pixel * (x + 0.5), o.top - o.pixel * (y + 0.5)), p);
    p[3] = 255;
  });
  buildPyramid(path);
}

// Web map tiles x_y.jpg and tiles.txt covering the orthophoto at zoom z, showing the
// ground moved by (east, north) metres: the orthophoto must move by that much to fit.
void writeTiles(const std::string& dir, const Ortho& o, int z, double east, double north) {
  std::filesystem::create_directories(dir);
  const double n = 256 * std::ldexp(1.0, z);
  int minX = INT32_MAX, minY = INT32_MAX, maxX = INT32_MIN, maxY = INT32_MIN;
  {
    Wgs84Transform toLonLat(o.epsg, Wgs84Transform::Direction::ToGeographic);
    const double span = o.pixel * o.size;
    for (double e : {o.left - 30, o.left + span + 30})
      for (double nn : {o.top + 30, o.top - span - 30}) {
        double lon = e, lat = nn;
        toLonLat.convert(lon, lat);
        const double phi = lat * kPi / 180;
        const int tx = static_cast<int>(std::floor((lon + 180) / 360 * n / 256));
        const int ty = static_cast<int>(
            std::floor((1 - std::log(std::tan(phi) + 1 / std::cos(phi)) / kPi) / 2 * n / 256));
        minX = std::min(minX, tx), maxX = std::max(maxX, tx);
        minY = std::min(minY, ty), maxY = std::max(maxY, ty);
      }
  }
  Wgs84Transform toMap(o.epsg, Wgs84Transform::Direction::ToProjected);
  std::vector<uint8_t> rgb(256 * 256 * 3);
  for (int ty = minY; ty <= maxY; ++ty)
    for (int tx = minX; tx <= maxX; ++tx) {
      for (int j = 0; j < 256; ++j)
        for (int i = 0; i < 256; ++i) {
          // Mean of 2 x 2 samples inside the tile pixel, like a real rendered map.
          double g = 0;
          for (double sy : {0.25, 0.75})
            for (double sx : {0.25, 0.75}) {
              double lon = (tx * 256.0 + i + sx) / n * 360 - 180;
              double lat = std::atan(std::sinh(kPi * (1 - 2 * (ty * 256.0 + j + sy) / n))) * 180 / kPi;
              toMap.convert(lon, lat);
              g += ground(lon - east, lat - north) / 4;
            }
          uint8_t* p = &rgb[3 * (j * 256 + i)];
          groundColour(g, p);
        }
      writeTestJpeg(dir + "/" + std::to_string(tx) + "_" + std::to_string(ty) + ".jpg", 256, 256, rgb, 90);
    }
  // One number a line reads the same as one line.
  writeFile(dir + "/tiles.txt", std::to_string(z) + "\n" + std::to_string(minX) + "\n" +
                                    std::to_string(minY) + "\n" + std::to_string(maxX - minX + 1) +
                                    "\n" + std::to_string(maxY - minY + 1) + "\n");
}

struct AlignResult {
  std::vector<std::string> lines;
  double east = 0, north = 0, ncc = 0, spread = 0;
  int ok = -1;
  std::string eastText, northText;
};

AlignResult align(const std::string& ortho, const std::string& tiles) {
  const RunResult r = skylay({"align", ortho, tiles});
  EXPECT_EQ(r.status, 0) << r.err;
  AlignResult a;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) a.lines.push_back(line);
  if (a.lines.empty() || a.lines.back().rfind("SHIFT ", 0) != 0) {
    ADD_FAILURE() << "no SHIFT line in:\n" << r.out;
    return a;
  }
  std::istringstream shift(a.lines.back().substr(6));
  shift >> a.eastText >> a.northText >> a.ncc >> a.spread >> a.ok;
  a.east = std::stod(a.eastText);
  a.north = std::stod(a.northText);
  return a;
}

std::string g6(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

TEST(AlignTest, FindsAKnownOffsetAndShiftMovesTheOrthophotoOntoTheTiles) {
  TempDir dir;
  const Ortho o;
  const std::string ortho = dir.file("site_ortho.tif");
  writeOrtho(ortho, o);
  // Zoom 16 at 45 deg: tile pixels of about 1.7 m; the 2 m level is closest to 0.9 x 2.39 m.
  writeTiles(dir.file("tiles"), o, 16, 5, 3);

  const AlignResult first = align(ortho, dir.file("tiles"));
  ASSERT_EQ(first.lines.size(), 6u);
  EXPECT_EQ(first.lines[4], "pixel 2 m, search +-26 m, 4 strong quarters");
  EXPECT_NEAR(first.east, 5, 0.25 * 2);
  EXPECT_NEAR(first.north, 3, 0.25 * 2);
  EXPECT_GT(first.ncc, 0.5);
  EXPECT_LT(first.spread, 3.5);
  EXPECT_EQ(first.ok, 1);

  const RunResult moved = skylay({"shift", ortho, first.eastText, first.northText});
  ASSERT_EQ(moved.status, 0) << moved.err;
  const AlignResult second = align(ortho, dir.file("tiles"));
  EXPECT_NEAR(second.east, 0, 0.25 * 2);
  EXPECT_NEAR(second.north, 0, 0.25 * 2);
  EXPECT_EQ(second.ok, 1);
}

TEST(AlignTest, WholeImageShiftAtTheSearchRimIsNotOk) {
  TempDir dir;
  const Ortho o;
  const std::string ortho = dir.file("o.tif");
  writeOrtho(ortho, o);
  // 24.4 m = 12.2 level pixels with R = 13: found, consistent, but at the rim.
  writeTiles(dir.file("tiles"), o, 16, 24.4, 0);
  const AlignResult a = align(ortho, dir.file("tiles"));
  EXPECT_NEAR(a.east, 24.4, 0.5);
  EXPECT_LT(a.spread, 3.5);
  EXPECT_EQ(a.lines[4], "pixel 2 m, search +-26 m, 4 strong quarters");
  EXPECT_EQ(a.ok, 0);
}

// Real imagery: tiles cut on the zoom-18 grid from an EPSG:3857 satellite image. A part of
// that image, moved by a known offset, is found again.
TEST(AlignTest, RealTilesFindTheOffsetOfTheirOwnImage) {
  SKIP_WITHOUT_SHARED_DATA();
  const std::string source = sharedData() + "/satellite/rasterio/cogeo.tif";
  const std::string tiles = sharedData() + "/web_tiles_z18";
  silenceTiffMessages();  // the file carries a GDAL tag libtiff does not know
  const GeoTiffGeoref g = readGeoTiffGeoref(source);
  TIFF* tif = TIFFOpen(source.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  std::vector<uint32_t> raster(static_cast<size_t>(g.width) * g.height);
  ASSERT_TRUE(TIFFReadRGBAImageOriented(tif, g.width, g.height, raster.data(), ORIENTATION_TOPLEFT, 0));
  TIFFClose(tif);

  // A 256-pixel square from the middle, moved 4 m east and 3 m south.
  const int x0 = 384, y0 = 384, size = 256, tile = 256;
  const double east = 4, north = -3;
  TempDir dir;
  const std::string ortho = dir.file("real.tif");
  writeTestOrtho(ortho, size, tile, g.epsg, g.originX + x0 * g.pixelSizeX + east,
                 g.originY - y0 * g.pixelSizeY + north, g.pixelSizeX, [&](int x, int y, uint8_t* q) {
                   const uint32_t p = raster[static_cast<size_t>(y0 + y) * g.width + x0 + x];
                   q[0] = TIFFGetR(p), q[1] = TIFFGetG(p), q[2] = TIFFGetB(p), q[3] = 255;
                 });
  const AlignResult a = align(ortho, tiles);
  ASSERT_EQ(a.lines.size(), 6u);
  EXPECT_EQ(a.lines[4].rfind("pixel 0.597164 m, search +-25.0809 m", 0), 0u) << a.lines[4];
  EXPECT_NEAR(a.east, -east, 0.25 * g.pixelSizeX);
  EXPECT_NEAR(a.north, -north, 0.25 * g.pixelSizeX);
  EXPECT_EQ(a.ok, 1);
}

// A tiled RGBA file with reduced directories of the given widths (all square).
void writeLevels(const std::string& path, double pixel, const std::vector<int>& sizes) {
  GeoTiffWriter writer(path, sizes[0], sizes[0], GeoTiffWriter::Rgba8, 256, Georef{32633, 0, 0},
                       499900, 4983100, pixel);
  std::vector<uint8_t> rgba = patternRgba(256, 256);
  for (int t = 0; t * 256 < sizes[0]; ++t)
    for (int u = 0; u * 256 < sizes[0]; ++u) writer.writeTile(u, t, rgba.data());
  for (size_t i = 1; i < sizes.size(); ++i) {
    const std::vector<uint8_t> level = patternRgba(sizes[i], sizes[i]);
    writer.writeOverview(sizes[i], sizes[i], level.data());
  }
  writer.close();
}

TEST(AlignTest, ChoosesTheLevelClosestToTheTilePixel) {
  TempDir dir;
  const double t16 = 0.9 * 40075016.686 / (256 * 65536.0);
  const std::string ortho = dir.file("levels.tif");
  writeLevels(ortho, t16, {200, 100, 50});
  std::filesystem::create_directories(dir.file("t"));
  // zoom -> expected level pixel size (no tiles: only the level line matters here)
  for (auto [zoom, ps] : {std::pair{16, t16}, {15, 2 * t16}, {14, 4 * t16}, {19, t16}, {11, 4 * t16}}) {
    writeFile(dir.file("t/tiles.txt"), std::to_string(zoom) + " 0 0 0 0");
    const AlignResult a = align(ortho, dir.file("t"));
    ASSERT_EQ(a.lines.size(), 6u);
    EXPECT_EQ(a.lines[4], "pixel " + g6(ps) + " m, search +-" + g6(ps * std::ceil(25 / ps)) +
                              " m, 0 strong quarters")
        << zoom;
  }
  // 25 / 0.6 rounds up to 42 pixels.
  writeLevels(ortho, 0.6, {64});
  EXPECT_EQ(align(ortho, dir.file("t")).lines[4], "pixel 0.6 m, search +-25.2 m, 0 strong quarters");
}

// A little-endian TIFF with the ImageWidth and ImageLength of its first directory set.
std::string withTiffSize(std::string tiff, uint32_t width, uint32_t height) {
  auto get = [&](size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(tiff[at + i]);
    return v;
  };
  auto put = [&](size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) tiff[at + i] = static_cast<char>(v >> (8 * i));
  };
  EXPECT_EQ(tiff.substr(0, 2), "II");
  const size_t ifd = get(4, 4);
  for (uint32_t k = 0, n = get(ifd, 2); k < n; ++k) {
    const size_t entry = ifd + 2 + 12 * k;
    const uint32_t tag = get(entry, 2);
    if (tag != 256 && tag != 257) continue;
    put(entry + 2, 4, 2);  // LONG
    put(entry + 8, tag == 256 ? width : height, 4);
  }
  return tiff;
}

TEST(AlignTest, UnusableTilesAreSkippedAndNothingToMatchIsNoError) {
  TempDir dir;
  const std::string ortho = dir.file("o.tif");
  writeLevels(ortho, 1, {64});
  // The orthophoto lies in tile (8, 5) of zoom 4.
  const std::string tile = "/8_5.jpg";
  const std::vector<uint8_t> flat(256 * 256 * 3, 120);
  std::vector<uint8_t> small = patternRgb(128, 128);
  const std::vector<std::function<void(const std::string&)>> setups = {
      [](const std::string&) {},  // missing
      [&](const std::string& d) { writeTestJpeg(d + tile, 256, 256, flat); },
      [&](const std::string& d) { writeTestJpeg(d + tile, 128, 128, small); },
      [&](const std::string& d) { writeFile(d + tile, "not a jpeg"); },
      // A header that claims 65500 x 65500 pixels (12.9 GB) is refused, not decoded.
      [&](const std::string& d) {
        writeTestJpeg(d + tile, 16, 16, patternRgb(16, 16));
        writeFile(d + tile, withJpegSize(readFile(d + tile), 65500, 65500));
      },
  };
  for (size_t k = 0; k < setups.size(); ++k) {
    const std::string d = dir.file("tiles" + std::to_string(k));
    std::filesystem::create_directories(d);
    writeFile(d + "/tiles.txt", "4 7 4 3 3 and anything after");
    setups[k](d);
    const RunResult r = skylay({"align", ortho, d});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string quarters = "quarter 0: 0, -0 m, ncc -2\nquarter 1: 0, -0 m, ncc -2\n"
                                 "quarter 2: 0, -0 m, ncc -2\nquarter 3: 0, -0 m, ncc -2\n";
    EXPECT_EQ(r.out, quarters + "pixel 1 m, search +-25 m, 0 strong quarters\nSHIFT 0 -0 -2 0 0\n") << k;
  }
  // The largest block, none of its 4096 tiles there: the same answer, without a search.
  const std::string d = dir.file("empty");
  std::filesystem::create_directories(d);
  writeFile(d + "/tiles.txt", "18 0 0 64 64");
  const RunResult r = skylay({"align", ortho, d});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.find("pixel")), "pixel 1 m, search +-25 m, 0 strong quarters\nSHIFT 0 -0 -2 0 0\n");
}

TEST(AlignTest, Failures) {
  TempDir dir;
  const std::string ortho = dir.file("o.tif");
  writeLevels(ortho, 1, {64});
  TestTiff plain;
  plain.withScale = plain.withTiepoint = plain.withGeoKeys = false;
  plain.tileSize = 16;
  writeTestTiff(dir.file("plain.tif"), plain, patternRgba(plain.width, plain.height));
  TestTiff stripped;
  writeTestTiff(dir.file("stripped.tif"), stripped, patternRgba(stripped.width, stripped.height));
  TestTiff rgb;
  rgb.samples = 3;
  rgb.alpha = false;
  rgb.tileSize = 16;
  writeTestTiff(dir.file("rgb.tif"), rgb, patternRgb(rgb.width, rgb.height));
  // An orthophoto whose header claims 300000 pixels square (2 TB of working images).
  TestTiff huge;
  huge.tileSize = 512;
  writeTestTiff(dir.file("huge.tif"), huge, patternRgba(huge.width, huge.height));
  writeFile(dir.file("huge.tif"), withTiffSize(readFile(dir.file("huge.tif")), 300000, 300000));
  TestTiff flat;
  flat.tileSize = 16;
  flat.pixelSizeX = 0;
  writeTestTiff(dir.file("flat.tif"), flat, patternRgba(flat.width, flat.height));

  auto tiles = [&](const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir.file(name));
    if (!text.empty()) writeFile(dir.file(name) + "/tiles.txt", text);
    return dir.file(name);
  };
  const std::string good = tiles("good", "18 1 2 0 0");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{ortho, tiles("none", "")}, "error: bad tiles.txt\n"},
      {{ortho, tiles("short", "18 1 2 3")}, "error: bad tiles.txt\n"},
      {{ortho, tiles("word", "18 x 2 3 4")}, "error: bad tiles.txt\n"},
      {{ortho, tiles("negative", "18 1 2 -3 4")}, "error: bad tiles.txt\n"},
      {{ortho, tiles("deep", "31 1 2 3 4")}, "error: bad zoom 31 in tiles.txt\n"},
      {{ortho, tiles("shallow", "-1 1 2 3 4")}, "error: bad zoom -1 in tiles.txt\n"},
      // Blocks that would allocate hundreds of gigabytes or lie outside their zoom level.
      {{ortho, tiles("huge", "18 0 0 100000 100000")}, "error: bad tiles.txt\n"},
      {{ortho, tiles("widest", "0 0 0 2147483647 2147483647")}, "error: bad tiles.txt\n"},
      {{ortho, tiles("wide", "18 0 0 65 1")}, "error: bad tiles.txt\n"},
      {{ortho, tiles("tall", "18 0 0 1 65")}, "error: bad tiles.txt\n"},
      {{ortho, tiles("east", "4 15 0 2 1")}, "error: bad tiles.txt\n"},
      {{ortho, tiles("south", "4 0 16 1 1")}, "error: bad tiles.txt\n"},
      {{ortho, tiles("west", "4 -1 0 1 1")}, "error: bad tiles.txt\n"},
      {{ortho, tiles("north", "4 0 -1 1 1")}, "error: bad tiles.txt\n"},
      {{dir.file("missing.tif"), good}, "error: cannot open " + dir.file("missing.tif") + "\n"},
      {{dir.file("plain.tif"), good}, "error: no georeferencing\n"},
      {{dir.file("stripped.tif"), good}, "error: not a tiled RGBA orthophoto: " + dir.file("stripped.tif") + "\n"},
      {{dir.file("rgb.tif"), good}, "error: not a tiled RGBA orthophoto: " + dir.file("rgb.tif") + "\n"},
      {{dir.file("flat.tif"), good}, "error: bad pixel size in " + dir.file("flat.tif") + "\n"},
      {{dir.file("huge.tif"), good}, "error: image too large: " + dir.file("huge.tif") + "\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"align"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = skylay(args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "") << c.err;
  }
  const RunResult usage = skylay({"align", ortho});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err, "usage: skylay align <ortho.tif> <tiles_dir>\n");
}

}  // namespace
}  // namespace skylay::test
