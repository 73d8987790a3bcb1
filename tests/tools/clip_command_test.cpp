/*
 * Runs the clip command on small generated TIFFs and checks its exit status, its exact console
 * text and the pixels it writes. Tests state polygons in input pixel coordinates; writeRing turns
 * them into the longitude and latitude text that the command reads, and readImage decodes the
 * result for comparison byte by byte with the generated input. Expected shapes come from
 * arithmetic on the ring, from gdal_rasterize or from recorded digests. Tests share constants and
 * helpers but no files: those that touch the disk each work in their own TempDir.
 */
#include <gtest/gtest.h>
#include <geotiff/xtiffio.h>
#include <tiffio.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "geo/wgs84_transform.h"
#include "support/test_support.h"
#include "support/tiff_fixture.h"

namespace skylay {
namespace {

using test::RunResult;
using test::skylay;
using test::TempDir;
using test::TestTiff;
using test::writeFile;

// The input grid of every test: UTM 33N, upper-left corner (500000, 5000000), 0.5 m pixels.
constexpr double kLeft = 500000, kTop = 5000000, kPixel = 0.5;

// A position on the input grid, where pixel n spans n to n + 1 and has its centre at n + 0.5.
// Vertices ending in .3 or .7 keep upright and level edges clear of the centres, so rounding in
// the reprojection can't flip a pixel.
struct Pixel {
  double col, row;
};

// A tile size of 0 gives a stripped file. Samples and bits stay at the TestTiff defaults, which
// callers pair with four-byte RGBA data.
TestTiff ortho(int32_t width, int32_t height, int32_t tile = 256) {
  TestTiff t;
  t.width = width;
  t.height = height;
  t.tileSize = tile;
  t.pixelSizeX = kPixel;
  t.pixelSizeY = kPixel;
  t.tieX = kLeft;
  t.tieY = kTop;
  return t;
}

// One 32-bit float band on the same grid. A pixel is four bytes here as in RGBA, so the offset
// arithmetic in the tests is the same for both kinds.
TestTiff dsm(int32_t width, int32_t height, int32_t tile = 256) {
  TestTiff t = ortho(width, height, tile);
  t.samples = 1;
  t.bits = 32;
  t.isFloat = true;
  return t;
}

// Writes a ring file in longitude and latitude for vertices given in input pixels.
void writeRing(const std::string& path, const std::vector<Pixel>& ring) {
  Wgs84Transform toLonLat(32633, Wgs84Transform::Direction::ToGeographic);
  std::ostringstream s;
  // 17 significant digits carry a double through text unchanged. The default of 6 would round a
  // longitude near 15 to 0.0001 degrees, about 8 m or 16 pixels here.
  s.precision(17);
  for (const Pixel& p : ring) {
    // Rows grow downwards while northing grows upwards, hence the minus. Pixel (80.3, -40.6)
    // becomes x = 500040.15, y = 5000020.3, which is above the image.
    double x = kLeft + p.col * kPixel, y = kTop - p.row * kPixel;
    toLonLat.convert(x, y);
    s << x << " " << y << "\n";
  }
  writeFile(path, s.str());
}

// The same ring as GeoJSON in the input's metres, for gdal_rasterize.
void writeGeoJson(const std::string& path, const std::vector<Pixel>& ring) {
  std::ostringstream s;
  s.precision(17);
  s << R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{},)"
    << R"("geometry":{"type":"Polygon","coordinates":[[)";
  // GeoJSON wants the first position repeated at the end, so the loop runs one step past the last
  // vertex and the modulo wraps it: 4 vertices give 5 positions. The ring must not be empty, or
  // the modulo would divide by zero.
  for (size_t i = 0; i <= ring.size(); ++i) {
    const Pixel& p = ring[i % ring.size()];
    s << (i ? "," : "") << "[" << kLeft + p.col * kPixel << "," << kTop - p.row * kPixel << "]";
  }
  s << "]]}}]}";
  writeFile(path, s.str());
}

// Decoded pixels in row order, with the samples of a pixel side by side and no padding between
// rows. Tests rely on this to compare whole rows or whole buffers at once.
struct Image {
  int32_t width = 0, height = 0, samples = 0, bits = 0;
  std::vector<uint8_t> data;
  // There is no bounds check, so callers stay within width and height. The cast comes first so
  // that the product is computed in size_t. With 600 RGBA columns, at(0, 2) is byte 2 * 600 * 4 =
  // 4800.
  const uint8_t* at(int32_t x, int32_t y) const {
    return data.data() + (static_cast<size_t>(y) * width + x) * samples * (bits / 8);
  }
};

Image readImage(const std::string& path) {
  Image im;
  im.data = test::readTestTiff(path, im.width, im.height, im.samples, im.bits);
  return im;
}

// Only the printed text comes back, not the exit status. A check that something is absent from it
// therefore needs another beside it that something is present.
std::string gdalinfo(const std::string& path) { return test::shell("gdalinfo '" + path + "'").out; }

std::string originLine(double col, double row) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "Origin = (%.15f,%.15f)", kLeft + col * kPixel, kTop - row * kPixel);
  return buf;
}

