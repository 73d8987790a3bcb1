/*
 * Writes rasters through GeoTiffWriter and checks that the finished files are valid cloud
 * optimized GeoTIFFs with unchanged pixels, whatever order the tiles came in. The first test
 * covers only the arithmetic that chooses between classic TIFF and BigTIFF. The others write
 * files, read them back and pass them to a validator, without which they are mostly skipped. The
 * layout pass uses a side file named after the output with ".layout" added, and a writer closed
 * with closeForPyramid() leaves the final layout to buildPyramid.
 */
#include "geo/cog_layout.h"

#include <geotiff/xtiffio.h>
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>

#include "geo/geotiff_writer.h"
#include "geo/overviews.h"
#include "support/test_support.h"
#include "support/tiff_fixture.h"

namespace skylay {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

TEST(CogLayout, BigTiffOnlyWhenTheRawSizeMayPassFourGiB) {
  constexpr uint64_t GiB = uint64_t{1} << 30;
  struct Case {
    uint64_t width, height, bytesPerPixel;
    bool big;
  } cases[] = {
      {1200, 1100, 4, false},    // about 5 MB
      {30000, 30000, 4, false},  // 3.4 GiB of tiles
      {32768, 32768, 4, true},   // exactly 4 GiB: incompressible tiles would not fit
      {40000, 30000, 4, true},
      {16384, 16384, 16, true},  // four float bands
      {16384, 16384, 4, false},
  };
  for (const Case& c : cases) {
    const uint64_t raw = rawTileBytes(c.width, c.height, 512, c.bytesPerPixel);
    // Rounds up to whole tiles: 1200 x 1100 needs 3 x 3 tiles of 512.
    const uint64_t tiles = ((c.width + 511) / 512) * ((c.height + 511) / 512);
    EXPECT_EQ(needsBigTiff(raw, tiles), c.big) << c.width << "x" << c.height << " " << raw / double(GiB);
  }
  // 1000 x 600 takes 2 x 2 tiles of 1 MiB each, so 4 MiB, although the pixels alone are 2.4 MB.
  EXPECT_EQ(rawTileBytes(1000, 600, 512, 4), 4u * 512 * 512 * 4);  // edge tiles are stored whole
  // With 4096 tiles, 66 MiB below 4 GiB still fits a classic file but 1 MiB below does not: the
  // limit leaves room for what is stored besides the tiles.
  EXPECT_FALSE(needsBigTiff(4 * GiB - 64 * (GiB >> 10) - (1u << 21), 4096));
  EXPECT_TRUE(needsBigTiff(4 * GiB - (GiB >> 10), 4096));
}

// The first four bytes tell the formats apart: "II*" and a zero byte for classic little-endian
// TIFF, "II+" and a zero byte for BigTIFF.
std::string magic(const std::string& path) { return test::readFile(path).substr(0, 4); }

// Writes a 1300 x 900 raster of the kind through the writer in the given tile order.
// With noise, an opaque RGBA raster of random bytes whose tiles do not compress.
std::vector<uint8_t> writeRaster(const std::string& path, GeoTiffWriter::Kind kind, int32_t t, bool shuffled,
                                 bool overviews, bool noise = false) {
  // Neither side is a multiple of the tile sizes used, so the last column and row of tiles reach
  // past the image. With 512 there are 3 x 2 tiles.
  const int32_t w = 1300, h = 900;
  const int32_t spp = kind == GeoTiffWriter::Float32 ? 1 : 4;
  std::vector<uint8_t> image =
      kind == GeoTiffWriter::Rgba8 ? test::patternRgba(w, h, false) : test::patternFloat(w, h, spp);
  if (noise) {
    // The fixed seed repeats the same noise on each run. Each fourth byte is alpha and stays 255.
    std::mt19937 random(3);
    for (size_t i = 0; i < image.size(); ++i) image[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>(random());
  }
  const size_t bpp = kind == GeoTiffWriter::Rgba8 ? 4 : 4 * spp;
  std::vector<std::pair<int32_t, int32_t>> order;
  for (int32_t ty = 0; ty * t < h; ++ty)
    for (int32_t tx = 0; tx * t < w; ++tx) order.emplace_back(tx, ty);
  if (shuffled) std::shuffle(order.begin(), order.end(), std::mt19937(7));
  GeoTiffWriter writer(path, w, h, kind, t, Georef{32633, 400000, 5000000}, 10, 20, 0.5);
  std::vector<uint8_t> tile(static_cast<size_t>(t) * t * bpp);
  for (auto [tx, ty] : order) {
    // The buffer is reused, so without clearing it an edge tile would carry pixels of the tile
    // before it.
    std::fill(tile.begin(), tile.end(), 0);
    // Copies only the part inside the image: in the third column of 512-pixel tiles, 1300 - 1024 =
    // 276 pixels a row.
    for (int32_t r = 0; r < t && ty * t + r < h; ++r)
      std::memcpy(tile.data() + r * t * bpp, image.data() + ((ty * t + r) * size_t(w) + tx * t) * bpp,
                  std::min(t, w - tx * t) * bpp);
    writer.writeTile(tx, ty, tile.data());
  }
  if (overviews) {
    OverviewAccumulator acc(w, h, t);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        // Reads four bytes per pixel, so overviews may be asked for only with Rgba8. Transparent
        // pixels are not added.
        const uint8_t* p = image.data() + (size_t(y) * w + x) * 4;
        if (p[3]) acc.add(x, y, p[0], p[1], p[2]);
      }
    writer.writeOverviews(acc);
  }
  writer.close();
  return image;
}

TEST(CogLayout, EveryKindAndTileOrderGivesAValidCogWithTheSamePixels) {
  SKIP_WITHOUT_COG_VALIDATOR();
  TempDir dir;
  // The directory count is the full image plus its overviews, so 1 without them.
  struct Case {
    GeoTiffWriter::Kind kind;
    int32_t tile;
    bool shuffled, overviews;
    size_t directories;
  } cases[] = {{GeoTiffWriter::Rgba8, 512, false, false, 1}, {GeoTiffWriter::Rgba8, 512, true, false, 1},
               {GeoTiffWriter::Rgba8, 256, false, true, 4},  {GeoTiffWriter::Float32, 256, false, false, 1},
               {GeoTiffWriter::Float32, 256, true, false, 1}, {GeoTiffWriter::Float32x4, 256, true, false, 1}};
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    // The names must differ, since the files are kept and validated together after the loop.
    const std::string path = dir.file("k" + std::to_string(c.kind) + "_" + std::to_string(c.shuffled) +
                                      std::to_string(c.overviews) + ".tif");
    SCOPED_TRACE(path);
    const std::vector<uint8_t> image = writeRaster(path, c.kind, c.tile, c.shuffled, c.overviews);
    paths.push_back(path);
    // The explicit length keeps the zero byte, at which a plain literal would end.
    EXPECT_EQ(magic(path), std::string("II*\0", 4));
    EXPECT_FALSE(fs::exists(path + ".layout"));
    int32_t w, h, spp, bits;
    EXPECT_TRUE(test::readTestTiff(path, w, h, spp, bits) == image);
    EXPECT_EQ(test::levelDigests(path).size(), c.directories);
  }
  EXPECT_EQ(test::cogProblems(paths), "");
}

