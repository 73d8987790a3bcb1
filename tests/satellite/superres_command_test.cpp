/*
 * Checks superres from its small helpers up to whole runs of the command. tileStarts,
 * stretchLimits and stretchByte are called directly; the rest goes through the executable with
 * stacks built by writeStack and masks built by writeMask. SuperResRun holds what a full run
 * needs, and its outputs are compared pixel by pixel with values recomputed from the input. Small
 * generated models make the result predictable: with a zero mask, the resize model must give a
 * plain fourfold enlargement. Failure tests pin the order of the checks by passing later inputs
 * that don't exist. Tests that run a model skip without ONNX Runtime.
 */
#include "satellite/superres_command.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>

#include "onnx_test_models.h"
#include "support/tiff_fixture.h"

namespace skylay {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The same line answers a wrong band count and a wrong sample depth.
const std::string kExpected = "error: expected Sentinel-2 B02, B03, B04, B08 (uint16)\n";

// Samples B02, B03, B04, B08 and an optional validity band of one pixel.
using DnFunction = std::function<std::array<uint16_t, 5>(int32_t x, int32_t y)>;

// A 16-bit Sentinel-2 stack on a 10 m UTM grid with its upper-left corner at (500000, 5000000).
void writeStack(const std::string& path, int32_t w, int32_t h, int32_t samples, const DnFunction& dn) {
  test::TestTiff t;
  t.width = w;
  t.height = h;
  t.samples = samples;
  t.bits = 16;
  t.alpha = false;
  t.pixelSizeX = t.pixelSizeY = 10;
  std::vector<uint8_t> bytes(size_t(w) * h * samples * 2);
  // The fixture takes bytes, so the 16-bit samples are written through this pointer in the
  // machine's own byte order.
  auto* px = reinterpret_cast<uint16_t*>(bytes.data());
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      auto s = dn(x, y);
      // The array ends at index 4, so the test on k keeps a stack with more bands from reading
      // past it; such bands hold 7.
      for (int32_t k = 0; k < samples; ++k) px[(size_t(y) * w + x) * samples + k] = k < 5 ? s[k] : 7;
    }
  test::writeTestTiff(path, t, bytes);
}

// A mask file of one value everywhere.
std::string writeMask(const TempDir& dir, float value) {
  // The file is bare floats without a header, 512 * 512 * 4 = 1048576 bytes. Another call in the
  // same folder replaces the earlier mask.
  std::vector<float> m(512 * 512, value);
  std::string path = dir.file("mask.f32");
  test::writeFile(path, std::string(reinterpret_cast<const char*>(m.data()), m.size() * 4));
  return path;
}

// A decoded TIFF as interleaved bytes. The accessors check neither the layout nor the bounds: refl
// fits four 32-bit float samples and rgba four 8-bit ones, so the caller has to know which output
// it holds.
struct Image {
  int32_t width = 0, height = 0, samples = 0, bits = 0;
  std::vector<uint8_t> bytes;
  float refl(int32_t x, int32_t y, int b) const {
    float v;
    // Copies the four bytes because a byte buffer can't portably be read through a float pointer.
    // In an image 400 wide, band 2 of pixel (1, 0) starts at byte (1 * 4 + 2) * 4 = 24.
    std::memcpy(&v, bytes.data() + ((size_t(y) * width + x) * 4 + b) * 4, 4);
    return v;
  }
  uint8_t rgba(int32_t x, int32_t y, int b) const { return bytes[(size_t(y) * width + x) * 4 + b]; }
};

Image readImage(const std::string& path) {
  Image im;
  im.bytes = test::readTestTiff(path, im.width, im.height, im.samples, im.bits);
  return im;
}

// Reflectance of a DN with the given offset, as the program scales it.
float reflectance(uint16_t dn, float offset = 0) {
  // The tests compare this with the program's output for exact equality, so the steps must stay in
  // float and in this order; a double in between could change the last bit.
  return std::clamp((static_cast<float>(dn) - offset) / 10000.0f, 0.0f, 1.0f);
}

