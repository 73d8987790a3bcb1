/*
 * Checks how position and scale are read back from GeoTIFF tags, first from a file of
 * GeoTiffWriter, then from fixture files with chosen tags. readGeoTiffGeoref throws when a file
 * cannot be opened or lacks georeferencing, while tryReadGeoTiffGeoref works on an open file and
 * returns nothing in the second case.
 */
#include "geo/geotiff_georef.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "geo/georef.h"
#include "geo/geotiff_writer.h"
#include "support/test_support.h"
#include "support/tiff_fixture.h"

namespace skylay {
namespace {

using test::TempDir;
using test::TestTiff;

TEST(GeoTiffGeoref, ReadsWhatTheWriterWrote) {
  TempDir dir;
  const std::string path = dir.file("o.tif");
  {
    Georef georef{32633, 400000, 5000000};
    // The block destroys the writer, which completes the file before it is read.
    GeoTiffWriter w(path, 100, 80, GeoTiffWriter::Rgba8, 512, georef, 12.5, 300, 0.05, -9999, 0);
  }
  const GeoTiffGeoref g = readGeoTiffGeoref(path);
  EXPECT_EQ(g.width, 100);
  EXPECT_EQ(g.height, 80);
  EXPECT_EQ(g.epsg, 32633);
  EXPECT_DOUBLE_EQ(g.pixelSizeX, 0.05);
  EXPECT_DOUBLE_EQ(g.pixelSizeY, 0.05);
  // The corner is the georef origin plus the writer's offsets: 400000 + 12.5 and 5000000 + 300.
  EXPECT_DOUBLE_EQ(g.originX, 400012.5);
  EXPECT_DOUBLE_EQ(g.originY, 5000300);
  // One metre at 0.05 m a pixel is 20 pixels. Columns grow to the east and rows to the south,
  // hence the minus for the row.
  EXPECT_NEAR(g.column(g.originX + 1), 20, 1e-6);
  EXPECT_NEAR(g.row(g.originY - 1), 20, 1e-6);
  EXPECT_EQ(g.crs(), "EPSG:32633");
}

TEST(GeoTiffGeoref, TiepointAwayFromTheCorner) {
  TempDir dir;
  TestTiff t;
  t.tieI = 10;
  t.tieJ = 20;
  t.tieX = 1000;
  t.tieY = 2000;
  t.pixelSizeX = 2;
  t.pixelSizeY = 3;
  t.pixelIsPoint = true;  // read as pixel-is-area all the same
  test::writeTestTiff(dir.file("t.tif"), t, test::patternRgba(t.width, t.height));
  const GeoTiffGeoref g = readGeoTiffGeoref(dir.file("t.tif"));
  // The tiepoint is moved back to the corner: 1000 - 10 * 2 = 980 and 2000 + 20 * 3 = 2060.
  // Honouring pixel-is-point would add a shift of half a pixel, 1 and 1.5 here.
  EXPECT_DOUBLE_EQ(g.originX, 980);
  EXPECT_DOUBLE_EQ(g.originY, 2060);
  EXPECT_EQ(g.width, 64);
  EXPECT_EQ(g.height, 48);
}

TEST(GeoTiffGeoref, GeographicFile) {
  TempDir dir;
  TestTiff t;
  t.epsg = 4326;
  t.samples = 3;
  t.alpha = false;
  t.tileSize = 16;
  t.pixelSizeX = t.pixelSizeY = 0.001;
  t.tieX = 13.4;
  t.tieY = 52.5;
  test::writeTestTiff(dir.file("g.tif"), t, test::patternRgb(t.width, t.height));
  const GeoTiffGeoref g = readGeoTiffGeoref(dir.file("g.tif"));
  EXPECT_EQ(g.epsg, 4326);
  // 2 is the GeoTIFF code for a geographic model, with coordinates in degrees.
  EXPECT_EQ(g.modelType, 2);
  EXPECT_DOUBLE_EQ(g.pixelSizeX, 0.001);
}

TEST(GeoTiffGeoref, MissingTagsAndFiles) {
  TempDir dir;
  struct Case {
    // Scale and tiepoint are each left out once on their own, as neither is enough without the
    // other.
    const char* name;
    bool scale, tie, keys;
  } cases[] = {{"noscale.tif", false, true, true},
               {"notie.tif", true, false, true},
               {"plain.tif", false, false, false}};
  for (const Case& c : cases) {
    TestTiff t;
    t.withScale = c.scale;
    t.withTiepoint = c.tie;
    t.withGeoKeys = c.keys;
    const std::string path = dir.file(c.name);
    test::writeTestTiff(path, t, test::patternRgba(t.width, t.height));
    try {
      readGeoTiffGeoref(path);
      ADD_FAILURE() << c.name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "no georeferencing in " + path);
    }
    GeoTiffFile file(path);
    EXPECT_FALSE(tryReadGeoTiffGeoref(file.get()).has_value()) << c.name;
  }
  // A file that is no TIFF gets the same message as one that does not exist.
  test::writeFile(dir.file("garbage.tif"), "this is not a tiff at all");
  for (const std::string& path : {dir.file("missing.tif"), dir.file("garbage.tif")}) {
    try {
      readGeoTiffGeoref(path);
      ADD_FAILURE() << path;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot open " + path);
    }
  }
}

}  // namespace
}  // namespace skylay
