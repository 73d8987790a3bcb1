/*
 * Tests the reduced levels of an RGBA GeoTIFF made in three ways: from sums accumulated pixel by
 * pixel, from a finished file, and tile by tile while the file is being written. Small
 * hand-computed images fix the rules for averaging, transparency and odd edges. Larger pattern
 * images are then compared with the single-step halving function or byte for byte between two of
 * the ways. Files are read back through libtiff, independently of the code under test. Where a
 * writer is involved, it has to be closed before the file is read or its pyramid is built.
 */
#include "geo/overviews.h"

#include <geotiff/xtiffio.h>
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>

#include "geo/geotiff_georef.h"
#include "geo/geotiff_writer.h"
#include "support/test_support.h"
#include "support/tiff_fixture.h"

namespace skylay {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

std::vector<uint8_t> rgbaPixel(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { return {r, g, b, a}; }

// Tile (tx, ty) of a packed RGBA image, transparent beyond it.
std::vector<uint8_t> tileOf(const std::vector<uint8_t>& rgba, int32_t w, int32_t h, int32_t t, int32_t tx,
                            int32_t ty) {
  // Starts out as zeros, so whatever the image does not cover stays transparent. For w = 3000 and
  // t = 512, tile column 5 copies 3000 - 2560 = 440 pixels per row and leaves 72 empty.
  std::vector<uint8_t> tile(static_cast<size_t>(t) * t * 4, 0);
  for (int32_t r = 0; r < t && ty * t + r < h; ++r) {
    const int32_t n = std::min(t, w - tx * t);
    std::copy_n(rgba.data() + ((size_t(ty) * t + r) * w + size_t(tx) * t) * 4, size_t(n) * 4,
                tile.data() + size_t(r) * t * 4);
  }
  return tile;
}

// Writes a packed RGBA image as an orthophoto with tiles of t.
void writeOrtho(const std::string& path, const std::vector<uint8_t>& rgba, int32_t w, int32_t h,
                int32_t t = 512) {
  // The file is complete only when the writer goes out of scope at the end of this function, so
  // callers can read it right after the call. The offsets 10 and 20 are added to the origin,
  // giving 500010 and 5000020.
  GeoTiffWriter writer(path, w, h, GeoTiffWriter::Rgba8, t, Georef{32633, 500000, 5000000}, 10,
                       20, 0.05, -9999, 0);
  for (int32_t ty = 0; ty * t < h; ++ty)
    for (int32_t tx = 0; tx * t < w; ++tx) writer.writeTile(tx, ty, tileOf(rgba, w, h, t, tx, ty).data());
}

// Size and subfile type of one TIFF directory. The zeros matter because TIFFGetField leaves its
// target alone when a tag is absent; a subfile type of 1 marks a reduced-resolution image.
struct Directory {
  uint32_t width = 0, height = 0, subfile = 0;
};

std::vector<Directory> directories(const std::string& path) {
  std::vector<Directory> out;
  TIFF* tif = XTIFFOpen(path.c_str(), "r");
  if (!tif) return out;
  // Opening already loads the first directory, so it is recorded before moving on. A file that
  // cannot be opened gives an empty list, which the callers' size checks catch.
  do {
    Directory d;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &d.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &d.height);
    TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &d.subfile);
    out.push_back(d);
  } while (TIFFReadDirectory(tif));
  XTIFFClose(tif);
  return out;
}

// Decoded pixels of one directory, packed RGBA.
std::vector<uint8_t> readLevel(const std::string& path, int dir, uint32_t& w, uint32_t& h) {
  TIFF* tif = XTIFFOpen(path.c_str(), "r");
  EXPECT_TRUE(tif && TIFFSetDirectory(tif, dir));
  uint32_t t = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  // Only the tile width is read because the tiles are square here.
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &t);
  std::vector<uint8_t> out(size_t(w) * h * 4), tile(size_t(t) * t * 4);
  for (uint32_t y = 0; y < h; y += t)
    for (uint32_t x = 0; x < w; x += t) {
      // The tile is addressed by pixel position, not by tile index. Tiles at the right and bottom
      // edges are stored at full size, so the copy below crops them to the image.
      EXPECT_GT(TIFFReadTile(tif, tile.data(), x, y, 0, 0), 0);
      for (uint32_t r = 0; r < t && y + r < h; ++r)
        std::copy_n(tile.data() + size_t(r) * t * 4, size_t(std::min(t, w - x)) * 4,
                    out.data() + (size_t(y + r) * w + x) * 4);
    }
  XTIFFClose(tif);
  return out;
}