// B02, B03, B04, B08 varying over the image so that a wrong source pixel shows.
std::array<uint16_t, 5> pattern(int32_t x, int32_t y) {
  // B02 starts at 100 and so is never 0, which would mark a pixel invalid. B08 can pass 10000: at
  // (99, 79) it is 12821, which covers the clamp to 1.
  return {uint16_t(100 + 37 * x + 11 * y), uint16_t(200 + 13 * x + 29 * y),
          uint16_t(300 + 17 * x + 7 * y), uint16_t(5000 + x * y), 1};
}

// Tiles are 128 wide and normally start 96 apart, so neighbours share 32. The last one is pulled
// back to end at the image's edge: for 300 a third start at 192 would reach 320, so it becomes
// 172. An image smaller than a tile still gets one start.
TEST(SuperRes, TileStarts) {
  using V = std::vector<int32_t>;
  EXPECT_EQ(tileStarts(100), V{0});
  EXPECT_EQ(tileStarts(128), V{0});
  EXPECT_EQ(tileStarts(129), (V{0, 1}));
  EXPECT_EQ(tileStarts(300), (V{0, 96, 172}));
  // The tile at 96 ends at 224, one short of 225, so a further tile is needed just one pixel on.
  EXPECT_EQ(tileStarts(225), (V{0, 96, 97}));
  auto s = tileStarts(1000);
  // Ten regular starts from 0 to 864, plus the one at 1000 - 128 = 872.
  ASSERT_EQ(s.size(), 11u);
  EXPECT_EQ(V(s.end() - 3, s.end()), (V{768, 864, 872}));
}

TEST(SuperRes, StretchLimitsAndBytes) {
  std::vector<float> pool(101);
  // 101 is prime, so multiplying by 37 visits every remainder once and the pool holds each
  // hundredth from 0 to 1 out of order.
  for (int i = 0; i < 101; ++i) pool[i] = float((i * 37) % 101) / 100.0f;  // 0 .. 1 shuffled
  // The limits are the values at sorted positions 101 / 50 = 2 and 49 * 101 / 50 = 98, that is
  // 0.02 and 0.98.
  auto [lo, hi] = stretchLimits(pool);
  EXPECT_FLOAT_EQ(lo, 0.02f);
  EXPECT_FLOAT_EQ(hi, 0.98f);
  // Equal samples would give a range of zero to divide by, so the upper limit is kept at least
  // 0.01 above the lower.
  std::fill(pool.begin(), pool.end(), 0.3f);
  std::tie(lo, hi) = stretchLimits(pool);
  EXPECT_EQ(lo, 0.3f);
  EXPECT_EQ(hi, 0.3f + 0.01f);
  // One sample fewer than before, and the pool counts as too small to measure: fixed limits of 0
  // and 0.2 take over.
  pool.resize(100);
  std::tie(lo, hi) = stretchLimits(pool);
  EXPECT_EQ(lo, 0.0f);
  EXPECT_EQ(hi, 0.2f);

  EXPECT_EQ(stretchByte(0.1f, 0.1f, 0.3f), 0);
  EXPECT_EQ(stretchByte(0.3f, 0.1f, 0.3f), 255);
  EXPECT_EQ(stretchByte(0.9f, 0.1f, 0.3f), 255);
  EXPECT_EQ(stretchByte(0.0f, 0.1f, 0.3f), 0);
  // A linear stretch would give about 127, so the curve between the limits brightens the middle
  // tones. A change to that curve shows up here first.
  EXPECT_EQ(stretchByte(0.5f, 0.0f, 1.0f), 143);
  // Converting NaN to an integer is undefined, so it has to be caught beforehand; it comes out as
  // 0.
  EXPECT_EQ(stretchByte(std::nanf(""), 0.0f, 1.0f), 0);
}

