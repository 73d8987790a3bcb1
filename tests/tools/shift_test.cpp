/*
 * Checks that the shift command moves a GeoTIFF by adding metres to its stored tiepoints, and that
 * nothing else in the file changes. writeTiff builds a small two-level file with chosen tiepoints,
 * the command runs on it, and readTiepoints reads the raw tag back for an exact comparison.
 * Further tests cover other TIFF layouts, refused input and a cloud optimized file compared byte
 * by byte. The offsets used are exact in binary, which lets the tests compare doubles for
 * equality.
 */
#include <geotiff/geotiff.h>
#include <geotiff/geovalues.h>
#include <geotiff/xtiffio.h>
#include <gtest/gtest.h>
#include <tiffio.h>

#include <vector>

#include "geo/geotiff_writer.h"
#include "support/test_support.h"
#include "geo/tiff_file.h"
#include "support/tiff_fixture.h"

namespace skylay::test {
namespace {

constexpr ttag_t kTiepoint = tiff_tags::kModelTiepoint;
constexpr ttag_t kPixelScale = tiff_tags::kModelPixelScale;

// A small tiled RGBA GeoTIFF with the given tiepoints and one reduced-resolution directory.
void writeTiff(const std::string& path, const std::vector<double>& tiepoints, bool geokeys = true,
               const char* mode = "w") {
  // The mode goes to libtiff: "8" asks for BigTIFF and "b" for big-endian byte order, so one
  // helper makes all the layouts.
  TIFF* tif = XTIFFOpen(path.c_str(), mode);
  ASSERT_NE(tif, nullptr);
  // Level 0 is the 64 x 64 image, level 1 its 32 x 32 overview. The georeferencing goes on level 0
  // only.
  for (int level = 0; level < 2; ++level) {
    uint32_t size = level == 0 ? 64 : 32;
    if (level == 1) TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, size);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, size);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
    uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    if (level == 0) {
      double scale[3] = {0.5, 0.5, 0};
      TIFFSetField(tif, kPixelScale, 3, scale);
      // An empty list leaves the tag out altogether, which is different from a tag with too few
      // values.
      if (!tiepoints.empty())
        TIFFSetField(tif, kTiepoint, static_cast<uint16_t>(tiepoints.size()), tiepoints.data());
      if (geokeys) {
        // The keys are written into the directory that is still open, so this has to happen before
        // TIFFWriteDirectory. GTIFFree releases only the key object; tif stays open.
        GTIF* gt = GTIFNew(tif);
        GTIFKeySet(gt, GTModelTypeGeoKey, TYPE_SHORT, 1, ModelTypeProjected);
        GTIFKeySet(gt, GTRasterTypeGeoKey, TYPE_SHORT, 1, RasterPixelIsArea);
        GTIFKeySet(gt, ProjectedCSTypeGeoKey, TYPE_SHORT, 1, 32633);
        GTIFWriteKeys(gt);
        GTIFFree(gt);
      }
    }
    std::vector<uint8_t> tile(16 * 16 * 4);
    for (uint32_t ty = 0; ty < size; ty += 16)
      for (uint32_t tx = 0; tx < size; tx += 16) {
        // The bytes depend on the tile's position and level and wrap at 256, so tiles that were
        // swapped or mixed up would change the checksum.
        for (size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<uint8_t>(i + tx + 3 * ty + level);
        TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0);
      }
    // Ends this directory and starts an empty one, which is why the next level sets all its tags
    // again.
    TIFFWriteDirectory(tif);
  }
  XTIFFClose(tif);
}

// Returns an empty list both when the file does not open and when it has no tiepoint tag.
std::vector<double> readTiepoints(const std::string& path) {
  TIFF* tif = XTIFFOpen(path.c_str(), "r");
  if (!tif) return {};
  uint16_t n = 0;
  double* v = nullptr;
  std::vector<double> out;
  // v points to memory that belongs to libtiff and ends with the handle, so the values are copied
  // before the file is closed.
  if (TIFFGetField(tif, kTiepoint, &n, &v)) out.assign(v, v + n);
  XTIFFClose(tif);
  return out;
}