TEST(CogLayout, IncompressibleTilesAndAReusedFileGiveAValidCogWithTheSamePixels) {
  SKIP_WITHOUT_COG_VALIDATOR();
  TempDir dir;
  // Tiles of about a megabyte take the file-to-file copy of the layout pass, the small
  // overview tiles the buffered one; the file written over holds more than the new one.
  const std::string path = dir.file("noise.tif");
  test::writeFile(path, std::string(12u << 20, 'x'));
  const std::vector<uint8_t> image = writeRaster(path, GeoTiffWriter::Rgba8, 512, true, true, true);
  // The old file had 12 MiB, so a size below 8 MiB shows that its tail is gone.
  EXPECT_LT(fs::file_size(path), 8u << 20);
  int32_t w, h, spp, bits;
  EXPECT_TRUE(test::readTestTiff(path, w, h, spp, bits) == image);
  EXPECT_EQ(test::levelDigests(path).size(), 4u);
  EXPECT_EQ(test::cogProblems({path}), "");
}

TEST(CogLayout, ARasterPastFourGiBIsBigTiffWithoutWritingIt) {
  SKIP_WITHOUT_COG_VALIDATOR();
  TempDir dir;
  const std::string path = dir.file("big.tif");
  {
    GeoTiffWriter writer(path, 40000, 30000, GeoTiffWriter::Rgba8, 512, Georef{32633, 0, 0}, 0, 0, 1);
    EXPECT_TRUE(writer.bigTiff());
    writer.close();
  }
  EXPECT_EQ(magic(path), std::string("II+\0", 4));
  // No tile was written. The 4661 tiles need at most 16 bytes each for offset and byte count,
  // about 75 kB.
  EXPECT_LT(fs::file_size(path), 200000u);
  EXPECT_EQ(test::cogProblems(path), "") << path;
  TIFF* tif = XTIFFOpen(path.c_str(), "r");
  ASSERT_TRUE(tif);
  uint32_t width = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  EXPECT_EQ(width, 40000u);
  // 40000 / 512 rounds up to 79 and 30000 / 512 to 59.
  EXPECT_EQ(TIFFNumberOfTiles(tif), 79u * 59u);
  XTIFFClose(tif);
}