TEST(SuperRes, UsageAndArgumentErrors) {
  TempDir dir;
  const std::string usage =
      "usage: skylay superres <bgrn.tif> <model.onnx> <lowpass_mask.f32> <out_prefix> [--offset DN]\n"
      "                       [--ring ring.txt]\n";
  struct Case {
    std::vector<std::string> args;
    std::string after;  // what follows the usage line
  };
  // In the third case --ring takes c as its value, which leaves a, b and d, one positional
  // argument short of four.
  for (const Case& c : std::vector<Case>{{{"superres"}, ""},
                                         {{"superres", "a", "b", "c"}, ""},
                                         {{"superres", "a", "b", "--ring", "c", "d"}, ""},
                                         {{"superres", "a", "b", "c", "d", "--offset"}, "--offset needs a value\n"},
                                         {{"superres", "a", "b", "c", "d", "--ring"}, "--ring needs a value\n"}}) {
    auto r = test::skylay(c.args);
    EXPECT_EQ(r.status, 2) << c.args.size();
    EXPECT_EQ(r.err, usage + c.after);
    EXPECT_EQ(r.out, "");
  }
  // A value that is present but unusable is a failed run with status 1, not a usage error with
  // status 2.
  auto r = test::skylay({"superres", "a", "b", "c", "d", "--offset", "abc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: --offset: not a number: abc\n");
  r = test::skylay({"superres", "a", "b", "c", "d", "--offset", "nan"});
  EXPECT_EQ(r.err, "error: --offset: not a finite number: nan\n");
  // This number is finite as a double but beyond the largest float, about 3.4e38, so it needs a
  // check of its own after parsing.
  r = test::skylay({"superres", "a", "b", "c", "d", "--offset", "1e39"});
  EXPECT_EQ(r.err, "error: --offset: out of range: 1e39\n");
  // The model and mask names don't exist either, so this also shows that the image is opened
  // first.
  r = test::skylay({"superres", dir.file("none.tif"), "b", "c", dir.file("out")});
  EXPECT_EQ(r.err, "error: cannot open " + dir.file("none.tif") + "\n");
}

TEST(SuperRes, OutputThatIsAnInputIsRefused) {
  TempDir dir;
  // The prefix "stack" makes "stack_sr.tif"; so does a prefix spelled through a symlinked
  // folder. The ring, the model and the mask are inputs too.
  writeStack(dir.file("stack_sr.tif"), 20, 10, 4, pattern);
  // Plain text is enough, since the refusal comes before the content is used. The file serves as
  // the ring in one case and as the model in another.
  test::writeFile(dir.file("x_sr_refl.tif"), "ring");
  const std::string image = test::readFile(dir.file("stack_sr.tif"));
  // The link points back at its own folder, so alias/./stack_sr.tif is the input image under a
  // path whose text differs.
  fs::create_directory_symlink(dir.path(), dir.file("alias"));
  // Each entry holds the arguments and the output path that the message must name. The two outputs
  // are the prefix plus _sr.tif and _sr_refl.tif, and a clash of either one is enough.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{dir.file("stack_sr.tif"), "m.onnx", "mask.f32", dir.file("stack")}, dir.file("stack_sr.tif")},
      {{dir.file("stack_sr.tif"), "m.onnx", "mask.f32", dir.file("alias/./stack")},
       dir.file("alias/./stack_sr.tif")},
      {{dir.file("stack_sr.tif"), "m.onnx", "mask.f32", dir.file("x"), "--ring", dir.file("x_sr_refl.tif")},
       dir.file("x_sr_refl.tif")},
      {{dir.file("stack_sr.tif"), dir.file("x_sr_refl.tif"), "mask.f32", dir.file("x")},
       dir.file("x_sr_refl.tif")},
  };
  for (const auto& [args, out] : cases) {
    std::vector<std::string> full{"superres"};
    full.insert(full.end(), args.begin(), args.end());
    const auto r = test::skylay(full);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: output would overwrite the input: " + out + "\n");
  }
  // A refusal that came after opening the output would already have emptied these files.
  EXPECT_TRUE(test::readFile(dir.file("stack_sr.tif")) == image);
  EXPECT_EQ(test::readFile(dir.file("x_sr_refl.tif")), "ring");
}