// Bad usage ends with status 2, while the failures tested further down end with 1. The named files
// are never created, so the argument count has to be judged before anything is opened.
TEST(Clip, Usage) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"clip"}, {"clip", "a.tif"}, {"clip", "a.tif", "b.tif"}}) {
    const RunResult r = skylay(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "usage: skylay clip <in.tif> <out.tif> <ring.txt> [--threads n]\n");
    EXPECT_EQ(r.out, "");
  }
}

// Most inputs carry a second defect that belongs to a later check, often a ring file that doesn't
// exist. The message then shows which check came first: opening, tiling, pixel format,
// georeferencing, ring, overlap, creating the output.
TEST(Clip, FailuresInTheirOrder) {
  TempDir dir;
  const auto rgba = test::patternRgba(64, 48);
  const std::vector<Pixel> inside{{5.2, 5.2}, {30.7, 5.2}, {30.7, 20.7}};
  writeRing(dir.file("ring.txt"), inside);
  // Columns -30.2 to -10.7 all lie left of column 0, while the rows are within the image, so the
  // overlap fails in one direction only.
  writeRing(dir.file("left.txt"), {{-30.2, 5.2}, {-10.7, 5.2}, {-10.7, 20.7}});
  {
    // Two whole vertices and then a word: the ring has two vertices.
    std::ostringstream s;
    Wgs84Transform toLonLat(32633, Wgs84Transform::Direction::ToGeographic);
    // These offsets are metres, not pixels: 10 m is column 20, row 20.
    double x = kLeft + 10, y = kTop - 10;
    toLonLat.convert(x, y);
    s.precision(17);
    // The numbers after the word would complete a third vertex if the reader skipped the word and
    // went on. The expected message shows that reading stops there.
    s << x << " " << y << " " << x + 0.0001 << " " << y << " end " << x << " " << y - 0.0001;
    writeFile(dir.file("word.txt"), s.str());
  }
  TestTiff stripped = ortho(64, 48, 0);
  stripped.withScale = false;  // not tiled is reported before the missing georeferencing
  test::writeTestTiff(dir.file("stripped.tif"), stripped, rgba);
  TestTiff rgb = ortho(64, 48);
  rgb.samples = 3;
  rgb.withTiepoint = false;  // so is the pixel format
  test::writeTestTiff(dir.file("rgb.tif"), rgb, test::patternRgb(64, 48));
  TestTiff grey16 = ortho(64, 48);
  grey16.samples = 1;
  grey16.bits = 16;
  test::writeTestTiff(dir.file("grey16.tif"), grey16, std::vector<uint8_t>(64 * 48 * 2, 3));
  TestTiff noTie = ortho(64, 48);
  noTie.withTiepoint = false;
  test::writeTestTiff(dir.file("notie.tif"), noTie, rgba);
  test::writeTestTiff(dir.file("in.tif"), ortho(64, 48), rgba);

  // The fields run input, ring, output, but the command takes the output before the ring; the call
  // in the loop reorders them.
  const struct {
    std::string in, ring, out, message;
  } cases[] = {
      {"missing.tif", "missing.txt", "o.tif", "cannot open " + dir.file("missing.tif")},
      {"stripped.tif", "missing.txt", "o.tif", "only tiled GeoTIFFs can be clipped"},
      {"rgb.tif", "missing.txt", "o.tif", "unsupported pixel format"},
      {"grey16.tif", "ring.txt", "o.tif", "unsupported pixel format"},
      {"notie.tif", "missing.txt", "o.tif", "no georeferencing in " + dir.file("notie.tif")},
      {"in.tif", "missing.txt", "o.tif", "the crop polygon needs at least 3 points"},
      {"in.tif", "word.txt", "o.tif", "the crop polygon needs at least 3 points"},
      {"in.tif", "left.txt", "o.tif", "the crop polygon doesn't overlap the image"},
      {"in.tif", "ring.txt", "no/such/dir/o.tif", "cannot create " + dir.file("no/such/dir/o.tif")},
  };
  for (const auto& c : cases) {
    const RunResult r = skylay({"clip", dir.file(c.in), dir.file(c.out), dir.file(c.ring)});
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.err, "error: " + c.message + "\n");
    EXPECT_EQ(r.out.find("done"), std::string::npos);
  }
  // Every case but the last names this output, so none of those failures may leave a file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.file("o.tif")));
}