TEST(Shift, MovesCompleteRecordsAndKeepsPixelsAndOverviews) {
  TempDir dir;
  std::string f = dir.file("f.tif");
  // Two complete records and a trailing incomplete one.
  std::vector<double> tp = {0, 0, 0, 500000, 5000000, 0, 64, 64, 0, 500032, 4999968, 0, 1, 2, 3};
  writeTiff(f, tp);
  // Taken before the shift as the reference for the pixels of both levels; it is compared only
  // where gdalinfo is installed.
  std::string before = shell("gdalinfo -checksum " + f + " | grep Checksum").out;

  RunResult r = skylay({"shift", f, "1.5", "-0.25"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "moved 1.5 m east, -0.25 m north\n");
  EXPECT_EQ(r.err, "");
  // A record has six values, column, row, height, then X, Y, Z, so X and Y are at 3 and 4, and at
  // 9 and 10 in the second record. The three trailing values form no record and must stay as they
  // are.
  std::vector<double> expected = tp;
  expected[3] += 1.5;
  expected[4] -= 0.25;
  expected[9] += 1.5;
  expected[10] -= 0.25;
  EXPECT_EQ(readTiepoints(f), expected);

  if (haveTool("gdalinfo")) {
    // An independent reader must see the same move: 500000 + 1.5 and 5000000 - 0.25.
    std::string info = shell("gdalinfo " + f).out;
    EXPECT_NE(info.find("Origin = (500001.500000000000000,4999999.750000000000000)"), std::string::npos) << info;
    EXPECT_NE(info.find("Overviews: 32x32"), std::string::npos) << info;
    EXPECT_EQ(shell("gdalinfo -checksum " + f + " | grep Checksum").out, before);
  }

  // Opposite offsets give the first values back; "2.5m" is no number and moves nothing.
  r = skylay({"shift", f, "-1.5", "0.25"});
  // Equality holds because 1.5 and 0.25 are added to and taken from these coordinates without
  // rounding.
  EXPECT_EQ(readTiepoints(f), tp);
  r = skylay({"shift", f, "2.5m", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: shift: <east_m> is not a number: 2.5m\n");
  EXPECT_EQ(readTiepoints(f), tp);
}

TEST(Shift, PatchesBigTiffAndBigEndianFilesInPlace) {
  TempDir dir;
  const std::vector<double> tp = {0, 0, 0, 500000, 5000000, 0};
  // BigTIFF, big-endian, and both together: offsets have another width or the bytes of a double
  // another order, and the patch has to respect each.
  for (const char* mode : {"w8", "wb", "w8b"}) {
    const std::string f = dir.file(std::string("f") + mode + ".tif");
    writeTiff(f, tp, true, mode);
    const std::string before = readFile(f);
    ASSERT_EQ(skylay({"shift", f, "-7", "2.5"}).status, 0) << mode;
    EXPECT_EQ(readTiepoints(f), (std::vector<double>{0, 0, 0, 499993, 5000002.5, 0})) << mode;
    // An unchanged size shows that no new directory or array was appended to the file.
    EXPECT_EQ(readFile(f).size(), before.size()) << mode;
  }
}

TEST(Shift, NumberFormattingAndShortArrays) {
  TempDir dir;
  std::string f = dir.file("f.tif");
  writeTiff(f, {0, 0, 0, 10, 20});  // fewer than six values: written back unchanged
  RunResult r = skylay({"shift", f, "1500000", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Numbers are printed with six significant digits, which turns 1500000 into 1.5e+06.
  EXPECT_EQ(r.out, "moved 1.5e+06 m east, 0 m north\n");
  EXPECT_EQ(readTiepoints(f), (std::vector<double>{0, 0, 0, 10, 20}));
}

TEST(Shift, Failures) {
  TempDir dir;
  std::string plain = dir.file("plain.tif");
  // Without tiepoints and keys only the pixel scale is left, and that alone gives no position.
  writeTiff(plain, {}, false);
  std::string garbage = dir.file("garbage.tif");
  writeFile(garbage, "this is not a TIFF file at all");
  std::string empty = dir.file("empty.tif");
  writeFile(empty, "");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"shift", plain, "1", "2"}, "error: no georeferencing\n"},
      {{"shift", garbage, "1", "2"}, "error: cannot open " + garbage + "\n"},
      {{"shift", empty, "1", "2"}, "error: cannot open " + empty + "\n"},
      {{"shift", dir.file("missing.tif"), "1", "2"}, "error: cannot open " + dir.file("missing.tif") + "\n"},
      // The numbers are converted before the file is opened.
      {{"shift", dir.file("missing.tif"), "east", "2"}, "error: shift: <east_m> is not a number: east\n"},
      {{"shift", dir.file("missing.tif"), "1", "1e999"}, "error: shift: <north_m> is out of range: 1e999\n"},
  };
  // A refused run prints nothing on standard output, so a caller never sees a "moved" line for a
  // file that was not moved.
  for (const Case& c : cases) {
    RunResult r = skylay(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(readFile(empty), "");  // a failed shift leaves the file untouched
}

}  // namespace
}  // namespace skylay::test

namespace skylay::test {
namespace {

// shift rewrites the tiepoint where it is stored: a COG stays one, byte for byte but for
// those six values.
TEST(Shift, KeepsACloudOptimizedFileInItsLayout) {
  SKIP_WITHOUT_COG_VALIDATOR();
  TempDir dir;
  const std::string f = dir.file("cog.tif");
  // The full image and its half-size overview, whose 300 x 200 pixels are written as they are.
  const std::vector<uint8_t> rgba = patternRgba(600, 400, false), small = patternRgba(300, 200);
  {
    GeoTiffWriter w(f, 600, 400, GeoTiffWriter::Rgba8, 512, Georef{32633, 500000, 5000000}, 10, 20, 0.5);
    std::vector<uint8_t> tile(512 * 512 * 4, 0);
    // 600 columns need two tiles: the first holds 512, the second the remaining 88.
    for (int32_t tx = 0; tx < 2; ++tx) {
      // The buffer is used again for the second tile. Without clearing it, the columns from 88 on
      // would still show the first tile.
      std::fill(tile.begin(), tile.end(), 0);
      for (int32_t r = 0; r < 400; ++r)
        std::copy_n(rgba.data() + (size_t(r) * 600 + tx * 512) * 4, (tx ? 88 : 512) * 4, tile.data() + r * 512 * 4);
      w.writeTile(tx, 0, tile.data());
    }
    w.writeOverview(300, 200, small.data());
    w.close();
  }
  // The file must be valid to start with, or the same check after the shift would say nothing
  // about the command.
  ASSERT_EQ(cogProblems(f), "");
  const std::string before = readFile(f);
  // The position is read from the file instead of being worked out from the writer's arguments, so
  // the test does not depend on how the writer combines them.
  const std::vector<double> tiepoint = readTiepoints(f);
  ASSERT_EQ(skylay({"shift", f, "12.5", "-3"}).status, 0);
  EXPECT_EQ(cogProblems(f), "");
  const std::string after = readFile(f);
  // Stops the test if the sizes differ, because the loop below uses one index for both strings.
  ASSERT_EQ(after.size(), before.size());
  size_t changed = 0;
  for (size_t i = 0; i < after.size(); ++i) changed += after[i] != before[i];
  // At least one byte has to differ, since X and Y both move. The upper limit is the size of two
  // doubles, 2 * 8 = 16 bytes.
  EXPECT_GT(changed, 0u);
  EXPECT_LE(changed, 16u);  // the low bytes of X and Y only
  EXPECT_EQ(readTiepoints(f), (std::vector<double>{0, 0, 0, tiepoint[3] + 12.5, tiepoint[4] - 3, 0}));
  // Both levels, the image and its overview, can still be found and read after the patch.
  EXPECT_EQ(levelDigests(f).size(), 2u);
}

}  // namespace
}  // namespace skylay::test