TEST(SuperRes, RejectsOtherImagesBeforeReadingTheMask) {
  TempDir dir;
  writeStack(dir.file("three.tif"), 20, 10, 3, pattern);
  test::TestTiff eight;
  eight.width = 20;
  eight.height = 10;
  eight.samples = 4;
  test::writeTestTiff(dir.file("eight.tif"), eight, test::patternRgba(20, 10));
  // The mask doesn't exist, so a message about the image proves that the image is checked first.
  for (const char* name : {"three.tif", "eight.tif"}) {
    auto r = test::skylay({"superres", dir.file(name), "m.onnx", dir.file("none.f32"), dir.file("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kExpected) << name;
  }
  writeStack(dir.file("ok.tif"), 20, 10, 4, pattern);
  // One byte short of the exact size. The model is missing too, so the mask must be checked before
  // the model is loaded.
  test::writeFile(dir.file("short.f32"), std::string(512 * 512 * 4 - 1, '\0'));
  auto r = test::skylay({"superres", dir.file("ok.tif"), "m.onnx", dir.file("short.f32"), dir.file("out")});
  EXPECT_EQ(r.err, "error: bad mask file " + dir.file("short.f32") + "\n");
  // A weight that is NaN or outside [0, 1] would spoil every tile of the output.
  for (float bad : {std::nanf(""), -0.5f, 2.0f}) {
    std::vector<float> weights(512 * 512, 0.5f);
    // One bad weight among 262144, away from the start, shows that the whole mask is examined and
    // not just its first values.
    weights[1234] = bad;
    test::writeFile(dir.file("bad.f32"), std::string(reinterpret_cast<const char*>(weights.data()), weights.size() * 4));
    r = test::skylay({"superres", dir.file("ok.tif"), "m.onnx", dir.file("bad.f32"), dir.file("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: bad mask file " + dir.file("bad.f32") + "\n") << bad;
  }
  EXPECT_FALSE(fs::exists(dir.file("out_sr.tif")));
}

TEST(SuperRes, RefusesImagesTooLargeForMemory) {
  TempDir dir;
  // Only the header claims 200000 x 200000 pixels; no pixel is ever read.
  TIFF* tif = TIFFOpen(dir.file("huge.tif").c_str(), "w8");
  ASSERT_TRUE(tif);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 200000u);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 200000u);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(4));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(16));
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  // One strip covers the whole image, so the file needs only one strip entry.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 200000u);
  char strip[16] = {};
  // A raw write stores the 16 bytes as they are, without comparing them with the strip's real size
  // of 200000 * 200000 * 8 bytes, or 320 GB.
  TIFFWriteRawStrip(tif, 0, strip, sizeof strip);
  TIFFWriteDirectory(tif);
  TIFFClose(tif);
  auto r = test::skylay({"superres", dir.file("huge.tif"), "m.onnx", "mask.f32", dir.file("out")});
  EXPECT_EQ(r.status, 1);
  // Only the start is compared, because the amounts after it are an estimate.
  EXPECT_EQ(r.err.rfind("error: image too large: superres of 200000x200000 needs about ", 0), 0u) << r.err;
}

// Holds the folder, prefix and results of a run. dir must stay declared before prefix, because
// members are initialised in that order and prefix is built from dir.
struct SuperResRun {
  TempDir dir;
  std::string prefix = dir.file("out");
  test::RunResult result;
  Image sr, refl;

  // The caller has to write in.tif into dir first. The outputs are read only after success, so
  // after a failure sr and refl keep their earlier content, which is empty in a new run.
  void go(const std::string& model, float maskValue, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"superres", dir.file("in.tif"), test::makeOnnxModel(dir, model),
                                  writeMask(dir, maskValue), prefix};
    args.insert(args.end(), extra.begin(), extra.end());
    result = test::skylay(args);
    if (result.status == 0) {
      sr = readImage(prefix + "_sr.tif");
      refl = readImage(prefix + "_sr_refl.tif");
    }
  }
};

std::string gdalinfo(const std::string& path) { return test::shell("gdalinfo " + path).out; }