TEST(CogLayout, AFailedLayoutPassLeavesTheWrittenFileReadable) {
  TempDir dir;
  const std::string path = dir.file("o.tif");
  // A folder under the side file's name makes the layout pass fail after the tiles have been
  // written.
  fs::create_directory(path + ".layout");
  std::string what;
  try {
    writeRaster(path, GeoTiffWriter::Rgba8, 512, true, false);
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  EXPECT_EQ(what, "cannot create " + path + ".layout");
  int32_t w, h, spp, bits;
  // The pattern is built again because the exception kept writeRaster from returning its image.
  EXPECT_TRUE(test::readTestTiff(path, w, h, spp, bits) == test::patternRgba(1300, 900, false));
}

}  // namespace
}  // namespace skylay

namespace skylay {
namespace {

// The validator does find faults: in a plain libtiff file, and in a writer's file left for
// buildPyramid with its tiles out of order, whose ghost area says so.
TEST(CogLayout, FilesNotInTheLayoutAreNotPassedOff) {
  SKIP_WITHOUT_COG_VALIDATOR();
  TempDir dir;
  test::TestTiff plain;
  plain.width = 1300;
  plain.height = 900;
  plain.tileSize = 256;
  test::writeTestTiff(dir.file("plain.tif"), plain, test::patternRgba(1300, 900));
  const std::string staged = dir.file("staged.tif");
  {
    GeoTiffWriter writer(staged, 1300, 900, GeoTiffWriter::Rgba8, 512, Georef{32633, 0, 0}, 0, 0, 1);
    const std::vector<uint8_t> tile(512 * 512 * 4, 7);
    // The second tile goes in before the first, so the file holds them out of order.
    writer.writeTile(1, 0, tile.data());
    writer.writeTile(0, 0, tile.data());
    writer.closeForPyramid();
  }
  const std::string problems = test::cogProblems({dir.file("plain.tif"), staged});
  EXPECT_NE(problems.find("plain.tif: The offset of the main IFD should be"), std::string::npos) << problems;
  EXPECT_NE(problems.find("staged.tif: KNOWN_INCOMPATIBLE_EDITION=YES is declared in the file"), std::string::npos)
      << problems;
  // The same file passes once buildPyramid has rewritten it.
  buildPyramid(staged);
  EXPECT_EQ(test::cogProblems(staged), "");
}

}  // namespace
}  // namespace skylay
