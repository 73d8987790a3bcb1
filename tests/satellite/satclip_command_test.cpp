/*
 * Drives the satclip command on small TIFFs written to a temporary folder and checks the exit
 * status, the exact output and error text, and the decoded pixels. The synthetic inputs carry
 * simple patterns from which the expected pixels are recomputed, two tests use shared real images,
 * and the last compares stored digests. Status 2 stands for wrong usage and status 1 for a run
 * that failed. Several failure tests also count the folder's entries, so a leftover partial or
 * temporary file fails them as well as a wrong message. Tests that need shared data or an outside
 * tool skip themselves when it is absent.
 */
#include <gtest/gtest.h>

#include <geotiff/xtiffio.h>
#include <tiffio.h>

#include <cstring>
#include <filesystem>
#include <sstream>

#include "satellite/raster_io.h"
#include "support/test_support.h"
#include "support/tiff_fixture.h"

namespace skylay {
namespace {

using test::skylay;
using test::TempDir;
using test::TestTiff;
using test::writeFile;
using test::writeTestTiff;

// A small stripped 8-bit image on a UTM grid: origin (500000, 5000000), 10 m pixels.
TestTiff satellite(int32_t samples, int32_t bits = 8) {
  // Tests adjust the returned value, such as its width or pixel size, before writing it, so a
  // change to the numbers here moves the rings and expected rows and columns below.
  TestTiff t;
  t.width = 40;
  t.height = 30;
  t.samples = samples;
  t.bits = bits;
  t.alpha = false;
  t.pixelSizeX = 10;
  t.pixelSizeY = 10;
  return t;
}

// The layout checks are EXPECT, not ASSERT, because a fatal gtest assertion needs a void function.
// Callers must compare w and h themselves before they index the returned pixels.
std::vector<uint8_t> readRgba(const std::string& path, int32_t& w, int32_t& h) {
  int32_t spp = 0, bits = 0;
  auto p = test::readTestTiff(path, w, h, spp, bits);
  EXPECT_EQ(spp, 4);
  EXPECT_EQ(bits, 8);
  return p;
}

TEST(SatClip, Usage) {
  const auto r = skylay({"satclip", "in.tif"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "usage: skylay satclip <in.tif> <out.tif> [ring.txt]\n");
}

TEST(SatClip, ThreeBandsBecomeOpaque) {
  TempDir dir;
  const auto rgb = test::patternRgb(40, 30);
  writeTestTiff(dir.file("in.tif"), satellite(3), rgb);
  const auto r = skylay({"satclip", dir.file("in.tif"), dir.file("out.tif")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "satclip 40x30 done\n");
  int32_t w = 0, h = 0;
  const auto out = readRgba(dir.file("out.tif"), w, h);
  ASSERT_EQ(w, 40);
  ASSERT_EQ(h, 30);
  // The input has a stride of 3 and the output 4, so pixel 2 is read at byte 6 and compared with
  // byte 8. ASSERT stops at the first wrong pixel instead of reporting up to 1200.
  for (size_t i = 0; i < 40 * 30; ++i) {
    ASSERT_EQ(out[i * 4 + 0], rgb[i * 3 + 0]);
    ASSERT_EQ(out[i * 4 + 1], rgb[i * 3 + 1]);
    ASSERT_EQ(out[i * 4 + 2], rgb[i * 3 + 2]);
    ASSERT_EQ(out[i * 4 + 3], 255);
  }
}

// One input is run with and without a ring. Both outputs are compared with the same formula, so
// the ring may only remove pixels and never bring back one that the fourth band dropped.
TEST(SatClip, FourthBandKeepsOrDropsAndRingClips) {
  TempDir dir;
  // Fourth band: 0 on the left border (columns 0..4), 7 elsewhere; a fifth band is ignored.
  std::vector<uint8_t> px(40 * 30 * 5);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) {
      uint8_t* p = &px[(y * 40 + x) * 5];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = 9;
      // The value 7 rather than 255 shows that any nonzero fourth band keeps the pixel and that
      // the output alpha is set to 255, not copied.
      p[3] = x < 5 ? 0 : 7;
      // Zero everywhere makes a mix-up visible: if this band were taken for validity, the whole
      // image would come out transparent.
      p[4] = 0;
    }
  writeTestTiff(dir.file("in.tif"), satellite(5), px);
  // Ring in the image's metres: columns 0..19, rows 10..19.
  writeFile(dir.file("ring.txt"), "500000 4999900\n500200 4999900\n500200 4999800\n500000 4999800\n");
  ASSERT_EQ(skylay({"satclip", dir.file("in.tif"), dir.file("all.tif")}).status, 0);
  ASSERT_EQ(skylay({"satclip", dir.file("in.tif"), dir.file("ring.tif"), dir.file("ring.txt")}).status, 0);
  int32_t w = 0, h = 0;
  const auto all = readRgba(dir.file("all.tif"), w, h);
  const auto ring = readRgba(dir.file("ring.tif"), w, h);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) {
      const uint8_t* a = &all[(y * 40 + x) * 4];
      const uint8_t* r = &ring[(y * 40 + x) * 4];
      const bool kept = x >= 5;
      // The ring's edges lie on pixel borders: (5000000 - 4999900) / 10 is row 10 and (5000000 -
      // 4999800) / 10 is row 20, which is outside. With the first five columns dropped, 15 x 10
      // pixels remain.
      const bool inRing = kept && x < 20 && y >= 10 && y < 20;
      ASSERT_EQ(a[3], kept ? 255 : 0) << x << "," << y;
      // Dropped pixels must have their colours cleared too, not just their alpha.
      ASSERT_EQ(a[0], kept ? x : 0);
      ASSERT_EQ(a[1], kept ? y : 0);
      ASSERT_EQ(a[2], kept ? 9 : 0);
      ASSERT_EQ(r[3], inRing ? 255 : 0) << x << "," << y;
      ASSERT_EQ(r[0], inRing ? x : 0);
    }
}

TEST(SatClip, UnusableRingFailsWithoutOutput) {
  TempDir dir;
  writeTestTiff(dir.file("in.tif"), satellite(3), test::patternRgb(40, 30));
  // Longitude and latitude are far outside a UTM image.
  writeFile(dir.file("lonlat.txt"), "15.1 45.1 15.2 45.1 15.2 45.2 15.1 45.2");
  // The first ring file is never created, the second is readable but lies elsewhere. Both must
  // fail before an output appears.
  const std::pair<std::string, std::string> cases[] = {
      {dir.file("missing.txt"), "cannot open " + dir.file("missing.txt")},
      {dir.file("lonlat.txt"), "the polygon doesn't overlap the image"},
  };
  for (const auto& [ring, message] : cases) {
    const auto r = skylay({"satclip", dir.file("in.tif"), dir.file("out.tif"), ring});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: " + message + "\n");
    EXPECT_EQ(r.out, "");
    // An empty brace gives the end iterator, so this counts the entries: in.tif and lonlat.txt. An
    // out.tif or a temporary file left behind would make it 3.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
  }
}

TEST(SatClip, OutputThatIsAnInputIsRefused) {
  TempDir dir;
  writeTestTiff(dir.file("in.tif"), satellite(3), test::patternRgb(40, 30));
  writeFile(dir.file("ring.txt"), "500100 4999950 500200 4999950 500200 4999850");
  const std::string image = test::readFile(dir.file("in.tif"));
  // The same input under several spellings, so the refusal has to rest on the identity of the file
  // and not on equal path text. The message must still quote the path as it was given.
  std::vector<std::string> outputs = test::sameFileSpellings(dir.file("in.tif"));
  // The ring is read as well, so it is protected like the image.
  outputs.push_back(dir.file("ring.txt"));
  for (const std::string& out : outputs) {
    const auto r = skylay({"satclip", dir.file("in.tif"), out, dir.file("ring.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: output would overwrite the input: " + out + "\n");
  }
  // Without a ring too: the old failure emptied its input.
  const auto r = skylay({"satclip", dir.file("in.tif"), dir.file("in.tif.hardlink")});
  EXPECT_EQ(r.status, 1);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two binary images.
  EXPECT_TRUE(test::readFile(dir.file("in.tif")) == image);
  // The four entries include in.tif.hardlink, which sameFileSpellings leaves in the folder next to
  // the image and the ring.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 4);
}

TEST(SatClip, FailedWriteKeepsThePreviousOutput) {
  TempDir dir;
  // Noise does not compress: the output outgrows a 32 KiB file size limit at once.
  TestTiff t = satellite(3);
  t.width = t.height = 512;
  std::vector<uint8_t> noise(512 * 512 * 3);
  uint32_t s = 12345;
  // The unsigned product wraps by definition, and the top byte is taken because the low bits of
  // such a generator repeat quickly and would compress.
  for (auto& b : noise) b = static_cast<uint8_t>((s = s * 1664525u + 1013904223u) >> 24);
  writeTestTiff(dir.file("in.tif"), t, noise);
  writeFile(dir.file("out.tif"), "the previous result");
  // Ignoring XFSZ is inherited through exec, so a write beyond the limit returns an error to the
  // program instead of killing it. Without the trap there would be no message to check.
  const auto r = test::shell("trap '' XFSZ; ulimit -f 64; exec '" + test::skylayExe() +
                             "' satclip '" + dir.file("in.tif") + "' '" + dir.file("out.tif") + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: TIFF tile write failed\n");
  // The old result must survive, so the output path may not be truncated before the new file is
  // complete. The entry count below shows that the unfinished file is gone too.
  EXPECT_EQ(test::readFile(dir.file("out.tif")), "the previous result");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(SatClip, KeepsNonSquarePixels) {
  TempDir dir;
  TestTiff t = satellite(3);
  // Both sizes are exact in binary, so the doubles can be compared with EXPECT_EQ after the round
  // trip. They differ, so that using one for both axes, or swapping them, shows.
  t.pixelSizeX = 0.5;
  t.pixelSizeY = 0.25;
  writeTestTiff(dir.file("in.tif"), t, test::patternRgb(40, 30));
  ASSERT_EQ(skylay({"satclip", dir.file("in.tif"), dir.file("out.tif")}).status, 0);
  // XTIFFOpen registers the GeoTIFF tags, without which libtiff would not know the pixel scale
  // field.
  TIFF* tif = XTIFFOpen(dir.file("out.tif").c_str(), "r");
  ASSERT_NE(tif, nullptr);
  uint16_t n = 0;
  // Set to memory that belongs to the open TIFF, so the values must be read before XTIFFClose.
  double* scale = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_GEOPIXELSCALE, &n, &scale));
  ASSERT_EQ(n, 3);
  EXPECT_EQ(scale[0], 0.5);
  EXPECT_EQ(scale[1], 0.25);
  EXPECT_EQ(scale[2], 0);
  XTIFFClose(tif);
}

TEST(SatClip, RejectsWhatIsNotEightBitRgb) {
  TempDir dir;
  const struct {
    int32_t samples, bits;
  } cases[] = {{1, 8}, {2, 8}, {3, 16}, {4, 16}};
  for (const auto& c : cases) {
    const std::string in = dir.file("in" + std::to_string(c.samples) + "_" + std::to_string(c.bits) + ".tif");
    // The buffer follows the sample size: 3 samples of 16 bits need 40 * 30 * 3 * 16 / 8 = 7200
    // bytes.
    writeTestTiff(in, satellite(c.samples, c.bits),
                  std::vector<uint8_t>(40 * 30 * c.samples * c.bits / 8, 1));
    const auto r = skylay({"satclip", in, dir.file("out.tif")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: expected an 8-bit RGB image\n") << c.samples << " x " << c.bits;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.tif")));
  const auto r = skylay({"satclip", dir.file("missing.tif"), dir.file("out.tif")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: cannot open " + dir.file("missing.tif") + "\n");

  writeTestTiff(dir.file("rgb.tif"), satellite(3), test::patternRgb(40, 30));
  // The input is valid here, so the missing folder is the only cause of failure. The command does
  // not create it and must not print its done line.
  const auto w = skylay({"satclip", dir.file("rgb.tif"), dir.file("no/dir/out.tif")});
  EXPECT_EQ(w.status, 1);
  EXPECT_EQ(w.err, "error: cannot create " + dir.file("no/dir/out.tif") + "\n");
  EXPECT_EQ(w.out, "");
}

// Headers whose decoded size wraps the buffer size (a heap overflow once) or claims
// gigabytes from a few hundred bytes are refused before anything is allocated.
TEST(SatClip, HostileHeadersAreTooLarge) {
  TempDir dir;
  // Pairs of tag and value, listed by ascending tag as a TIFF directory requires. The bits per
  // sample are far beyond real images: 8192 bits are 1024 bytes, so 1855 x 1000 samples make about
  // 1.9 GB.
  auto header = [](uint32_t width, uint32_t height, uint32_t bits, uint32_t rowsPerStrip) {
    return std::vector<std::pair<uint16_t, uint32_t>>{
        {256, width}, {257, height}, {258, bits}, {259, 32773}, {262, 1}, {277, 1},
        {278, rowsPerStrip}, {284, 1}};
  };
  // 1925585868 * 571 bytes * 16777248 rows is 128 modulo 2^64.
  const std::string wrapping = test::handMadeTiff(header(1925585868, 16777248, 4568, 1024), 556);
  const std::string greedy = test::handMadeTiff(header(1855, 1000, 8192, 1000), 445);  // 1.9 GB
  // These sizes check the fixtures themselves: the files really are only a few hundred bytes long,
  // however much their headers claim.
  ASSERT_EQ(wrapping.size(), 690u);
  ASSERT_EQ(greedy.size(), 579u);
  writeFile(dir.file("wrapping.tif"), wrapping);
  writeFile(dir.file("greedy.tif"), greedy);
  for (const char* name : {"wrapping.tif", "greedy.tif"}) {
    const std::string in = dir.file(name);
    const auto a = skylay({"satclip", in, dir.file("out.tif")});
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(a.err, "error: image too large: " + in + "\n");
    // The model and mask names are not created by this test, and the image has the wrong layout
    // for both commands. The size message must therefore come before every other check.
    const auto b = skylay({"superres", in, "m.onnx", "mask.f32", dir.file("sr")});
    EXPECT_EQ(b.status, 1);
    EXPECT_EQ(b.err, "error: image too large: " + in + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.tif")));
}

// gdalinfo's lines that fix the grid: size, origin, pixel size and coordinate system.
std::string gridOf(const std::string& path) {
  // Only the grid lines are kept because the file name, band list and layout differ between an
  // input and its output. A failing gdalinfo gives an empty string, so callers must check that the
  // grid has content before comparing two of them.
  const auto r = test::shell("gdalinfo '" + path + "'");
  std::string grid;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("Size is", 0) == 0 || line.rfind("Origin", 0) == 0 ||
        line.rfind("Pixel Size", 0) == 0 || line.find("ID[\"EPSG\",326") != std::string::npos)
      grid += line + "\n";
  return grid;
}

TEST(SatClip, RealImageOnItsOwnGrid) {
  SKIP_WITHOUT_SHARED_DATA();
  SKIP_WITHOUT_TOOL("gdalinfo");
  TempDir dir;
  const std::string in = test::sharedData() + "/satellite/rasterio/RGB.byte.tif";
  // A square in the image's UTM zone 18N metres, inside its footprint.
  writeFile(dir.file("ring.txt"), "150000 2750000 250000 2750000 250000 2650000 150000 2650000");
  const auto plain = skylay({"satclip", in, dir.file("plain.tif")});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "satclip 791x718 done\n");
  const auto ring = skylay({"satclip", in, dir.file("ring.tif"), dir.file("ring.txt")});
  ASSERT_EQ(ring.status, 0) << ring.err;

  const std::string grid = gridOf(in);
  // Guards the two comparisons below, which would also pass if all three grids were empty.
  EXPECT_NE(grid.find("Size is 791, 718"), std::string::npos) << grid;
  EXPECT_EQ(gridOf(dir.file("plain.tif")), grid);
  EXPECT_EQ(gridOf(dir.file("ring.tif")), grid);

  int32_t w = 0, h = 0;
  const auto out = readRgba(dir.file("ring.tif"), w, h);
  size_t opaque = 0;
  // Walks over the alpha bytes only, adding 1 for each that is 255.
  for (size_t i = 3; i < out.size(); i += 4) opaque += out[i] == 255;
  // The square is about 333 x 333 pixels of 300 m.
  EXPECT_GT(opaque, 300u * 300u);
  EXPECT_LT(opaque, 340u * 340u);
}

TEST(SatClip, RealFourBandImageDropsItsEmptyBorder) {
  SKIP_WITHOUT_SHARED_DATA();
  TempDir dir;
  const std::string in = test::sharedData() + "/satellite/rasterio/RGBA.byte.tif";
  const auto r = skylay({"satclip", in, dir.file("out.tif")});
  ASSERT_EQ(r.status, 0) << r.err;
  // The source is read in this process, so the expected result comes from its real fourth band.
  // The size and sample checks must hold before the loop indexes both buffers with a stride of 4.
  const Raster src = readRaster(in);
  ASSERT_EQ(src.samplesPerPixel, 4);
  int32_t w = 0, h = 0;
  const auto out = readRgba(dir.file("out.tif"), w, h);
  ASSERT_EQ(w, src.width);
  ASSERT_EQ(h, src.height);
  // Mismatches are counted and checked once, which reports how many pixels are wrong instead of
  // one line for each.
  size_t dropped = 0, wrong = 0;
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    const uint8_t* s = &src.data[i * 4];
    const uint8_t* o = &out[i * 4];
    const bool keep = s[3] != 0;
    dropped += !keep;
    // The zeros are cast so that both branches are uint8_t. A plain 0 would make the result an
    // int, which braces refuse to narrow.
    const uint8_t expected[4] = {keep ? s[0] : uint8_t(0), keep ? s[1] : uint8_t(0),
                                 keep ? s[2] : uint8_t(0), keep ? uint8_t(255) : uint8_t(0)};
    wrong += std::memcmp(o, expected, 4) != 0;
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(dropped, 10000u);  // the rotated scene leaves wide empty corners
}

}  // namespace
}  // namespace skylay

namespace skylay {
namespace {

// satclip's output is a COG whose image and overviews decode to the pixels the previous
// layout (BigTIFF, overview directories after the image) wrote for this input and ring: the
// digests and GDAL checksums were taken from that file.
TEST(SatClip, OutputIsACogWithThePixelsOfThePreviousLayout) {
  SKIP_WITHOUT_COG_VALIDATOR();
  TempDir dir;
  TestTiff t = satellite(3);
  t.width = 1300;
  t.height = 1000;
  std::vector<uint8_t> rgb(size_t(t.width) * t.height * 3);
  uint32_t seed = 99;
  for (size_t i = 0; i < rgb.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    // The column is i / 3 % 1300 and the row i / 3900, giving two ramps plus noise of 0 to 3. The
    // sum can reach 216 + 199 + 3 = 418 and wraps in the cast. The digests below depend on this
    // formula, the seed and the ring.
    rgb[i] = static_cast<uint8_t>((i / 3 % 1300) / 6 + (i / 3900) / 5 + (seed >> 30));
  }
  writeTestTiff(dir.file("in.tif"), t, rgb);
  // In pixels the corners are (10, 5), (1250, 100), (800, 700) and (100, 950), so slanted edges
  // enter the digests too.
  writeFile(dir.file("ring.txt"), "500100 4999950\n512500 4999000\n508000 4993000\n501000 4990500\n");
  const auto r = skylay({"satclip", dir.file("in.tif"), dir.file("out.tif"), dir.file("ring.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::cogProblems(dir.file("out.tif")), "");
  // A little-endian classic TIFF starts with these bytes, while BigTIFF has 43 in place of the 42
  // that is the asterisk. The explicit length keeps the zero byte in the expected string.
  EXPECT_EQ(test::readFile(dir.file("out.tif")).substr(0, 4), std::string("II*\0", 4));
  // Sizes halve from level to level and round up: 325 columns become 163.
  EXPECT_EQ(test::levelDigests(dir.file("out.tif")),
            (std::vector<std::string>{"1300x1000x4 04b586f312b9a8d8", "650x500x4 838bbd2deb9fc36a",
                                      "325x250x4 25a95e36cf148818", "163x125x4 53d73f914deeb0a2"}));
  // One pair of lines for each of the four output bands, with the three overview levels in the
  // second line.
  EXPECT_EQ(test::gdalChecksums(dir.file("out.tif")),
            (std::vector<std::string>{"Checksum=21495", "Overviews checksum: 58786, 17014, 5448", "Checksum=21498",
                                      "Overviews checksum: 62379, 18317, 5415", "Checksum=21052",
                                      "Overviews checksum: 61042, 17868, 5280", "Checksum=45889",
                                      "Overviews checksum: 31774, 42512, 11836"}));
}

}  // namespace
}  // namespace skylay