// With a zero mask the result is the model's output alone, and the resize model repeats each input
// pixel in a 4 x 4 block. Both sides are below 128, so one tile covers the image.
TEST(SuperRes, OneTileImageGivesNearestEnlargementWithZeroMask) {
  SKIP_WITHOUT_ONNX_RUNTIME();
  SuperResRun run;
  // B02 0 at (3, 2) and validity 0 at (70, 50): both invalid.
  auto dn = [](int32_t x, int32_t y) {
    auto s = pattern(x, y);
    if (x == 3 && y == 2) s[0] = 0;
    if (x == 70 && y == 50) s[4] = 0;
    return s;
  };
  writeStack(run.dir.file("in.tif"), 100, 80, 5, dn);
  run.go("resize", 0.0f);
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.out, "PROGRESS 1/1\nsuperres 100x80 -> 400x320 done\n");
  ASSERT_EQ(run.refl.width, 400);
  ASSERT_EQ(run.refl.height, 320);
  ASSERT_EQ(run.refl.samples, 4);
  ASSERT_EQ(run.sr.width, 400);
  ASSERT_EQ(run.sr.samples, 4);

  std::vector<float> pool;
  for (int32_t R = 0; R < 320; ++R)
    for (int32_t C = 0; C < 400; ++C) {
      // Output pixel (C, R) comes from input pixel (C / 4, R / 4), so columns 12 to 15 all show
      // input column 3.
      auto s = dn(C / 4, R / 4);
      // A zero in B02 or in the validity band makes the pixel invalid, and its whole block is then
      // nodata in one output and transparent in the other.
      bool valid = s[0] != 0 && s[4] != 0;
      // Plane order red (B04), green (B03), blue (B02), near infrared (B08).
      float want[4] = {reflectance(s[2]), reflectance(s[1]), reflectance(s[0]), reflectance(s[3])};
      for (int b = 0; b < 4; ++b)
        ASSERT_EQ(run.refl.refl(C, R, b), valid ? want[b] : -9999.0f) << C << " " << R << " " << b;
      ASSERT_EQ(run.sr.rgba(C, R, 3), valid ? 255 : 0);
      if (!valid) {
        ASSERT_EQ(run.sr.rgba(C, R, 0), 0);
      }
      // The stretch samples every second row and column of the valid pixels and pools the three
      // colours without near infrared. Here that is (200 * 160 - 8) * 3 = 95976 values.
      if (valid && R % 2 == 0 && C % 2 == 0) pool.insert(pool.end(), want, want + 3);
    }
  // The stretch, recomputed with a full sort.
  std::sort(pool.begin(), pool.end());
  // The same positions as in the limits test: for 95976 values they are 1919 and 94056. One pair
  // of limits serves all three colours, which keeps their balance.
  float lo = pool[pool.size() / 50], hi = pool[49 * pool.size() / 50];
  for (auto [C, R] : {std::pair{0, 0}, {399, 319}, {200, 100}, {57, 301}}) {
    auto s = dn(C / 4, R / 4);
    EXPECT_EQ(run.sr.rgba(C, R, 0), stretchByte(reflectance(s[2]), lo, hi));
    EXPECT_EQ(run.sr.rgba(C, R, 2), stretchByte(reflectance(s[0]), lo, hi));
  }

  // Skipping only here means that the pixel checks above still run on a machine without gdalinfo.
  SKIP_WITHOUT_TOOL("gdalinfo");
  for (std::string suffix : {"_sr.tif", "_sr_refl.tif"}) {
    std::string info = gdalinfo(run.prefix + suffix);
    EXPECT_NE(info.find("Size is 400, 320"), std::string::npos) << info;
    EXPECT_NE(info.find("Origin = (500000.000000000000000,5000000.000000000000000)"), std::string::npos)
        << info;
    // Four output pixels span one input pixel, so 10 m become 2.5 m while the origin stays where
    // it was.
    EXPECT_NE(info.find("Pixel Size = (2.500000000000000,-2.500000000000000)"), std::string::npos) << info;
    EXPECT_NE(info.find("32633"), std::string::npos);
  }
  EXPECT_NE(gdalinfo(run.prefix + "_sr_refl.tif").find("NoData Value=-9999"), std::string::npos);
  SKIP_WITHOUT_COG_VALIDATOR();
  EXPECT_EQ(test::cogProblems({run.prefix + "_sr.tif", run.prefix + "_sr_refl.tif"}), "");
  // Every level decodes as the previous layout (BigTIFF, overviews after the image) wrote it.
  EXPECT_EQ(test::levelDigests(run.prefix + "_sr.tif"),
            (std::vector<std::string>{"400x320x4 303a965592b0c423", "200x160x4 fb2c9c264bea07ab"}));
  // The reflectance output has a single level, whereas the colour image of the same size carries
  // an overview.
  EXPECT_EQ(test::levelDigests(run.prefix + "_sr_refl.tif"), (std::vector<std::string>{"400x320x4 e77003afbe0caa43"}));
}

