/*
 * Checks polygon masks, reading of georeferenced TIFFs and writing of tiled RGBA files. Input
 * files are made in a temporary directory, mostly by the shared fixture; two helpers here use
 * libtiff and libgeotiff directly for coordinate systems and layouts the fixture lacks. Failure
 * tests compare whole messages, so a change of wording in the code under test has to be repeated
 * here. The writer is checked both by reading its pixels back and by looking at tiles, tags and
 * directories through libtiff.
 */
#include "satellite/raster_io.h"

#include <geotiff/geotiff.h>
#include <geotiff/geotiffio.h>
#include <geotiff/xtiffio.h>
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <functional>
#include <numeric>
#include <stdexcept>

#include "support/test_support.h"
#include "support/tiff_fixture.h"

namespace skylay {
namespace {

using test::TempDir;
using test::TestTiff;
using test::writeFile;
using test::writeTestTiff;

// Returns a fixed text when nothing is thrown, so a missing failure shows up as a readable
// mismatch with the expected message.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

// Replaces the GeoKeys of a test file, for models the fixture does not write.
void setGeoKeys(const std::string& path, int model, int key, int code) {
  // Opened with "r+" so that the pixels and other tags stay and just the keys change. ASSERT_NE
  // leaves this helper alone, not the calling test, and needs a void function.
  TIFF* tif = XTIFFOpen(path.c_str(), "r+");
  ASSERT_NE(tif, nullptr);
  GTIF* gtif = GTIFNew(tif);
  GTIFKeySet(gtif, GTModelTypeGeoKey, TYPE_SHORT, 1, model);
  GTIFKeySet(gtif, GTRasterTypeGeoKey, TYPE_SHORT, 1, RasterPixelIsArea);
  GTIFKeySet(gtif, static_cast<geokey_t>(key), TYPE_SHORT, 1, code);
  // GTIFKeySet changes the keys in memory; this call hands them to the TIFF, and closing the file
  // stores them. It must therefore come before GTIFFree and XTIFFClose.
  GTIFWriteKeys(gtif);
  GTIFFree(gtif);
  XTIFFClose(tif);
}

// A stripped file written straight with libtiff, for layouts the fixture does not make.
void writeOddTiff(const std::string& path, uint16_t planar, uint16_t bits) {
  TIFF* tif = XTIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  const uint32_t w = 16, h = 4;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t{3});
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, planar);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
  // Scale and tiepoint are valid, so a file from here can't be refused for lack of georeferencing
  // and the layout is what gets tested.
  const double scale[3] = {1, 1, 0}, tie[6] = {0, 0, 0, 100, 200, 0};
  TIFFSetField(tif, TIFFTAG_GEOPIXELSCALE, 3, scale);
  TIFFSetField(tif, TIFFTAG_GEOTIEPOINTS, 6, tie);
  // The scanline size follows from the fields set above, so they must come first. With 16 pixels
  // of 3 samples it is 48 bytes at 8 bits, 24 at 4 bits and 72 at 12 bits, or 16 for one separate
  // 8-bit plane.
  std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tif)), 7);
  // Separate planes need one pass per sample; interleaved data is written in a single pass.
  for (uint16_t s = 0; s < (planar == PLANARCONFIG_SEPARATE ? 3 : 1); ++s)
    for (uint32_t y = 0; y < h; ++y) ASSERT_GE(TIFFWriteScanline(tif, row.data(), y, s), 0);
  XTIFFClose(tif);
}

// Mask of a 100 x 100 raster with origin (0, 100) and 1 x 1 pixels.
std::vector<uint8_t> mask100(const std::string& path) {
  return ringMask(path, 100, 100, 0.0, 100.0, 1.0, 1.0);
}