std::vector<std::string> rawTiles(const std::string& path) {
  std::vector<std::string> out;
  TIFF* tif = XTIFFOpen(path.c_str(), "r");
  if (!tif) return out;
  std::vector<char> buffer(8 << 20);
  for (uint32_t i = 0; i < TIFFNumberOfTiles(tif); ++i) {
    // Fetches the compressed bytes without decoding them, so that a tile that was re-encoded can
    // be told from one that was moved. A failed read is kept as an empty string to hold the tile's
    // place.
    const tmsize_t n = TIFFReadRawTile(tif, i, buffer.data(), buffer.size());
    out.emplace_back(buffer.data(), n > 0 ? n : 0);
  }
  XTIFFClose(tif);
  return out;
}

TEST(OverviewAccumulator, FactorAndCellSize) {
  struct Case {
    int32_t w, h, tile, factor, cellsX, cellsY;
  } cases[] = {{4000, 3000, 512, 2, 2000, 1500},   {1001, 1000, 512, 2, 501, 500},
               {10000, 100, 512, 8, 1250, 13},     {16384, 16384, 512, 8, 2048, 2048},
               {2000000, 10, 512, 512, 3907, 1},   {100000, 10, 16, 16, 6250, 1}};
  // Cells round up like the levels do: 1001 / 2 gives 501 and 100 / 8 gives 13. The last two cases
  // have a factor equal to the tile size, even though 2000000 / 512 still leaves 3907 cells.
  for (const Case& c : cases) {
    const OverviewAccumulator acc(c.w, c.h, c.tile);
    EXPECT_EQ(acc.factor, c.factor) << c.w;
    EXPECT_EQ(acc.width, c.cellsX) << c.w;
    EXPECT_EQ(acc.height, c.cellsY) << c.w;
    EXPECT_EQ(acc.sums.size(), size_t(c.cellsX) * c.cellsY * 4);
  }
}

TEST(OverviewAccumulator, HalfACellMakesItOpaque) {
  OverviewAccumulator acc(1001, 1000, 512);
  // Cell (0, 0): two pixels of four. Cell (1, 0): one. Last column (one pixel wide):
  // cell (500, 0) gets both its pixels, cell (500, 1) only one.
  acc.add(0, 0, 100, 50, 10);
  // Lands in the same cell as the pixel before it. The means are truncated: (100 + 201) / 2 =
  // 150.5 gives 150, and 50.5 gives 50.
  acc.add(1, 1, 201, 51, 11);
  acc.add(2, 0, 90, 90, 90);
  acc.add(1000, 0, 30, 60, 90);
  acc.add(1000, 1, 31, 61, 91);
  acc.add(1000, 2, 77, 77, 77);
  const std::vector<uint8_t> img = acc.image();
  auto px = [&](int x, int y) {
    const uint8_t* p = img.data() + (size_t(y) * acc.width + x) * 4;
    return std::vector<uint8_t>(p, p + 4);
  };
  EXPECT_EQ(px(0, 0), rgbaPixel(150, 50, 10, 255));
  EXPECT_EQ(px(1, 0), rgbaPixel(0, 0, 0, 0));
  EXPECT_EQ(px(500, 0), rgbaPixel(30, 60, 90, 255));
  // Two pixels are needed even where the cell is cut by the image edge and can hold only two, so a
  // single one is not enough here.
  EXPECT_EQ(px(500, 1), rgbaPixel(0, 0, 0, 0));
  EXPECT_EQ(px(3, 3), rgbaPixel(0, 0, 0, 0));
}