TEST(SuperRes, StitchesTilesAndAppliesOffset) {
  SKIP_WITHOUT_ONNX_RUNTIME();
  SuperResRun run;
  // Two column tiles (starts 0 and 1); DN values around the offset's clamping points.
  const uint16_t levels[] = {500, 1000, 6000, 11000, 15000};
  auto dn = [&](int32_t x, int32_t y) {
    auto s = pattern(x, y);
    s[2] = levels[(x + y) % 5];
    // Starts exactly at the offset and climbs by 0.005 per column, to 0.64 in the last one.
    s[1] = uint16_t(1000 + 50 * x);
    return s;
  };
  writeStack(run.dir.file("in.tif"), 129, 40, 4, dn);
  run.go("resize", 0.0f, {"--offset", "1000"});
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.out, "PROGRESS 1/2\nPROGRESS 2/2\nsuperres 129x40 -> 516x160 done\n");
  for (int32_t R = 0; R < 160; ++R)
    for (int32_t C = 0; C < 516; ++C) {
      auto s = dn(C / 4, R / 4);
      // The tiles share 127 of the 129 columns and agree there, so combining them must return the
      // common value exactly, with no rounding or seam.
      ASSERT_EQ(run.refl.refl(C, R, 0), reflectance(s[2], 1000)) << C << " " << R;
      ASSERT_EQ(run.refl.refl(C, R, 1), reflectance(s[1], 1000)) << C << " " << R;
      ASSERT_EQ(run.refl.refl(C, R, 3), reflectance(s[3], 1000)) << C << " " << R;
    }
  // DN 500 and 1000 give 0, 6000 gives 0.5, 11000 and 15000 give 1.
  EXPECT_EQ(run.refl.refl(0, 0, 0), 0.0f);
  EXPECT_EQ(run.refl.refl(4, 0, 0), 0.0f);
  // Output column 8 is input column 2, whose level is 6000: (6000 - 1000) / 10000 = 0.5.
  EXPECT_EQ(run.refl.refl(8, 0, 0), 0.5f);
  EXPECT_EQ(run.refl.refl(12, 0, 0), 1.0f);
  EXPECT_EQ(run.refl.refl(16, 0, 0), 1.0f);
}

TEST(SuperRes, FullMaskKeepsTheInputsLowFrequencies) {
  SKIP_WITHOUT_ONNX_RUNTIME();
  SuperResRun run;
  // The convolutional model's output has nothing to do with its input; with a mask of all 1
  // the result is the bicubic enlargement of the input, which keeps a constant image constant.
  writeStack(run.dir.file("in.tif"), 60, 50, 4, [](int32_t, int32_t) {
    return std::array<uint16_t, 5>{2000, 3000, 4000, 5000, 1};
  });
  run.go("conv", 1.0f);
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  // In output order, so red comes first: B04 is 4000 and B02 only 2000.
  const float want[4] = {0.4f, 0.3f, 0.2f, 0.5f};
  // Steps of 7 and 5 share no factor with 4, so the sample meets every position within the 4 x 4
  // blocks without visiting all pixels.
  for (int32_t R = 0; R < 200; R += 7)
    for (int32_t C = 0; C < 240; C += 5)
      for (int b = 0; b < 4; ++b) ASSERT_NEAR(run.refl.refl(C, R, b), want[b], 1e-5f);
  // Blue sits at the low limit, red at the high one.
  EXPECT_EQ(run.sr.rgba(10, 10, 0), 255);
  EXPECT_EQ(run.sr.rgba(10, 10, 2), 0);
}

TEST(SuperRes, RingClipsBothOutputs) {
  SKIP_WITHOUT_ONNX_RUNTIME();
  SuperResRun run;
  writeStack(run.dir.file("in.tif"), 40, 30, 4, pattern);
  // Input pixels 10..19 in x and 5..14 in y (10 m pixels from (500000, 5000000)).
  test::writeFile(run.dir.file("ring.txt"),
                  "500100 4999950\n500200 4999950\n500200 4999850\n500100 4999850\n");
  run.go("resize", 0.0f, {"--ring", run.dir.file("ring.txt")});
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  for (int32_t R = 0; R < 120; ++R)
    for (int32_t C = 0; C < 160; ++C) {
      // Input columns 10 to 19 become 40 to 79, and rows 5 to 14 become 20 to 59. The ring's far
      // edges are excluded, as they fall on pixel borders.
      bool inside = C >= 40 && C < 80 && R >= 20 && R < 60;
      ASSERT_EQ(run.sr.rgba(C, R, 3), inside ? 255 : 0) << C << " " << R;
      // Valid reflectance is clamped to 0 to 1, so -9999 can only mean a clipped pixel.
      ASSERT_EQ(run.refl.refl(C, R, 2) == -9999.0f, !inside) << C << " " << R;
    }
}