// Clips the RGBA input with `ring` and checks every output pixel against gdal_rasterize's
// fill of the same polygon at pixel centres: the input's pixel inside, 0,0,0,0 outside.
void checkAgainstRasterize(const std::vector<Pixel>& ring, int32_t x0, int32_t y0, int32_t w,
                           int32_t h) {
  TempDir dir;
  // The expected window x0, y0, w, h covers each pixel that the ring's bounding box touches, cut
  // to the image. A ring reaching down to row 580.1 needs 581 rows, although the centre of row
  // 580, at 580.5, is already below it.
  const int32_t W = 700, H = 600;
  const auto rgba = test::patternRgba(W, H);
  test::writeTestTiff(dir.file("in.tif"), ortho(W, H), rgba);
  writeRing(dir.file("ring.txt"), ring);
  const RunResult r = skylay({"clip", dir.file("in.tif"), dir.file("out.tif"), dir.file("ring.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
            "clip 700x600 -> " + std::to_string(w) + "x" + std::to_string(h) + "\n");
  EXPECT_EQ(r.out.substr(r.out.size() - 5), "done\n");

  const std::string info = gdalinfo(dir.file("out.tif"));
  EXPECT_NE(info.find(originLine(x0, y0)), std::string::npos) << info;
  EXPECT_NE(info.find("Pixel Size = (0.500000000000000,-0.500000000000000)"), std::string::npos);
  // In RGBA output the outside is marked by alpha 0, so no nodata value is expected.
  EXPECT_EQ(info.find("NoData"), std::string::npos);
  // Overviews are looked for only when the longer side exceeds 512: a 680 pixel window must have
  // them, and for one of 291 nothing is checked.
  if (std::max(w, h) > 512) {
    EXPECT_NE(info.find("Overviews: "), std::string::npos) << info;
  }

  writeGeoJson(dir.file("ring.geojson"), ring);
  std::ostringstream cmd;
  cmd.precision(17);
  // The extent goes in as xmin ymin xmax ymax. For the window 20, 0, 680, 581 that is 500010
  // 4999709.5 500350 5000000, and with the size in -ts the mask gets the same 0.5 m grid as the
  // output, so both can be indexed by the same x and y.
  cmd << "gdal_rasterize -q -burn 1 -ot Byte -te " << kLeft + x0 * kPixel << " "
      << kTop - (y0 + h) * kPixel << " " << kLeft + (x0 + w) * kPixel << " " << kTop - y0 * kPixel
      << " -ts " << w << " " << h << " '" << dir.file("ring.geojson") << "' '"
      << dir.file("mask.tif") << "'";
  const RunResult g = test::shell(cmd.str());
  ASSERT_EQ(g.status, 0) << g.err;
  const Image mask = readImage(dir.file("mask.tif"));
  const Image out = readImage(dir.file("out.tif"));
  ASSERT_EQ(out.width, w);
  ASSERT_EQ(out.height, h);
  ASSERT_EQ(mask.width, w);
  size_t inside = 0, wrong = 0;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const bool in = *mask.at(x, y) != 0;
      inside += in;
      static const uint8_t zero[4] = {0, 0, 0, 0};
      // Output pixel (x, y) is input pixel (x0 + x, y0 + y). With x0 = 20 and y0 = 0 the first
      // output pixel is found at input byte 80.
      const uint8_t* expected = in ? rgba.data() + ((size_t(y0) + y) * W + x0 + x) * 4 : zero;
      // The counter moves only on a mismatch, thanks to the short circuit. All mismatches are
      // counted but just the first five are printed, which keeps a wholly wrong image from
      // flooding the log.
      if (std::memcmp(out.at(x, y), expected, 4) != 0 && wrong++ < 5)
        ADD_FAILURE() << "pixel " << x << "," << y << (in ? " inside" : " outside");
    }
  EXPECT_EQ(wrong, 0u);
  // An empty mask and an all-zero output would agree everywhere, so some pixels have to be inside.
  EXPECT_GT(inside, 0u);
}

// The ring spans columns 20.35 to 760.2 and rows -40.6 to 580.1. Cut to the 700 x 600 image that
// leaves columns 20 to 699 and rows 0 to 580, hence 680 x 581 from (20, 0).
TEST(Clip, ConcavePolygonPastTheImageMatchesRasterize) {
  SKIP_WITHOUT_TOOL("gdal_rasterize");
  // Reaches past the right and the top edge; the notch makes rows with four crossings.
  checkAgainstRasterize({{80.3, -40.6}, {760.2, 30.4}, {690.7, 580.1}, {400.45, 250.2},
                         {120.8, 540.9}, {20.35, 300.3}},
                        20, 0, 680, 581);
}

// The edges cross near the middle and form a left and a right lobe, traced in opposite directions.
// Both must be filled, and the wedges above and below the crossing stay empty.
TEST(Clip, BowTieIsFilledEvenOdd) {
  SKIP_WITHOUT_TOOL("gdal_rasterize");
  checkAgainstRasterize({{10.3, 10.2}, {300.7, 290.6}, {300.2, 10.9}, {10.6, 290.1}}, 10, 10, 291,
                        281);
}

TEST(Clip, ProgressPerTileRowAndSameResultOnAnyThreadCount) {
  TempDir dir;
  const int32_t W = 700, H = 1200;
  const auto rgba = test::patternRgba(W, H, false);
  test::writeTestTiff(dir.file("in.tif"), ortho(W, H, 128), rgba);
  // Pixel centres of columns 50..649 and rows 30..1129 lie inside: a 600 x 1100 output.
  writeRing(dir.file("ring.txt"), {{50.3, 30.3}, {649.7, 30.3}, {649.7, 1129.7}, {50.3, 1129.7}});
  std::vector<Image> outs;
  // The progress lines must come out complete and in order with four workers too, since the whole
  // output text is compared.
  for (const char* threads : {"1", "4"}) {
    const std::string out = dir.file(std::string("out") + threads + ".tif");
    const RunResult r = skylay({"clip", dir.file("in.tif"), out, dir.file("ring.txt"), "--threads", threads});
    ASSERT_EQ(r.status, 0) << r.err;
    // Progress counts rows of output tiles: 1100 rows in tiles of 512 round up to 3, whereas the
    // input's 128 pixel tiles would make 10 rows.
    EXPECT_EQ(r.out, "clip 700x1200 -> 600x1100\nPROGRESS 1/3\nPROGRESS 2/3\nPROGRESS 3/3\ndone\n");
    outs.push_back(readImage(out));
  }
  EXPECT_EQ(outs[0].data, outs[1].data);
  ASSERT_EQ(outs[0].width, 600);
  ASSERT_EQ(outs[0].height, 1100);
  bool same = true;
  // Compares a whole output row at a time and stops at the first difference. Row 0 starts at input
  // byte (30 * 700 + 50) * 4 = 84200.
  for (int32_t y = 0; y < 1100 && same; ++y)
    same = std::memcmp(outs[0].at(0, y), rgba.data() + ((size_t(y) + 30) * W + 50) * 4, 600 * 4) == 0;
  EXPECT_TRUE(same) << "the window is the input's pixels, transparent ones included";
  // No file with .level in its name may remain next to the output after a successful run.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().string().find(".level"), std::string::npos);
}

TEST(Clip, SurfaceModelKeepsNodataOutside) {
  TempDir dir;
  const int32_t W = 640, H = 300;
  const auto values = test::patternFloat(W, H);
  test::writeTestTiff(dir.file("dsm.tif"), dsm(W, H), values);
  // The bounding box touches columns 3 to 630 and rows 2 to 298, which gives the 628 x 297 window
  // and the offsets 3 and 2 used below.
  writeRing(dir.file("ring.txt"), {{3.4, 2.2}, {630.6, 150.5}, {3.4, 298.8}});
  const RunResult r = skylay({"clip", dir.file("dsm.tif"), dir.file("out.tif"), dir.file("ring.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "clip 640x300 -> 628x297\nPROGRESS 1/1\ndone\n");
  const Image out = readImage(dir.file("out.tif"));
  ASSERT_EQ(out.samples, 1);
  ASSERT_EQ(out.bits, 32);
  size_t inside = 0, outside = 0;
  const float nodata = -9999.0f;
  for (int32_t y = 0; y < out.height; ++y)
    for (int32_t x = 0; x < out.width; ++x) {
      const uint8_t* p = out.at(x, y);
      const uint8_t* in = values.data() + ((size_t(y) + 2) * W + x + 3) * 4;
      // Pixels are sorted by the output alone: whatever isn't nodata has to equal the input bit
      // for bit. The counts after the loop catch a fill that is far too small or too large.
      if (std::memcmp(p, &nodata, 4) == 0) {
        ++outside;
      } else {
        ++inside;
        ASSERT_EQ(std::memcmp(p, in, 4), 0) << x << "," << y;
      }
    }
  // The triangle covers about 627 * 297 / 2 = 93000 of the 186516 pixels, so both sides clear
  // 50000 with a wide margin.
  EXPECT_GT(inside, 50000u);
  EXPECT_GT(outside, 50000u);
  // The corners of the window are outside the triangle, its middle inside.
  EXPECT_EQ(std::memcmp(out.at(627, 0), &nodata, 4), 0);
  EXPECT_NE(std::memcmp(out.at(100, 148), &nodata, 4), 0);
  if (test::haveTool("gdalinfo")) {
    const std::string info = gdalinfo(dir.file("out.tif"));
    EXPECT_NE(info.find("NoData Value=-9999"), std::string::npos) << info;
    // The window is 628 wide, beyond the size at which RGBA output must have overviews, yet a
    // surface model gets none.
    EXPECT_EQ(info.find("Overviews"), std::string::npos) << info;
    EXPECT_NE(info.find(originLine(3, 2)), std::string::npos) << info;
  }
}

TEST(Clip, RingOrderRepeatsAndDoubleTracing) {
  TempDir dir;
  test::writeTestTiff(dir.file("in.tif"), ortho(200, 150), test::patternRgba(200, 150));
  const std::vector<Pixel> ring{{12.3, 8.8}, {170.6, 20.1}, {120.2, 140.7}, {30.9, 100.4}};
  std::vector<Pixel> closed = ring, reversed(ring.rbegin(), ring.rend()), twice = ring;
  closed.push_back(ring[0]);
  // Tracing the ring twice doubles every edge, so a scan line meets an even number of crossings
  // before any pixel and even-odd filling leaves nothing inside.
  twice.insert(twice.end(), ring.begin(), ring.end());
  const struct {
    std::string name;
    std::vector<Pixel> ring;
  } cases[] = {{"plain", ring}, {"closed", closed}, {"reversed", reversed}, {"twice", twice}};
  std::map<std::string, Image> outs;
  for (const auto& c : cases) {
    writeRing(dir.file(c.name + ".txt"), c.ring);
    const RunResult r = skylay({"clip", dir.file("in.tif"), dir.file(c.name + ".tif"),
                                dir.file(c.name + ".txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    outs[c.name] = readImage(dir.file(c.name + ".tif"));
  }
  EXPECT_EQ(outs["closed"].data, outs["plain"].data);
  EXPECT_EQ(outs["reversed"].data, outs["plain"].data);
  // The window comes from the extent of the vertices and not from the filled area, so the doubled
  // ring keeps its size although every pixel is 0.
  EXPECT_EQ(outs["twice"].width, outs["plain"].width);
  EXPECT_EQ(outs["twice"].data, std::vector<uint8_t>(outs["plain"].data.size(), 0));
}

TEST(Clip, GeographicInputTakesTheRingAsIs) {
  TempDir dir;
  TestTiff t = ortho(100, 80);
  // The grid is in degrees already, so the ring is written directly; writeRing would place its
  // vertices on the UTM grid of the other tests.
  t.epsg = 4326;
  t.pixelSizeX = t.pixelSizeY = 0.001;
  t.tieX = 15;
  t.tieY = 46;
  const auto rgba = test::patternRgba(100, 80);
  test::writeTestTiff(dir.file("in.tif"), t, rgba);
  // Columns 10.3 .. 40.7 and rows 5.2 .. 30.6 of the degree grid.
  writeFile(dir.file("ring.txt"), "15.0103 45.9948 15.0407 45.9948 15.0407 45.9694 15.0103 45.9694");
  const RunResult r = skylay({"clip", dir.file("in.tif"), dir.file("out.tif"), dir.file("ring.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "clip 100x80 -> 31x26\nPROGRESS 1/1\ndone\n");
  const Image out = readImage(dir.file("out.tif"));
  // The centres of columns 10..40 and rows 5..30 are all inside: the whole window.
  for (int32_t y = 0; y < out.height; ++y)
    ASSERT_EQ(std::memcmp(out.at(0, y), rgba.data() + ((y + 5) * 100 + 10) * 4, 31 * 4), 0) << y;
}

TEST(Clip, RefusesSeparatePlanes) {
  SKIP_WITHOUT_TOOL("gdal_translate");
  TempDir dir;
  // The source can be stripped because gdal_translate does the tiling. The output must be tiled,
  // or the earlier check for tiles would answer instead of the one for the pixel format.
  test::writeTestTiff(dir.file("in.tif"), ortho(64, 48, 0), test::patternRgba(64, 48));
  // Tiled RGBA with one plane per band: its tiles hold one byte per pixel.
  const RunResult g = test::shell("gdal_translate -q -co TILED=YES -co INTERLEAVE=BAND '" +
                                  dir.file("in.tif") + "' '" + dir.file("planar.tif") + "'");
  ASSERT_EQ(g.status, 0) << g.err;
  writeRing(dir.file("ring.txt"), {{1.2, 1.2}, {60.7, 1.2}, {60.7, 40.2}});
  const RunResult r = skylay({"clip", dir.file("planar.tif"), dir.file("out.tif"), dir.file("ring.txt")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: unsupported pixel format\n");
}

TEST(Clip, SingleBandWithSeparatePlanesIsClipped) {
  SKIP_WITHOUT_TOOL("gdal_translate");
  TempDir dir;
  const auto values = test::patternFloat(64, 48);
  test::writeTestTiff(dir.file("in.tif"), dsm(64, 48, 0), values);
  // GDAL marks a band-interleaved single band as separate planes; its tiles are the same.
  const RunResult g = test::shell("gdal_translate -q -co TILED=YES -co BLOCKXSIZE=16 -co BLOCKYSIZE=16"
                                  " -co INTERLEAVE=BAND '" + dir.file("in.tif") + "' '" +
                                  dir.file("planar.tif") + "'");
  ASSERT_EQ(g.status, 0) << g.err;
  // An inset of 0.2 still leaves every centre inside, from 0.5 to 63.5 and from 0.5 to 47.5, so
  // the output must equal the whole input.
  writeRing(dir.file("ring.txt"), {{0.2, 0.2}, {63.8, 0.2}, {63.8, 47.8}, {0.2, 47.8}});
  const RunResult r = skylay({"clip", dir.file("planar.tif"), dir.file("out.tif"), dir.file("ring.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "clip 64x48 -> 64x48\nPROGRESS 1/1\ndone\n");
  const Image out = readImage(dir.file("out.tif"));
  ASSERT_EQ(out.width, 64);
  ASSERT_EQ(out.height, 48);
  EXPECT_EQ(out.data, std::vector<uint8_t>(values.begin(), values.end()));
}

TEST(Clip, UndecodableInputTilesReadAsEmptyAndAreCounted) {
  TempDir dir;
  const auto values = test::patternFloat(64, 48);
  test::writeTestTiff(dir.file("dsm.tif"), dsm(64, 48, 16), values);
  // Tile 0 is pixels 0..15 x 0..15; tile 5 is pixels 16..31 x 16..31.
  test::damageTiles(dir.file("dsm.tif"), {0, 5});
  const auto rgba = test::patternRgba(64, 48);
  test::writeTestTiff(dir.file("ortho.tif"), ortho(64, 48, 16), rgba);
  test::damageTiles(dir.file("ortho.tif"), {0, 5});
  writeRing(dir.file("ring.txt"), {{0.2, 0.2}, {63.8, 0.2}, {63.8, 47.8}, {0.2, 47.8}});

  RunResult r = skylay({"clip", dir.file("dsm.tif"), dir.file("out.tif"), dir.file("ring.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  // Damaged tiles don't fail the command: the status stays 0 and the count is printed just before
  // the closing line.
  EXPECT_NE(r.out.find("\n2 input tiles could not be read and are empty\ndone\n"), std::string::npos)
      << r.out;
  Image out = readImage(dir.file("out.tif"));
  ASSERT_EQ(out.width, 64);
  // Empty is the nodata value: 0 would pass for a real height.
  const float nodata = -9999.0f;
  for (auto [x, y] : {std::pair{0, 0}, {15, 15}, {16, 16}, {31, 31}})
    EXPECT_EQ(std::memcmp(out.at(x, y), &nodata, 4), 0) << x << "," << y;
  // Pixels (16, 0) and (0, 16) belong to tiles 1 and 4, the intact neighbours of tile 0 in a grid
  // four tiles wide. The loss must not spread to them.
  EXPECT_EQ(std::memcmp(out.at(16, 0), values.data() + 16 * 4, 4), 0);
  EXPECT_EQ(std::memcmp(out.at(0, 16), values.data() + 16 * 64 * 4, 4), 0);

  r = skylay({"clip", dir.file("ortho.tif"), dir.file("out.tif"), dir.file("ring.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n2 input tiles could not be read and are empty\n"), std::string::npos) << r.out;
  out = readImage(dir.file("out.tif"));
  // For RGBA, empty means transparent, so alpha is what is checked.
  EXPECT_EQ(out.at(5, 5)[3], 0);
  EXPECT_EQ(out.at(20, 20)[3], 0);
  EXPECT_EQ(std::memcmp(out.at(16, 0), rgba.data() + 16 * 4, 4), 0);

  // An intact input says nothing about damage.
  test::writeTestTiff(dir.file("dsm.tif"), dsm(64, 48, 16), values);
  r = skylay({"clip", dir.file("dsm.tif"), dir.file("out.tif"), dir.file("ring.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("could not be read"), std::string::npos) << r.out;
}

TEST(Clip, OutputThatIsAnInputIsRefused) {
  TempDir dir;
  test::writeTestTiff(dir.file("in.tif"), ortho(64, 48), test::patternRgba(64, 48));
  writeRing(dir.file("ring.txt"), {{5.2, 5.2}, {30.7, 5.2}, {30.7, 20.7}});
  const std::string image = test::readFile(dir.file("in.tif"));
  const std::string ring = test::readFile(dir.file("ring.txt"));
  // Other ways to name the same input file, so comparing the paths as text would not be enough.
  // The ring file is added because it is an input as well.
  std::vector<std::string> outputs = test::sameFileSpellings(dir.file("in.tif"));
  outputs.push_back(dir.file("ring.txt"));
  for (const std::string& out : outputs) {
    const RunResult r = skylay({"clip", dir.file("in.tif"), out, dir.file("ring.txt")});
    EXPECT_EQ(r.status, 1) << out;
    EXPECT_EQ(r.err, "error: output would overwrite the input: " + out + "\n");
    // Nothing on standard output means the refusal comes before the line with the sizes.
    EXPECT_EQ(r.out, "");
  }
  // Relative to the working folder, as typed at a terminal.
  const RunResult r = test::shell("cd '" + dir.path().string() + "' && '" + test::skylayExe() +
                                  "' clip in.tif ./in.tif ring.txt");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: output would overwrite the input: ./in.tif\n");
  // Comparing inside EXPECT_TRUE keeps a failure from printing the binary file into the log.
  EXPECT_TRUE(test::readFile(dir.file("in.tif")) == image);
  EXPECT_EQ(test::readFile(dir.file("ring.txt")), ring);
  // The test itself writes two files; the other two entries come with the alternative spellings. A
  // stray output would make a fifth.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 4);
}

TEST(Clip, WorkerFailureStopsTheCommand) {
  TempDir dir;
  writeFile(dir.file("out.tif"), "the previous result");
  // Noise does not compress, so the output outgrows a 32 KiB file size limit at once.
  std::vector<uint8_t> noise(1024 * 1024 * 4);
  uint32_t s = 12345;
  // Takes the top byte of each step, because the low bits of such a generator repeat after short
  // cycles and could be compressed. The fixed seed makes every run the same.
  for (auto& b : noise) b = static_cast<uint8_t>((s = s * 1664525u + 1013904223u) >> 24);
  test::writeTestTiff(dir.file("in.tif"), ortho(1024, 1024, 512), noise);
  writeRing(dir.file("ring.txt"), {{0.2, 0.2}, {1023.8, 0.2}, {1023.8, 1023.8}, {0.2, 1023.8}});
  // Ignoring the signal makes a write past the limit fail with an error instead of killing the
  // process, and an ignored signal stays ignored across exec. The limit is set in the child shell,
  // so the input written above is not affected.
  const RunResult r = test::shell("trap '' XFSZ; ulimit -f 64; exec '" + test::skylayExe() +
                                  "' clip '" + dir.file("in.tif") + "' '" + dir.file("out.tif") +
                                  "' '" + dir.file("ring.txt") + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: TIFF tile write failed\n");
  EXPECT_EQ(r.out.rfind("clip 1024x1024 -> 1024x1024\n", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("done"), std::string::npos);
  // The previous output is untouched and the half-written one is gone.
  EXPECT_EQ(test::readFile(dir.file("out.tif")), "the previous result");
  // The input, the ring and the old output: a leftover partial file would be a fourth.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);
}

}  // namespace
}  // namespace skylay

namespace skylay {
namespace {

// Photo-like RGBA with a transparent corner, and a surface with a nodata hole: fixed here, not
// shared, so the digests below stay tied to these very pixels.
std::vector<uint8_t> photoLike(int32_t w, int32_t h) {
  std::vector<uint8_t> out(size_t(w) * h * 4);
  uint32_t seed = 12345;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      // The generator advances once per pixel, row by row, so changing the loop order would change
      // the image and with it the recorded digests.
      seed = seed * 1664525u + 1013904223u;
      // The top three bits give 0 to 7, shifted to -4 to 3. Red therefore stays between 26 and
      // 213.
      const int noise = static_cast<int>(seed >> 29) - 4;
      uint8_t* p = &out[(size_t(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(std::clamp(int(120 + 90 * std::sin(x * 0.011)) + noise, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(int(100 + 70 * std::cos(y * 0.017)) + noise, 0, 255));
      // A steep ramp that wraps at 256: x = 100, y = 0 gives 300 and is stored as 44.
      p[2] = static_cast<uint8_t>((x * 3 + y * 5) & 0xFF);
      // The colour bytes are written under alpha 0 as well, so the transparent corner is not a
      // block of zeros.
      p[3] = x + y < 300 ? 0 : 255;
    }
  return out;
}

std::vector<uint8_t> surfaceLike(int32_t w, int32_t h) {
  std::vector<uint8_t> out(size_t(w) * h * 4);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      // The hole is a disc of radius 50 around (300, 250), since 50 * 50 = 2500. Heights elsewhere
      // lie between about 147 and 159 for the size used here, far from the nodata value.
      const float v = (x - 300) * (x - 300) + (y - 250) * (y - 250) < 2500
                          ? -9999.0f
                          : static_cast<float>(150 + 3 * std::sin(x * 0.05) + 0.01 * y);
      std::memcpy(&out[(size_t(y) * w + x) * 4], &v, 4);
    }
  return out;
}

// Clip outputs are COGs, and every level decodes to the pixels of the files the previous
// layout (BigTIFF, overview directories after the image) wrote for these inputs: the digests
// and GDAL checksums were taken from those files.
TEST(Clip, OutputsAreCogsWithThePixelsOfThePreviousLayout) {
  SKIP_WITHOUT_COG_VALIDATOR();
  TempDir dir;
  test::writeTestTiff(dir.file("ortho.tif"), ortho(1500, 1100), photoLike(1500, 1100));
  test::writeTestTiff(dir.file("dsm.tif"), dsm(700, 600), surfaceLike(700, 600));
  // One ring serves both inputs. It fits inside the ortho, giving 1461 x 1081, but runs past the
  // right and bottom edges of the 700 x 600 surface, where the window ends at 680 x 590.
  writeRing(dir.file("ring.txt"),
            {{20.5, 10.2}, {1480.7, 40.4}, {1300.2, 700.9}, {800.4, 500.1}, {1450.6, 1090.3}, {60.1, 1080.8}});
  struct Case {
    const char* input;
    // One digest per level, led by width x height x samples. Sizes halve rounding up, 1461 to 731
    // to 366, and end at the first level no larger than 512; the surface has only its full size.
    std::vector<std::string> digests, checksums;
  } cases[] = {
      {"ortho.tif",
       {"1461x1081x4 8c84c6a040e7dd3d", "731x541x4 e7ec1247dc1acb61", "366x271x4 5a8cf7e480bac179"},
       {"Checksum=51816", "Overviews checksum: 50282, 19464", "Checksum=32086", "Overviews checksum: 7034, 21324",
        "Checksum=40138", "Overviews checksum: 45394, 55585", "Checksum=18051", "Overviews checksum: 26897, 26688"}},
      {"dsm.tif", {"680x590x1 12fc30af1d145d02"}, {"Checksum=51806"}},
  };
  for (const Case& c : cases) {
    const std::string out = dir.file(std::string("clip_") + c.input);
    const RunResult r = skylay({"clip", dir.file(c.input), out, dir.file("ring.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::cogProblems(out), "") << out;
    // The explicit length keeps the zero byte, which would otherwise end the string. These four
    // bytes mark a little-endian classic TIFF; a BigTIFF has 43, a plus sign, in place of the
    // asterisk.
    EXPECT_EQ(test::readFile(out).substr(0, 4), std::string("II*\0", 4));
    EXPECT_EQ(test::levelDigests(out), c.digests) << c.input;
    EXPECT_EQ(test::gdalChecksums(out), c.checksums) << c.input;
    // The program's own files are inflated by its tile codec: clipping the result again
    // gives the same pixels.
    const std::string again = dir.file(std::string("again_") + c.input);
    // The ring is georeferenced, so it falls on the same ground although the clipped image starts
    // at pixel (20, 10) of the first input. Pixels outside are empty already, so a second clip
    // must change nothing.
    ASSERT_EQ(skylay({"clip", out, again, dir.file("ring.txt")}).status, 0);
    EXPECT_EQ(test::levelDigests(again), c.digests) << c.input;
  }
}

}  // namespace
}  // namespace skylay