TEST(HalveRgba, EdgesRepeatAndTwoSamplesSuffice) {
  // Opaque, transparent, opaque in one row.
  const std::vector<uint8_t> row = {10, 20, 30, 255, 99, 99, 99, 0, 40, 50, 60, 255};
  int32_t w = 0, h = 0;
  // The missing row and column are filled by repeating the last ones. The first cell sees the
  // opaque pixel twice and the transparent one twice, so it is opaque with 10, 20, 30; the 99s do
  // not enter the mean.
  const std::vector<uint8_t> out = halveRgba(row, 3, 1, w, h);
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 1);
  EXPECT_EQ(out, (std::vector<uint8_t>{10, 20, 30, 255, 40, 50, 60, 255}));

  // 2 x 2 with one opaque pixel stays empty; with three it is their truncated mean.
  const std::vector<uint8_t> one = {1, 1, 1, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(halveRgba(one, 2, 2, w, h), (std::vector<uint8_t>{0, 0, 0, 0}));
  const std::vector<uint8_t> three = {1, 2, 3, 255, 2, 2, 2, 7, 4, 4, 4, 1, 0, 0, 0, 0};
  // Any alpha above zero counts as opaque, here 255, 7 and 1, and the result gets alpha 255. Red
  // is (1 + 2 + 4) / 3 = 2.33, green 2.67 and blue 3, truncated to 2, 2, 3.
  EXPECT_EQ(halveRgba(three, 2, 2, w, h), (std::vector<uint8_t>{2, 2, 3, 255}));
}

TEST(WriteOverviews, HalvesDownTo256) {
  TempDir dir;
  struct Case {
    int32_t w, h;
    std::vector<std::pair<uint32_t, uint32_t>> levels;
  } cases[] = {{400, 200, {{200, 100}}}, {1200, 1200, {{600, 600}, {300, 300}, {150, 150}}}};
  for (const Case& c : cases) {
    const std::string path = dir.file("w.tif");
    OverviewAccumulator acc(c.w, c.h, 512);
    for (int32_t y = 0; y < c.h; ++y)
      for (int32_t x = 0; x < c.w; ++x) acc.add(x, y, 200, 100, 50);
    {
      // No full-resolution tile is written, as the levels come from the accumulator alone. The
      // enclosing block closes the file before it is read back.
      GeoTiffWriter w(path, c.w, c.h, GeoTiffWriter::Rgba8, 512, Georef{32633, 0, 0}, 0, 0, 1);
      w.writeOverviews(acc);
    }
    const std::vector<Directory> dirs = directories(path);
    // The extra directory is the full-resolution image at index 0. This must hold before the loop
    // indexes the others.
    ASSERT_EQ(dirs.size(), c.levels.size() + 1) << c.w;
    for (size_t i = 0; i < c.levels.size(); ++i) {
      EXPECT_EQ(dirs[i + 1].width, c.levels[i].first);
      EXPECT_EQ(dirs[i + 1].height, c.levels[i].second);
      EXPECT_EQ(dirs[i + 1].subfile, 1u);
    }
    uint32_t lw, lh;
    const std::vector<uint8_t> last = readLevel(path, int(c.levels.size()), lw, lh);
    EXPECT_EQ(std::vector<uint8_t>(last.begin(), last.begin() + 4), rgbaPixel(200, 100, 50, 255));
  }
}

TEST(BuildPyramid, LevelsRawCopyAndGeoreferencing) {
  SKIP_WITHOUT_TOOL("gdalinfo");
  TempDir dir;
  const std::string path = dir.file("ortho.tif");
  const int32_t w = 3000, h = 2000;
  writeOrtho(path, test::patternRgba(w, h, false), w, h);
  // Taken before the pyramid is built, to prove later that the full-resolution tiles were carried
  // over compressed, bit for bit.
  const std::vector<std::string> tilesBefore = rawTiles(path);
  const test::RunResult before = test::shell("gdalinfo -json '" + path + "'");

  buildPyramid(path);

  // Neither a level file nor the temporary output may remain beside the result.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "ortho.tif");
  EXPECT_EQ(rawTiles(path), tilesBefore);  // reads the first directory only
  const test::RunResult after = test::shell("gdalinfo -json '" + path + "'");
  ASSERT_EQ(after.status, 0);
  // Cuts the text from a key up to the next closing bracket, which is enough to compare two
  // outputs without a JSON parser. A missing key gives an empty string, and two of those would be
  // equal, hence the check that the transform is not empty.
  auto field = [](const std::string& json, const std::string& key) {
    const size_t at = json.find("\"" + key + "\"");
    return at == std::string::npos ? std::string() : json.substr(at, json.find(']', at) - at);
  };
  EXPECT_EQ(field(after.out, "geoTransform"), field(before.out, "geoTransform"));
  EXPECT_FALSE(field(after.out, "geoTransform").empty());
  EXPECT_EQ(field(after.out, "wkt"), field(before.out, "wkt"));
  // gdalinfo repeats this line for each band, so only the first is taken. Halving ends at 375 x
  // 250, which fits in one tile of 512.
  const test::RunResult plain = test::shell("gdalinfo '" + path + "' | grep -m1 'Overviews:'");
  EXPECT_EQ(plain.out, "  Overviews: 1500x1000, 750x500, 375x250\n");

  // The first level is the 2 x 2 mean of the full-resolution image.
  uint32_t fw, fh, lw, lh;
  const std::vector<uint8_t> full = readLevel(path, 0, fw, fh);
  const std::vector<uint8_t> level = readLevel(path, 1, lw, lh);
  int32_t hw, hh;
  // Both sides of the image are even, so no edge is repeated and the two computations must agree
  // exactly.
  EXPECT_EQ(level, halveRgba(full, w, h, hw, hh));
  // A classic little-endian TIFF header. The explicit length is needed because the literal
  // contains a zero byte, at which a plain string conversion would stop.
  EXPECT_EQ(test::readFile(path).substr(0, 4), std::string("II*\0", 4));
  if (test::haveCogValidator()) {
    EXPECT_EQ(test::cogProblems(path), "");
  }
}