TEST(SuperRes, RingMissingOrAwayFailsBeforeTheNetwork) {
  SKIP_WITHOUT_ONNX_RUNTIME();
  SuperResRun run;
  writeStack(run.dir.file("in.tif"), 40, 30, 4, pattern);
  test::writeFile(run.dir.file("away.txt"), "0 0 10 0 10 10");
  const std::pair<std::string, std::string> cases[] = {
      {run.dir.file("none.txt"), "cannot open " + run.dir.file("none.txt")},
      {run.dir.file("away.txt"), "the polygon doesn't overlap the image"},
  };
  for (const auto& [ring, message] : cases) {
    // The model and mask are valid here, so the ring is the only thing that can fail.
    run.go("resize", 0.0f, {"--ring", ring});
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.err, "error: " + message + "\n");
    EXPECT_EQ(run.result.out, "");  // no PROGRESS line: no tile was run
    EXPECT_FALSE(std::filesystem::exists(run.prefix + "_sr.tif"));
    EXPECT_FALSE(std::filesystem::exists(run.prefix + "_sr_refl.tif"));
  }
}

TEST(SuperRes, PassesRuntimeFailuresThrough) {
  SKIP_WITHOUT_ONNX_RUNTIME();
  SuperResRun run;
  writeStack(run.dir.file("in.tif"), 20, 20, 4, pattern);
  std::string mask = writeMask(run.dir, 0.0f);
  // Calls the command directly, since go would build a model by name and one case needs a path
  // that doesn't exist. The empty output shows that no tile was reported as done.
  auto err = [&](const std::string& model) {
    auto r = test::skylay({"superres", run.dir.file("in.tif"), model, mask, run.prefix});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    return r.err;
  };
  std::string missing = err(run.dir.file("none.onnx"));
  // The start and one later phrase are checked separately, which leaves the runtime free to word
  // the part between them.
  EXPECT_EQ(missing.rfind("error: Load model from " + run.dir.file("none.onnx") + " failed:", 0), 0u)
      << missing;
  EXPECT_NE(missing.find("File doesn't exist"), std::string::npos);
  // The command feeds its tile under the name lr, so a model without such an input is refused by
  // the runtime itself.
  EXPECT_EQ(err(test::makeOnnxModel(run.dir, "noname")), "error: Invalid input name: lr\n");
}

TEST(SuperRes, RejectsOutputsOfAnotherTypeOrShape) {
  SKIP_WITHOUT_ONNX_RUNTIME();
  SuperResRun run;
  writeStack(run.dir.file("in.tif"), 20, 20, 4, pattern);
  std::string mask = writeMask(run.dir, 0.0f);
  auto err = [&](const std::string& model) {
    auto r = test::skylay({"superres", run.dir.file("in.tif"), model, mask, run.prefix});
    EXPECT_EQ(r.status, 1);
    return r.err;
  };
  // The half model has the right type but half the side length. A 128-pixel tile must come back as
  // 4 * 128 = 512 pixels in each direction.
  EXPECT_EQ(err(test::makeOnnxModel(run.dir, "half")),
            "error: model output sr is float [1,4,256,256], expected float [1,4,512,512]\n");
  // This one has the right shape but the wrong type; reading its doubles as floats would give
  // meaningless pixels.
  EXPECT_EQ(err(test::makeOnnxModel(run.dir, "double")),
            "error: model output sr is double [1,4,512,512], expected float [1,4,512,512]\n");
  EXPECT_FALSE(fs::exists(run.prefix + "_sr.tif"));
}