// The message ringMask fails with on the 100 x 100 grid, or "" when it gives a mask.
std::string maskFailure(const std::string& path) {
  try {
    mask100(path);
    return "";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

// The mask holds 0 and 1, so its sum is the number of pixels inside. The size_t start value sets
// the type of the sum; a uint8_t would wrap at 256.
size_t count(const std::vector<uint8_t>& m) { return std::accumulate(m.begin(), m.end(), size_t{0}); }

TEST(RingMask, SquareCoversExactlyItsPixels) {
  TempDir dir;
  // Row numbers run down from y = 100, so y from 90 to 80 covers rows 10 to 19. The edges lie on
  // pixel borders, half a pixel from the nearest centres, so rounding can't change the count of 10
  // x 10.
  writeFile(dir.file("ring.txt"), "10 90\n20 90\n20 80\n10 80\n");
  const auto m = mask100(dir.file("ring.txt"));
  ASSERT_EQ(m.size(), 10000u);
  EXPECT_EQ(count(m), 100u);
  for (int r = 0; r < 100; ++r)
    for (int c = 0; c < 100; ++c)
      EXPECT_EQ(m[r * 100 + c], (r >= 10 && r < 20 && c >= 10 && c < 20) ? 1 : 0)
          << "row " << r << " col " << c;
}

TEST(RingMask, NoRingMasksNothingAndUnusableRingsFail) {
  // An empty path means no polygon, and then the whole raster is marked.
  EXPECT_EQ(count(mask100("")), 10000u);
  TempDir dir;
  writeFile(dir.file("two.txt"), "10 90 20 90");
  // Commas or a leading word are not reported as bad syntax: such a file counts as having too few
  // points, like the one with two.
  writeFile(dir.file("commas.txt"), "10,90,20,90,20,80,10,80");
  writeFile(dir.file("words.txt"), "ring 10 90 20 90 20 80");
  const std::pair<std::string, std::string> cases[] = {
      {dir.file("missing.txt"), "cannot open " + dir.file("missing.txt")},
      {dir.path().string(), "cannot open " + dir.path().string()},
      {dir.file("two.txt"), "the polygon needs at least 3 points"},
      {dir.file("commas.txt"), "the polygon needs at least 3 points"},
      {dir.file("words.txt"), "the polygon needs at least 3 points"},
  };
  for (const auto& [path, message] : cases) EXPECT_EQ(maskFailure(path), message) << path;
}

TEST(RingMask, ExtraNumbersAndClosingVertexChangeNothing) {
  TempDir dir;
  writeFile(dir.file("three.txt"), "10 90 30 90 10 60");
  // Tabs, spaces and line breaks all separate numbers. The seventh number, 55, has no partner and
  // is dropped.
  writeFile(dir.file("seven.txt"), "10\t90\n30  90 10 60 55");
  writeFile(dir.file("closed.txt"), "10 90 30 90 10 60 10 90");
  const auto three = mask100(dir.file("three.txt"));
  EXPECT_GT(count(three), 0u);
  EXPECT_EQ(mask100(dir.file("seven.txt")), three);
  EXPECT_EQ(mask100(dir.file("closed.txt")), three);
}

TEST(RingMask, CutAtTheRasterAndOutsideIt) {
  TempDir dir;
  // Columns -10 to -1 are cut off, which leaves columns 0 to 19 in 10 rows, or 200 pixels.
  writeFile(dir.file("left.txt"), "-10 90 20 90 20 80 -10 80");
  const auto left = mask100(dir.file("left.txt"));
  EXPECT_EQ(count(left), 200u);
  EXPECT_EQ(left[10 * 100 + 0], 1);
  EXPECT_EQ(left[10 * 100 + 19], 1);
  EXPECT_EQ(left[10 * 100 + 20], 0);

  // Beside the raster, or between pixel centres: nothing inside is a failure, not an
  // empty result.
  writeFile(dir.file("away.txt"), "200 90 220 90 220 80 200 80");
  // The sliver ends at x = 10.4, short of the centre of column 10 at 10.5, so it lies within the
  // raster and still marks no pixel.
  writeFile(dir.file("sliver.txt"), "10.1 90 10.4 90 10.4 80");
  for (const char* name : {"away.txt", "sliver.txt"})
    EXPECT_EQ(maskFailure(dir.file(name)), "the polygon doesn't overlap the image") << name;
}

TEST(RingMask, BowTieFillsByEvenOdd) {
  TempDir dir;
  // Crossing diagonals: the two triangles left and right of x = 50 are inside.
  writeFile(dir.file("bowtie.txt"), "0 100 100 0 100 100 0 0");
  const auto m = mask100(dir.file("bowtie.txt"));
  // The centre of this pixel is (2.5, 49.5). Going right from there crosses both diagonals and the
  // right side, three edges, so it is inside. From (50.5, 97.5) in the top triangle it is one
  // diagonal and the right side, two edges, so that is outside.
  EXPECT_EQ(m[50 * 100 + 2], 1);   // left triangle
  EXPECT_EQ(m[50 * 100 + 97], 1);  // right triangle
  EXPECT_EQ(m[2 * 100 + 50], 0);   // top triangle is outside
  EXPECT_EQ(m[97 * 100 + 50], 0);
}

TEST(RingMask, NonSquarePixelsPlaceVertices) {
  TempDir dir;
  // Pixels 2 wide and 0.5 high: the square 10..20 x 80..90 covers cols 5..9 and rows 20..39.
  writeFile(dir.file("ring.txt"), "10 90 20 90 20 80 10 80");
  // Columns are 10 / 2 = 5 up to 20 / 2 = 10, rows (100 - 90) / 0.5 = 20 up to (100 - 80) / 0.5 =
  // 40, with the upper ends left out. Swapped pixel sizes would give other numbers.
  const auto m = ringMask(dir.file("ring.txt"), 50, 200, 0.0, 100.0, 2.0, 0.5);
  EXPECT_EQ(count(m), 5u * 20u);
  EXPECT_EQ(m[20 * 50 + 5], 1);
  EXPECT_EQ(m[39 * 50 + 9], 1);
  EXPECT_EQ(m[40 * 50 + 9], 0);
}

TEST(ReadRaster, ReadsPixelsAndGeoreferencing) {
  TempDir dir;
  TestTiff t;
  t.width = 30;
  t.height = 20;
  t.samples = 3;
  // 20 rows in strips of 7 leave a short last strip of 6 rows.
  t.rowsPerStrip = 7;
  t.pixelSizeX = 10;
  t.pixelSizeY = 10;
  t.tieX = 600000;
  t.tieY = 4000000;
  const auto pixels = test::patternRgb(30, 20);
  writeTestTiff(dir.file("a.tif"), t, pixels);
  Raster r = readRaster(dir.file("a.tif"));
  EXPECT_EQ(r.width, 30);
  EXPECT_EQ(r.height, 20);
  EXPECT_EQ(r.samplesPerPixel, 3);
  EXPECT_EQ(r.bitsPerSample, 8);
  EXPECT_EQ(r.data, pixels);
  EXPECT_EQ(r.originX, 600000);
  EXPECT_EQ(r.originY, 4000000);
  EXPECT_EQ(r.pixelSizeX, 10);
  EXPECT_EQ(r.pixelSizeY, 10);
  EXPECT_EQ(r.epsg, 32633);

  // A tiepoint at raster position (2, 3) moves the origin back to the corner.
  t.tieI = 2;
  t.tieJ = 3;
  writeTestTiff(dir.file("b.tif"), t, pixels);
  r = readRaster(dir.file("b.tif"));
  // The origin is 2 pixels of 10 to the left and 3 pixels up; y grows upwards while rows grow
  // downwards, hence the plus sign.
  EXPECT_EQ(r.originX, 600000 - 20);
  EXPECT_EQ(r.originY, 4000000 + 30);
}

TEST(ReadRaster, SixteenBitSamplesInMachineOrder) {
  TempDir dir;
  TestTiff t;
  t.width = 9;
  t.height = 5;
  t.samples = 4;
  t.bits = 16;
  t.alpha = false;
  std::vector<uint8_t> pixels(9 * 5 * 4 * 2);
  for (size_t i = 0; i < pixels.size() / 2; ++i) {
    // The product wraps at 65536, for example 66 * 997 = 65802 becomes 266. Both bytes vary, so
    // swapped byte order would show.
    const uint16_t v = static_cast<uint16_t>(i * 997);
    std::memcpy(pixels.data() + 2 * i, &v, 2);
  }
  writeTestTiff(dir.file("a.tif"), t, pixels);
  const Raster r = readRaster(dir.file("a.tif"));
  EXPECT_EQ(r.bitsPerSample, 16);
  EXPECT_EQ(r.samplesPerPixel, 4);
  EXPECT_EQ(r.data, pixels);
}

TEST(ReadRaster, CoordinateSystemCodes) {
  TempDir dir;
  TestTiff t;
  t.width = 4;
  t.height = 4;
  t.samples = 3;
  const auto pixels = test::patternRgb(4, 4);
  struct Case {
    int model, key, code, expected;
  } cases[] = {
      {ModelTypeGeographic, GeographicTypeGeoKey, 4269, 4269},
      // libgeotiff turns a zero or unknown geographic code into user-defined (32767).
      {ModelTypeGeographic, GeographicTypeGeoKey, 0, 4326},
      {ModelTypeGeographic, GeographicTypeGeoKey, 40000, 4326},
      {ModelTypeProjected, ProjectedCSTypeGeoKey, 32633, 32633},
      {ModelTypeProjected, ProjectedCSTypeGeoKey, 32718, 32718},
  };
  for (const Case& c : cases) {
    // The fixture must leave its own keys out here, so that the code read back comes from
    // setGeoKeys.
    t.withGeoKeys = false;
    const std::string path = dir.file("k" + std::to_string(c.code) + ".tif");
    writeTestTiff(path, t, pixels);
    setGeoKeys(path, c.model, c.key, c.code);
    EXPECT_EQ(readRaster(path).epsg, c.expected) << c.code;
  }
  t.withGeoKeys = true;
  t.epsg = 4326;
  writeTestTiff(dir.file("wgs.tif"), t, pixels);
  EXPECT_EQ(readRaster(dir.file("wgs.tif")).epsg, 4326);
}

TEST(ReadRaster, Failures) {
  TempDir dir;
  TestTiff t;
  t.width = 20;
  t.height = 20;
  t.samples = 3;
  const auto pixels = test::patternRgb(20, 20);
  // Each broken file is a copy of the good settings with one thing changed, so its message can be
  // put down to that change.
  TestTiff tiled = t;
  tiled.tileSize = 16;
  writeTestTiff(dir.file("tiled.tif"), tiled, pixels);
  writeOddTiff(dir.file("planar.tif"), PLANARCONFIG_SEPARATE, 8);
  writeOddTiff(dir.file("fourbit.tif"), PLANARCONFIG_CONTIG, 4);
  writeOddTiff(dir.file("twelvebit.tif"), PLANARCONFIG_CONTIG, 12);
  TestTiff noScale = t;
  noScale.withScale = false;
  writeTestTiff(dir.file("noscale.tif"), noScale, pixels);
  TestTiff noTie = t;
  noTie.withTiepoint = false;
  writeTestTiff(dir.file("notie.tif"), noTie, pixels);
  writeFile(dir.file("text.tif"), "not a tiff");

  const struct {
    std::string file, message;
  } cases[] = {
      {"missing.tif", "cannot open " + dir.file("missing.tif")},
      {"text.tif", "cannot open " + dir.file("text.tif")},
      {"tiled.tif", "unsupported TIFF layout"},
      {"planar.tif", "unsupported TIFF layout"},
      {"fourbit.tif", "unsupported TIFF layout"},
      {"twelvebit.tif", "unsupported TIFF layout"},
      {"noscale.tif", "no georeferencing in " + dir.file("noscale.tif")},
      {"notie.tif", "no georeferencing in " + dir.file("notie.tif")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure([&] { readRaster(dir.file(c.file)); }), c.message) << c.file;
  // The odd layouts themselves are fine for libtiff: only the bit depth is refused.
  writeOddTiff(dir.file("plain.tif"), PLANARCONFIG_CONTIG, 8);
  EXPECT_EQ(readRaster(dir.file("plain.tif")).data.size(), 16u * 4 * 3);
}

TEST(WriteRgba, TilesGridAndOverviews) {
  TempDir dir;
  const std::string path = dir.file("o.tif");
  const auto rgba = test::patternRgba(1000, 600, false);
  writeRgba(path, 1000, 600, rgba, 32633, 500000, 4000000, 0.5, 0.25);

  int32_t w = 0, h = 0, spp = 0, bits = 0;
  EXPECT_EQ(test::readTestTiff(path, w, h, spp, bits), rgba);
  EXPECT_EQ(w, 1000);
  EXPECT_EQ(h, 600);
  EXPECT_EQ(spp, 4);

  TIFF* tif = XTIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  EXPECT_TRUE(TIFFIsTiled(tif));
  // 1000 x 600 needs 2 x 2 tiles of 512. Tile 3 is the lower right one and holds 1000 - 512 = 488
  // columns and 600 - 512 = 88 rows of the image.
  EXPECT_EQ(TIFFNumberOfTiles(tif), 4u);
  // The part of tile (1, 1) beyond the image is zero.
  std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize(tif)));
  ASSERT_GT(TIFFReadEncodedTile(tif, 3, tile.data(), static_cast<tmsize_t>(tile.size())), 0);
  bool beyondZero = true;
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 512; ++x)
      if ((x >= 488 || y >= 88) && std::memcmp(&tile[(y * 512 + x) * 4], "\0\0\0\0", 4) != 0)
        beyondZero = false;
  EXPECT_TRUE(beyondZero);
  uint16_t count = 0;
  double* scale = nullptr;
  // The pointer that comes back belongs to libtiff, so the values are read before
  // TIFFReadDirectory moves on and replaces them.
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_GEOPIXELSCALE, &count, &scale));
  EXPECT_EQ(scale[0], 0.5);
  EXPECT_EQ(scale[1], 0.25);
  double* tie = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_GEOTIEPOINTS, &count, &tie));
  // A tiepoint is raster i, j, k followed by model x, y, z, so x and y are at 3 and 4.
  EXPECT_EQ(tie[3], 500000);
  EXPECT_EQ(tie[4], 4000000);
  // Starts at 1 because opening the file has already read the first directory, the full image.
  int directories = 1;
  while (TIFFReadDirectory(tif)) ++directories;
  EXPECT_EQ(directories, 3);  // overviews of 500 x 300 and 250 x 150
  XTIFFClose(tif);
}

}  // namespace
}  // namespace skylay