TEST(BuildPyramid, SmallFileIsRewrittenWithoutLevels) {
  TempDir dir;
  const std::string path = dir.file("small.tif");
  const std::vector<uint8_t> rgba = test::patternRgba(512, 300, false);
  writeOrtho(path, rgba, 512, 300);
  buildPyramid(path);
  // An image of 512 x 300 already fits in one tile of 512, so the only directory is the full
  // image.
  EXPECT_EQ(directories(path).size(), 1u);
  uint32_t w, h;
  EXPECT_EQ(readLevel(path, 0, w, h), rgba);
  const GeoTiffGeoref g = readGeoTiffGeoref(path);
  EXPECT_EQ(g.epsg, 32633);
  EXPECT_DOUBLE_EQ(g.originX, 500010);
  EXPECT_DOUBLE_EQ(g.originY, 5000020);
  EXPECT_DOUBLE_EQ(g.pixelSizeX, 0.05);
}

TEST(BuildPyramid, UnpairedLastRowIsNotRepeated) {
  TempDir dir;
  const std::string path = dir.file("odd.tif");
  // 1025 x 3: levels 513 x 2 and 257 x 1. Source row 2 has no partner below.
  const int32_t w = 1025, h = 3;
  std::vector<uint8_t> rgba(size_t(w) * h * 4, 0);
  // Writes an opaque grey pixel; the rest of the image stays transparent.
  auto set = [&](int x, int y, uint8_t v) {
    uint8_t* p = rgba.data() + (size_t(y) * w + x) * 4;
    p[0] = p[1] = p[2] = v;
    p[3] = 255;
  };
  set(10, 2, 100);    // alone in its 2 x 1 cell: stays empty
  set(1024, 2, 60);   // last column of an odd width: taken twice, opaque
  set(20, 0, 40);     // a full row pair with two opaque samples
  set(21, 1, 80);
  writeOrtho(path, rgba, w, h, 256);
  buildPyramid(path);
  const std::vector<Directory> dirs = directories(path);
  ASSERT_EQ(dirs.size(), 3u);
  EXPECT_EQ(dirs[1].width, 513u);
  EXPECT_EQ(dirs[1].height, 2u);
  EXPECT_EQ(dirs[2].width, 257u);
  EXPECT_EQ(dirs[2].height, 1u);
  uint32_t lw, lh;
  const std::vector<uint8_t> level = readLevel(path, 1, lw, lh);
  auto px = [&](int x, int y) {
    const uint8_t* p = level.data() + (size_t(y) * lw + x) * 4;
    return std::vector<uint8_t>(p, p + 4);
  };
  // This cell covers columns 10 and 11 of source row 2 and holds one opaque sample. Repeating the
  // last row, as halveRgba does, would count it twice and make the cell opaque.
  EXPECT_EQ(px(5, 1), rgbaPixel(0, 0, 0, 0));
  EXPECT_EQ(px(512, 1), rgbaPixel(60, 60, 60, 255));
  // Samples 40 and 80 lie on a diagonal of the same 2 x 2 square, and their mean is 60.
  EXPECT_EQ(px(10, 0), rgbaPixel(60, 60, 60, 255));
  EXPECT_EQ(px(11, 0), rgbaPixel(0, 0, 0, 0));
}