TEST(SuperRes, SaysWhereTheRuntimeWasLookedFor) {
  // (Asked in a child: this process may have loaded the library already.)
  if (test::shell("/sbin/ldconfig -p | grep -q libonnxruntime.so.1").status == 0)
    GTEST_SKIP() << "libonnxruntime.so.1 is on the library path";
  SuperResRun run;
  writeStack(run.dir.file("in.tif"), 20, 20, 4, pattern);
  // A copy of the executable without lib/ beside it.
  std::string exe = run.dir.file("skylay");
  // The library is looked for relative to the executable, so the copy searches this folder's lib,
  // which doesn't exist.
  fs::copy_file(test::skylayExe(), exe);
  // LD_LIBRARY_PATH is removed so that a setting on the test machine can't supply the library. The
  // mask has to be valid because it is checked before the runtime is needed, while the model file
  // may be missing.
  auto r = test::run(exe, {"superres", run.dir.file("in.tif"), "m.onnx", writeMask(run.dir, 0.0f),
                           run.prefix},
                     {{"LD_LIBRARY_PATH", test::kUnset}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: cannot load ONNX Runtime: looked for " + run.dir.file("lib") +
                            "/libonnxruntime.so.1 and libonnxruntime.so.1 on the library path (",
                        0),
            0u)
      << r.err;
  // The loader's own reason sits in the parentheses, and the whole message must still end up on a
  // single line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

TEST(SuperRes, RealSentinel2Window) {
  SKIP_WITHOUT_SHARED_DATA();
  SKIP_WITHOUT_ONNX_RUNTIME();
  SKIP_WITHOUT_TOOL("gdal_translate");
  SuperResRun run;
  std::string src = test::sharedData() +
                    "/satellite/sentinel2_l3b/s2_L3B_composite_B02B03B04B08_30m_uint16_stripped.tif";
  // A 140 x 80 window (2 x 1 tiles) across the edge of the composite's land area keeps the
  // test fast; the benchmark runs the whole image.
  auto t = test::shell("gdal_translate -q -srcwin 300 320 140 80 -co TILED=NO " + src + " " +
                       run.dir.file("in.tif"));
  ASSERT_EQ(t.status, 0) << t.err;
  Image in = readImage(run.dir.file("in.tif"));
  // The offsets below assume four bands of two bytes, so another layout has to stop the test here.
  ASSERT_EQ(in.samples, 4);
  ASSERT_EQ(in.bits, 16);
  run.go("resize", 0.0f);
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.out, "PROGRESS 1/2\nPROGRESS 2/2\nsuperres 140x80 -> 560x320 done\n");
  std::string info = gdalinfo(run.prefix + "_sr_refl.tif");
  EXPECT_NE(info.find("Size is 560, 320"), std::string::npos) << info;
  // 30 m divided by 4 is 7.5 m.
  EXPECT_NE(info.find("Pixel Size = (7.500000000000000,-7.500000000000000)"), std::string::npos) << info;
  // The window's corner: 300 and 320 pixels of 30 m from the image's.
  EXPECT_NE(info.find("Origin = (3107805.000000000000000,-3209175.000000000000000)"), std::string::npos)
      << info;
  // Land reads as its reflectance; the composite's fill (DN 32768) saturates at 1 and 255.
  size_t land = 0;
  for (int32_t R = 0; R < 320; ++R)
    for (int32_t C = 0; C < 560; ++C) {
      uint16_t red;
      // Index 2 is B04, the red band, which comes first in the output. The factor 140 is the
      // window's width and the last 2 the bytes per sample.
      std::memcpy(&red, in.bytes.data() + ((size_t(R / 4) * 140 + C / 4) * 4 + 2) * 2, 2);
      ASSERT_EQ(run.refl.refl(C, R, 0), reflectance(red)) << C << " " << R;
      // Anything below 10000 counts as land. The fill value gives 32768 / 10000, about 3.3, which
      // is clamped to 1.
      land += red < 10000;
      if (red >= 10000) {
        ASSERT_EQ(run.sr.rgba(C, R, 0), 255);
      }
    }
  // Between a tenth and half of the 179200 output pixels must be land. This proves that the window
  // holds both land and fill, so neither branch of the loop went untested.
  EXPECT_GT(land, 560u * 320 / 10);
  EXPECT_LT(land, 560u * 320 / 2);
}

}  // namespace
}  // namespace skylay
