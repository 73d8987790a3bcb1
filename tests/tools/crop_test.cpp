/*
 * Runs the crop command as a user would and checks its exit status, its exact output lines and the
 * JPEG it writes. Most inputs are tiny rasters laid out so that the expected window can be worked
 * out by hand from the longitude, latitude and size in metres. A test builds its files in its own
 * TempDir, runs the command, then decodes the output through readJpeg and probes a few pixels with
 * a tolerance for JPEG loss. Failing runs are checked for one error line on standard error and for
 * leaving existing files as they were.
 */
#include <geotiff/xtiffio.h>
#include <gtest/gtest.h>
#include <tiffio.h>

#include <filesystem>
#include <cstdio>

#include "geo/georef.h"
#include "geo/geotiff_writer.h"
#include "support/test_support.h"
#include "support/tiff_fixture.h"
#include "geo/tiff_file.h"

namespace skylay {
namespace {

using test::RunResult;
using test::TempDir;

// A geographic 32 x 32 image with pixels of 1/16 degree from (9, 1): at the equator a
// size of 111320 m is exactly one degree, so windows fall on whole pixels. Left half
// red, right half blue, all opaque.
std::string writeGrid(const TempDir& dir, double pixelY = 0.0625) {
  // With the default pixelY the grid covers 9 to 11 degrees east and 1 to -1 degrees north, so
  // (10, 0) is the corner between pixels 15 and 16 in both directions.
  const std::string path = dir.file("grid.tif");
  const int32_t n = 32;
  // The image has a single 512 x 512 tile, larger than the 32 x 32 pixels it shows; the padding
  // stays zero, that is transparent.
  std::vector<uint8_t> tile(512 * 512 * 4, 0);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // Rows in the buffer are 512 pixels apart, the tile's width, not the image's 32. Stepping by
      // n would smear the picture over the first rows.
      uint8_t* p = tile.data() + (size_t(y) * 512 + x) * 4;
      p[0] = x < 16 ? 220 : 0;
      p[2] = x < 16 ? 0 : 220;
      p[3] = 255;
    }
  GeoTiffWriter w(path, n, n, GeoTiffWriter::Rgba8, 512, Georef{4326, 0, 0}, 9, 1, 0.0625, -9999,
                  pixelY);
  // There is no explicit close: the callers read the file as soon as this returns, so they depend
  // on w finishing it when it is destroyed here.
  w.writeTile(0, 0, tile.data());
  return path;
}

// A decoded JPEG, three bytes per pixel in rows without padding. at() checks no bounds, so tests
// assert or expect the size before they probe.
struct Jpeg {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* at(int x, int y) const { return rgb.data() + (size_t(y) * width + x) * 3; }
};

Jpeg readJpeg(const std::string& path) {
  Jpeg j;
  // The decoder fills in width and height through its arguments; at() needs width to find a row.
  j.rgb = test::readTestJpeg(path, j.width, j.height);
  return j;
}

TEST(Crop, PrintsItsLinesAndWritesTheWindow) {
  TempDir dir;
  const std::string tif = writeGrid(dir);
  const std::string out = dir.file("c.jpg");
  // Window 8..24 in both directions; out_px 64 gives 4 x 4 output pixels per source pixel.
  const RunResult r = test::skylay({"crop", tif, "10", "0", "111320", out, "64"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, tif + ": 32x32 EPSG:4326 pixel 0.0625\npixels 8,8 16x16\n");
  EXPECT_EQ(r.err, "");
  // Output column x shows source column 8 + x / 4: x = 10 gives 10.5, in the red half (below 16),
  // and x = 54 gives 21.5, in the blue one. Both probes stay well away from the colour edge at x =
  // 32, where resampling and JPEG blocks mix the halves.
  const Jpeg j = readJpeg(out);
  EXPECT_EQ(j.width, 64);
  EXPECT_EQ(j.height, 64);
  EXPECT_NEAR(j.at(10, 30)[0], 220, 12);  // red half
  EXPECT_NEAR(j.at(10, 30)[2], 0, 12);
  EXPECT_NEAR(j.at(54, 30)[2], 220, 12);  // blue half
  EXPECT_NEAR(j.at(54, 30)[0], 0, 12);

  // A negative size gives the same window.
  const RunResult n = test::skylay({"crop", tif, "10", "0", "-111320", out, "64"});
  EXPECT_EQ(n.out, r.out);
}

TEST(Crop, WindowBeyondTheImageKeepsItsSizeAndIsBlackOutside) {
  TempDir dir;
  const std::string tif = writeGrid(dir);
  const std::string out = dir.file("c.jpg");
  // Longitude 9.25 is column (9.25 - 9) * 16 = 4, and half the 16 pixel window reaches back to -4.
  // The window is not clipped to the image, so the centre of the picture stays on the requested
  // point.
  const RunResult r = test::skylay({"crop", tif, "9.25", "0", "111320", out, "32"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\npixels -4,8 16x16\n"), std::string::npos) << r.out;
  // Two output pixels per source pixel: the outside part fills columns 0 to 7. Column 2 is source
  // column -3, column 20 is source column 6, which is red.
  const Jpeg j = readJpeg(out);
  ASSERT_EQ(j.width, 32);
  ASSERT_EQ(j.height, 32);
  EXPECT_LT(j.at(2, 16)[0], 20);       // outside the image: black
  EXPECT_NEAR(j.at(20, 16)[0], 220, 12);

  // Entirely outside: not an error, all black.
  const RunResult far = test::skylay({"crop", tif, "40", "0", "111320", out, "16"});
  ASSERT_EQ(far.status, 0) << far.err;
  // The same path is used again, so the second run has to replace the first picture. Its window
  // starts at column (40 - 9) * 16 - 8 = 488, far right of the 32 columns.
  const Jpeg black = readJpeg(out);
  EXPECT_EQ(black.width, 16);
  // The largest byte of the picture is tested, with a little room for JPEG rounding.
  EXPECT_LT(*std::max_element(black.rgb.begin(), black.rgb.end()), 8);
}

TEST(Crop, OutputSizeFollowsTheWindowShape) {
  TempDir dir;
  // Rows twice as tall as columns are wide: the window is 16 x 8 pixels.
  const std::string tif = writeGrid(dir, 0.125);
  const std::string out = dir.file("c.jpg");
  // One degree is 16 columns of 0.0625 but 8 rows of 0.125. The equator is row 1 / 0.125 = 8, so
  // the window starts at row 8 - 4 = 4.
  const RunResult r = test::skylay({"crop", tif, "10", "0", "111320", out, "100"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\npixels 8,4 16x8\n"), std::string::npos) << r.out;
  // out_px sets the width; the height follows from the window: 100 * 8 / 16 = 50.
  EXPECT_EQ(readJpeg(out).height, 50);
  // Downsampling: 16 x 8 to 4 x 2, each the mean of a 4 x 4 block.
  ASSERT_EQ(test::skylay({"crop", tif, "10", "0", "111320", out, "4"}).status, 0);
  const Jpeg small = readJpeg(out);
  EXPECT_EQ(small.width, 4);
  EXPECT_EQ(small.height, 2);
  // Default width.
  ASSERT_EQ(test::skylay({"crop", tif, "10", "0", "111320", out}).status, 0);
  // Without out_px the width is 1000, and the height is again half of it.
  EXPECT_EQ(readJpeg(out).width, 1000);
  EXPECT_EQ(readJpeg(out).height, 500);
}

TEST(Crop, FailuresAndTheirMessages) {
  TempDir dir;
  const std::string tif = writeGrid(dir);
  const std::string out = dir.file("c.jpg");
  test::TestTiff plain;
  // All three sources of georeferencing are left out, so the file opens but cannot be placed on
  // the ground.
  plain.withScale = plain.withTiepoint = plain.withGeoKeys = false;
  test::writeTestTiff(dir.file("plain.tif"), plain, test::patternRgba(plain.width, plain.height));
  // This raster is georeferenced, so that its refusal below comes from its single float sample and
  // not from a missing position.
  test::TestTiff floats;
  floats.samples = 1;
  floats.bits = 32;
  floats.isFloat = true;
  floats.epsg = 4326;
  floats.tieX = 9;
  floats.tieY = 1;
  floats.pixelSizeX = floats.pixelSizeY = 0.0625;
  test::writeTestTiff(dir.file("float.tif"), floats, test::patternFloat(floats.width, floats.height));
  test::writeFile(dir.file("garbage.tif"), "II*\0garbage garbage garbage");
  const std::string good = test::readFile(tif);
  // Sixteen bytes keep the start of the TIFF header but lose the image directory that it leads to.
  test::writeFile(dir.file("truncated.tif"), good.substr(0, 16));

  // One complete command line with the exit status and the exact standard error it must give.
  // Status 2 is for a wrong number of arguments, status 1 for arguments or files that are refused.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"crop", tif, "10", "0", "1"}, 2,
       "usage: skylay crop <tif> <lon> <lat> <size_m> <out.jpg> [out_px]\n"},
      {{"crop", tif, "east", "0", "1", out}, 1, "error: crop: <lon> is not a number: east\n"},
      {{"crop", tif, "10", "0", "1", out, "wide"}, 1, "error: crop: <out_px> is not a number: wide\n"},
      {{"crop", tif, "10", "0", "1", out, "64.5"}, 1, "error: crop: <out_px> is not a whole number: 64.5\n"},
      {{"crop", tif, "10", "91", "1", out}, 1, "error: crop: <lat> must be from -90 to 90: 91\n"},
      {{"crop", dir.file("missing.tif"), "10", "0", "1", out}, 1,
       "error: cannot open " + dir.file("missing.tif") + "\n"},
      {{"crop", dir.file("garbage.tif"), "10", "0", "1", out}, 1,
       "error: cannot open " + dir.file("garbage.tif") + "\n"},
      {{"crop", dir.file("truncated.tif"), "10", "0", "1", out}, 1,
       "error: cannot open " + dir.file("truncated.tif") + "\n"},
      {{"crop", dir.file("plain.tif"), "10", "0", "1", out}, 1,
       "error: no georeferencing in " + dir.file("plain.tif") + "\n"},
      {{"crop", tif, "10", "0", "111320", out, "0"}, 1, "error: crop: <out_px> must be from 1 to 65500: 0\n"},
      // A zero-size window on a pixel boundary has nothing to resample.
      {{"crop", tif, "10", "0", "0", out}, 1, "error: the crop window has no pixels\n"},
      {{"crop", tif, "10", "0", "111320", dir.file("no/dir/c.jpg")}, 1,
       "error: cannot create " + dir.file("no/dir/c.jpg") + "\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = test::skylay(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1] << " " << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  // Checked after the whole loop: a refused run must not leave an output file behind, not even an
  // empty one.
  EXPECT_FALSE(std::filesystem::exists(out));

  const RunResult neg = test::skylay({"crop", tif, "10", "0", "111320", out, "-5"});
  EXPECT_EQ(neg.status, 1);
  // rfind with position 0 only matches at the start, so this reads "begins with". The rest of the
  // wording is left open here, unlike in the table above.
  EXPECT_EQ(neg.err.rfind("error: ", 0), 0u) << neg.err;
  const RunResult fl = test::skylay({"crop", dir.file("float.tif"), "10", "0", "111320", out});
  EXPECT_EQ(fl.status, 1);
  EXPECT_NE(fl.err.find("error: "), std::string::npos);
  // Exactly one newline means that no library added a warning of its own next to the message.
  EXPECT_EQ(std::count(fl.err.begin(), fl.err.end(), '\n'), 1) << fl.err;
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(Crop, OutputThatIsTheInputIsRefusedAndAFailedWriteKeepsThePreviousJpeg) {
  TempDir dir;
  const std::string tif = writeGrid(dir);
  const std::string image = test::readFile(tif);
  // Each spelling is another path to the input file, so comparing the two arguments as text would
  // not be enough to notice the clash.
  for (const std::string& out : test::sameFileSpellings(tif)) {
    const RunResult r = test::skylay({"crop", tif, "10", "0", "111320", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: output would overwrite the input: " + out + "\n");
  }
  // Checked after all the spellings, so a run that damaged the input and still printed the right
  // error is caught.
  EXPECT_TRUE(test::readFile(tif) == image);

  const std::string out = dir.file("c.jpg");
  test::writeFile(out, "the previous crop");
  // A width of 0 is refused before any file is made.
  const RunResult r = test::skylay({"crop", tif, "10", "0", "111320", out, "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: crop: <out_px> must be from 1 to 65500: 0\n");
  EXPECT_EQ(test::readFile(out), "the previous crop");
  // The count takes in grid.tif, c.jpg and what the helpers above left in the folder; a temporary
  // file left by a refused run would raise it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 4);
}

TEST(Crop, DamagedInputTilesAreEmptyAndCounted) {
  TempDir dir;
  // 32 x 32 pixels of 1/16 degree from (9, 1) in tiles of 16: tile 0 is the upper left
  // quarter, tile 3 the lower right one.
  test::TestTiff t;
  t.width = t.height = 32;
  t.tileSize = 16;
  t.epsg = 4326;
  t.tieX = 9;
  t.tieY = 1;
  t.pixelSizeX = t.pixelSizeY = 0.0625;
  // Every byte is 200, alpha included, so a black output pixel can only come from a missing tile.
  test::writeTestTiff(dir.file("in.tif"), t, std::vector<uint8_t>(32 * 32 * 4, 200));
  test::damageTiles(dir.file("in.tif"), {0, 3});
  const std::string out = dir.file("c.jpg");
  // 222640 m is two degrees, the whole image, and 32 output pixels make the scale 1:1. Output
  // coordinates are therefore source coordinates, and the four probes below fall in tiles 0, 1, 2
  // and 3 in that order.
  const RunResult r = test::skylay({"crop", dir.file("in.tif"), "10", "0", "222640", out, "32"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, dir.file("in.tif") + ": 32x32 EPSG:4326 pixel 0.0625\npixels 0,0 32x32\n" +
                       "2 input tiles could not be read and are empty\n");
  const Jpeg j = readJpeg(out);
  ASSERT_EQ(j.width, 32);
  // An intact pixel comes out near 200 * 200 / 255 = 157, so the limits of 20 and 120 separate the
  // two kinds clearly.
  EXPECT_LT(j.at(4, 4)[0], 20);     // damaged: black
  EXPECT_GT(j.at(20, 4)[0], 120);   // intact (200, its alpha of 200 applied)
  EXPECT_GT(j.at(4, 20)[0], 120);
  EXPECT_LT(j.at(27, 27)[0], 20);
}

TEST(Crop, MissingProjDatabaseIsOneLine) {
  TempDir dir;
  // The origin is 15 E, 45 N in Web Mercator metres, the point that is cropped below. The braces
  // around the writer end its life, and so complete the file, before the command opens it.
  const std::string mercator = dir.file("mercator.tif");
  { GeoTiffWriter w(mercator, 8, 8, GeoTiffWriter::Rgba8, 512, Georef{3857, 0, 0}, 1669792, 5621521, 1); }
  // PROJ logs some failures on its own (reading the GeoKeys too); only our message may
  // reach standard error.
  for (const auto& [tif, crs] : {std::pair{writeGrid(dir), "EPSG:4326"}, {mercator, "EPSG:3857"}}) {
    // PROJ_DATA names a folder that does not exist. PROJ_LIB, the older variable for the same
    // purpose, is removed as well, or a value inherited from the environment could still lead PROJ
    // to its database.
    const RunResult r =
        test::skylay({"crop", tif, "15", "45", "10", dir.file("c.jpg")},
                     {{"PROJ_DATA", dir.file("no-proj")}, {"PROJ_LIB", test::kUnset}});
    EXPECT_EQ(r.status, 1);
    // The geographic file needs a transform too, so its message reads EPSG:4326 -> EPSG:4326.
    // Comparing the full text also catches any extra line from PROJ.
    EXPECT_EQ(r.err, "error: cannot create transform EPSG:4326 -> " + std::string(crs) + "\n");
  }
}

TEST(Crop, DamagedGeoKeysGiveOneErrorLine) {
  TempDir dir;
  const std::string path = dir.file("keys.tif");
  // XTIFFOpen, unlike TIFFOpen, makes the GeoTIFF tags known to libtiff; without it the
  // TIFFSetField calls for them below would fail.
  TIFF* tif = XTIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 16);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 16);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
  const double scale[3] = {1, 1, 0}, tie[6] = {0, 0, 0, 500000, 5000000, 0};
  TIFFSetField(tif, tiff_tags::kModelPixelScale, 3, scale);
  TIFFSetField(tif, tiff_tags::kModelTiepoint, 6, tie);
  // The projected system's key points into GeoAsciiParams, which the file lacks.
  const uint16_t keys[] = {1, 1, 0, 2, 1024, 0, 1, 1, 3072, 34737, 50, 0};
  // Twelve values: a header of four whose last number is the key count, 2, then four for each key:
  // its id, where its value is stored, the length, and the value or offset.
  TIFFSetField(tif, tiff_tags::kGeoKeyDirectory, 12, keys);
  std::vector<uint8_t> pixels(16 * 16 * 3, 100);
  TIFFWriteEncodedStrip(tif, 0, pixels.data(), static_cast<tmsize_t>(pixels.size()));
  // Closing writes the directory with the tags, so it has to come before the command reads the
  // file.
  XTIFFClose(tif);

  const RunResult r = test::skylay({"crop", path, "15", "45", "10", dir.file("c.jpg")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST(Crop, RealWebMercatorImage) {
  SKIP_WITHOUT_SHARED_DATA();
  TempDir dir;
  const std::string tif = test::sharedData() + "/satellite/rasterio/cogeo.tif";
  const std::string out = dir.file("c.jpg");
  // 100 m on the ground at 37.67 N is about 126 m of Web Mercator, 212 pixels of 0.597 m.
  const RunResult r = test::skylay({"crop", tif, "128.65814", "37.6686", "100", out, "500"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.substr(0, r.out.find('\n') + 1), tif + ": 1024x1024 EPSG:3857 pixel 0.597164\n");
  // The window is parsed rather than compared as text, because its edges may differ by a few
  // pixels with the projection's rounding.
  int x0 = 0, y0 = 0, w = 0, h = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str() + r.out.find('\n') + 1, "pixels %d,%d %dx%d", &x0, &y0, &w, &h), 4)
      << r.out;
  EXPECT_NEAR(w, 212, 3);
  EXPECT_NEAR(h, 212, 3);
  // The point lies in the middle of the 1024 x 1024 image, so the window's centre must be near
  // pixel 512 both ways.
  EXPECT_NEAR(x0 + w / 2, 512, 3);
  EXPECT_NEAR(y0 + h / 2, 512, 3);
  const Jpeg j = readJpeg(out);
  EXPECT_EQ(j.width, 500);
  // The height follows the window's shape, and w and h are rounded separately: 212 x 213 pixels
  // would give 502.
  EXPECT_NEAR(j.height, 500, 8);
}

}  // namespace
}  // namespace skylay