TEST(BuildPyramid, FailuresLeaveTheOriginal) {
  TempDir dir;
  const std::string missing = dir.file("missing.tif");
  try {
    buildPyramid(missing);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open " + missing);
  }
  const std::string path = dir.file("o.tif");
  writeOrtho(path, test::patternRgba(600, 40), 600, 40, 256);
  const std::string original = test::readFile(path);
  struct Case {
    std::string blocker, message;
  } cases[] = {{path + ".level1", "cannot create " + path + ".level1"},
               {path + ".pyramid", "cannot create " + path + ".pyramid"}};
  for (const Case& c : cases) {
    // A directory that has the name of a working file makes creating that file fail. The two cases
    // stop the build at different stages: at the first level and at the final output.
    fs::create_directory(c.blocker);
    try {
      buildPyramid(path);
      ADD_FAILURE() << c.blocker;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Cleared so that the next case meets only its own obstacle.
    fs::remove_all(c.blocker);
    EXPECT_EQ(test::readFile(path), original);
  }
  // A tile table that points past the end of the file: its level area reads transparent, but
  // the tile itself cannot be moved. Nothing but the input remains.
  const std::string cut = dir.file("cut.tif");
  writeOrtho(cut, test::patternRgba(600, 40), 600, 40, 256);
  fs::resize_file(cut, fs::file_size(cut) - 20);
  const std::string cutBytes = test::readFile(cut);
  try {
    buildPyramid(cut);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "tile copy failed");
  }
  EXPECT_EQ(test::readFile(cut), cutBytes);
  // The working files end in .level1 or .pyramid, so an extension other than .tif would be a
  // leftover.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_TRUE(entry.path().extension() == ".tif") << entry.path();
  // Tiles of any other layout cannot be moved unchanged: refused, file untouched.
  test::TestTiff other;
  other.width = 600;
  other.height = 40;
  other.tileSize = 16;
  const std::string foreign = dir.file("foreign.tif");
  test::writeTestTiff(foreign, other, test::patternRgba(600, 40));
  const std::string foreignBytes = test::readFile(foreign);
  try {
    buildPyramid(foreign);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot build overviews for " + foreign + ": not a tiled RGBA GeoTIFF");
  }
  EXPECT_EQ(test::readFile(foreign), foreignBytes);
}

// The levels made tile by tile while the orthophoto is written, in a scrambled order from
// several threads, give the very file that buildPyramid makes from the finished one; a
// builder that missed a tile falls back to reading the file.
TEST(PyramidBuilder, SameFileAsBuildPyramidInAnyTileOrder) {
  struct Case {
    int32_t w, h, t;
    int fed;  // tiles handed to the builder; -1: all
  } cases[] = {{3000, 2000, 512, -1}, {1025, 3, 256, -1}, {2049, 1537, 256, -1}, {700, 300, 256, -1},
               {512, 300, 512, -1},   {3000, 2000, 512, 5}};
  for (const Case& c : cases) {
    TempDir dir;
    const std::vector<uint8_t> rgba = test::patternRgba(c.w, c.h, false);
    const std::string expected = dir.file("expected.tif");
    writeOrtho(expected, rgba, c.w, c.h, c.t);
    // The compression level must equal the one given to the builder below, or the two files would
    // differ in bytes even with identical pixels.
    buildPyramid(expected, 3);

    const std::string path = dir.file("made.tif");
    {
      GeoTiffWriter writer(path, c.w, c.h, GeoTiffWriter::Rgba8, c.t, Georef{32633, 500000, 5000000}, 10, 20,
                           0.05, -9999, 0);
      // The reduced levels at another Deflate level than the full resolution.
      PyramidBuilder builder(path, uint32_t(c.w), uint32_t(c.h), uint32_t(c.t), 3);
      std::vector<std::pair<int32_t, int32_t>> tiles;
      for (int32_t ty = 0; ty * c.t < c.h; ++ty)
        for (int32_t tx = 0; tx * c.t < c.w; ++tx) tiles.push_back({tx, ty});
      // The fixed seed scrambles the tiles the same way on each run, so a failure can be repeated.
      std::shuffle(tiles.begin(), tiles.end(), std::mt19937(7));
      std::vector<std::thread> threads;
      for (int k = 0; k < 3; ++k)
        threads.emplace_back([&, k] {
          // Thread k takes positions k, k + 3, k + 6 and so on, so no tile is handled twice. The
          // 24 tiles of 3000 x 2000 give eight to each thread.
          for (size_t i = size_t(k); i < tiles.size(); i += 3) {
            const auto [tx, ty] = tiles[i];
            const std::vector<uint8_t> tile = tileOf(rgba, c.w, c.h, c.t, tx, ty);
            writer.writeTile(tx, ty, tile.data());
            // The limit counts positions in the shuffled list, so the five tiles fed in the last
            // case are scattered over the image instead of forming its first row.
            if (c.fed < 0 || int(i) < c.fed) builder.addTile(uint32_t(tx), uint32_t(ty), tile.data());
          }
        });
      // The threads must finish before the builder is asked whether it has seen its tiles.
      for (std::thread& th : threads) th.join();
      EXPECT_EQ(builder.complete(), c.fed < 0) << c.w << "x" << c.h;
      // Its level files have no names: nothing can be left beside the output.
      size_t files = 0;
      for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++files;
      // The two are expected.tif and made.tif.
      EXPECT_EQ(files, 2u);
      // The tiles must be on disk before the pyramid is assembled, since their bytes are taken
      // from this file. An incomplete builder also needs it, to make the levels from the file.
      writer.closeForPyramid();
      buildPyramid(path, builder);
    }
    EXPECT_TRUE(test::readFile(path) == test::readFile(expected)) << c.w << "x" << c.h << " fed " << c.fed;
  }
}

// Transparent samples scattered everywhere, so that every count of opaque ones (0 to 4)
// and every mean occurs: the levels, made while the tiles come and from the file, are the
// 2 x 2 means that halveRgba computes one pixel at a time. (An odd width repeats the last
// column in both; the height is even, since halveRgba would repeat a last odd row.)
TEST(PyramidBuilder, LevelsAreTheMeansOfTheOpaqueSamplesOfEachSquare) {
  const int32_t w = 1031, h = 770, t = 256;
  std::vector<uint8_t> rgba(size_t(w) * h * 4);
  std::mt19937 rng(11);
  for (size_t p = 0; p < rgba.size(); p += 4) {
    // Transparent pixels get random colours too, so one that leaked into a mean would change the
    // result.
    for (int ch = 0; ch < 3; ++ch) rgba[p + ch] = uint8_t(rng());
    const uint32_t pick = rng() % 4;
    // About a quarter of the pixels are transparent, a quarter have an alpha from 1 to 254 and
    // half have 255. The partial ones must count just like the full ones.
    rgba[p + 3] = pick == 0 ? 0 : pick == 1 ? uint8_t(1 + rng() % 254) : 255;
  }
  // The first pass feeds the builder as the tiles are written, and the second makes the levels
  // from the finished file. Both must match the same reference.
  for (int byFile = 0; byFile < 2; ++byFile) {
    TempDir dir;
    const std::string path = dir.file("o.tif");
    if (byFile) {
      writeOrtho(path, rgba, w, h, t);
      buildPyramid(path);
    } else {
      GeoTiffWriter writer(path, w, h, GeoTiffWriter::Rgba8, t, Georef{32633, 500000, 5000000}, 10, 20, 0.05,
                           -9999, 0);
      PyramidBuilder builder(path, uint32_t(w), uint32_t(h), uint32_t(t));
      for (int32_t ty = 0; ty * t < h; ++ty)
        for (int32_t tx = 0; tx * t < w; ++tx) {
          const std::vector<uint8_t> tile = tileOf(rgba, w, h, t, tx, ty);
          writer.writeTile(tx, ty, tile.data());
          builder.addTile(uint32_t(tx), uint32_t(ty), tile.data());
        }
      writer.closeForPyramid();
      buildPyramid(path, builder);
    }
    uint32_t lw, lh;
    int32_t hw, hh;
    EXPECT_EQ(readLevel(path, 1, lw, lh), halveRgba(rgba, w, h, hw, hh)) << "by file " << byFile;
    // The calls above have filled in the sizes: 1031 x 770 halves to 516 x 385.
    EXPECT_EQ(lw, uint32_t(hw));
    EXPECT_EQ(lh, uint32_t(hh));
  }
}

}  // namespace
}  // namespace skylay
