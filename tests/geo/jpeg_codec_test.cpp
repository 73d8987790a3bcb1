#include "geo/jpeg_codec.h"

#include <gtest/gtest.h>
#include <functional>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <turbojpeg.h>

#include "support/test_support.h"
#include "support/tiff_fixture.h"

namespace skylay {
namespace {

using test::TempDir;

std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no failure";
}

TEST(JpegCodec, ScaledSizesRoundUp) {
  TempDir dir;
  struct Case {
    int32_t width, height, factor, outWidth, outHeight;
  } cases[] = {{4000, 3000, 8, 500, 375}, {4001, 3000, 8, 501, 375}, {33, 17, 1, 33, 17},
               {33, 17, 2, 17, 9},        {33, 17, 4, 9, 5},          {7, 7, 8, 1, 1}};
  for (const Case& c : cases) {
    const std::string path = dir.file("p.jpg");
    test::writeTestJpeg(path, c.width, c.height, test::patternRgb(c.width, c.height), 80, true);
    const RgbImage image = decodeJpeg(path, c.factor);
    EXPECT_EQ(image.width, c.outWidth) << c.width << "/" << c.factor;
    EXPECT_EQ(image.height, c.outHeight) << c.height << "/" << c.factor;
    EXPECT_EQ(image.pixels.size(), size_t(c.outWidth) * c.outHeight * 3);
  }
}

TEST(JpegCodec, RealDronePhotoAtAnEighth) {
  SKIP_WITHOUT_SHARED_DATA();
  const RgbImage image = decodeJpeg(test::sharedData() + "/brighton_beach/images/DJI_0018.JPG", 8);
  EXPECT_EQ(image.width, 500);
  EXPECT_EQ(image.height, 282);  // 2250 / 8 rounded up
}

TEST(JpegCodec, RoundTripKeepsColours) {
  TempDir dir;
  const int32_t w = 64, h = 40;
  const std::vector<uint8_t> rgb = test::patternRgb(w, h);
  writeJpeg(dir.file("a.jpg"), w, h, rgb.data(), 92);
  const RgbImage image = decodeJpeg(dir.file("a.jpg"), 1);
  ASSERT_EQ(image.width, w);
  ASSERT_EQ(image.height, h);
  double error = 0;
  for (size_t i = 0; i < rgb.size(); ++i) error += std::abs(int(rgb[i]) - int(image.pixels[i]));
  EXPECT_LT(error / rgb.size(), 3.0);
  // The file is 4:2:0 and an independent decoder reads the same size.
  int32_t tw = 0, th = 0;
  test::readTestJpeg(dir.file("a.jpg"), tw, th);
  EXPECT_EQ(tw, w);
  EXPECT_EQ(th, h);
}

TEST(JpegCodec, BadInputFailsWithItsMessage) {
  TempDir dir;
  const std::string good = dir.file("good.jpg");
  test::writeTestJpeg(good, 256, 256, test::patternRgb(256, 256), 90);
  const std::string bytes = test::readFile(good);
  const std::string truncated = dir.file("truncated.jpg");
  test::writeFile(truncated, bytes.substr(0, bytes.size() / 2));
  const std::string garbage = dir.file("garbage.jpg");
  test::writeFile(garbage, "GIF89a not a jpeg at all");
  const std::string empty = dir.file("empty.jpg");
  test::writeFile(empty, "");
  // A valid header followed by scan data the decoder rejects (a stray frame marker).
  std::string broken = bytes;
  const size_t sos = broken.find("\xFF\xDA");
  ASSERT_NE(sos, std::string::npos);
  for (size_t i = sos + 40; i + 1 < broken.size() - 2; i += 2) broken.replace(i, 2, "\xFF\xC0");
  const std::string corrupt = dir.file("corrupt.jpg");
  test::writeFile(corrupt, broken);
  const std::string missing = dir.file("missing.jpg");

  EXPECT_EQ(failure([&] { decodeJpeg(missing, 1); }), "cannot open " + missing);
  EXPECT_EQ(failure([&] { decodeJpeg(dir.path().string(), 1); }), "cannot open " + dir.path().string());
  EXPECT_EQ(failure([&] { decodeJpeg(garbage, 1); }), "bad JPEG " + garbage);
  EXPECT_EQ(failure([&] { decodeJpeg(empty, 1); }), "bad JPEG " + empty);
  EXPECT_EQ(failure([&] { decodeJpeg(truncated, 1); }), "JPEG decode failed " + truncated);
  EXPECT_EQ(failure([&] { decodeJpeg(truncated, 8); }), "JPEG decode failed " + truncated);
  EXPECT_EQ(failure([&] { decodeJpeg(corrupt, 1); }), "JPEG decode failed " + corrupt);
  EXPECT_NE(failure([&] { decodeJpeg(good, 3); }), "no failure");
}

TEST(JpegCodec, HeadersClaimingTooManyPixelsAreBadJpegs) {
  TempDir dir;
  const std::string small = dir.file("small.jpg");
  test::writeTestJpeg(small, 300, 200, test::patternRgb(300, 200), 90);
  const std::string bytes = test::readFile(small);
  struct Case {
    uint16_t width, height;
  } cases[] = {{65500, 65500},   // 12.9 GB from a few hundred bytes
               {12000, 9000}};   // a photo's size, but far more pixels than the file holds
  for (const Case& c : cases) {
    const std::string path = dir.file("claims" + std::to_string(c.width) + ".jpg");
    test::writeFile(path, test::withJpegSize(bytes, c.width, c.height));
    for (int factor : {1, 8}) EXPECT_EQ(failure([&] { decodeJpeg(path, factor); }), "bad JPEG " + path);
  }
  // The cap a caller gives counts the full-size pixels, whatever the factor.
  EXPECT_EQ(decodeJpeg(small, 2, 300 * 200).width, 150);
  EXPECT_EQ(failure([&] { decodeJpeg(small, 2, 300 * 200 - 1); }), "bad JPEG " + small);
}

// The largest drone cameras take 100 MP photos: those still decode.
TEST(JpegCodec, HundredMegapixelPhotoDecodes) {
  TempDir dir;
  const int w = 11664, h = 8750;
  std::vector<uint8_t> grey(size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) grey[size_t(y) * w + x] = static_cast<uint8_t>((x / 97 + y / 89) * 7);
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(tjCompress2(tj, grey.data(), w, 0, h, TJPF_GRAY, &jpeg, &size, TJSAMP_GRAY, 75, 0), 0);
  tjDestroy(tj);
  test::writeFile(dir.file("big.jpg"), std::string(reinterpret_cast<char*>(jpeg), size));
  tjFree(jpeg);
  const RgbImage image = decodeJpeg(dir.file("big.jpg"), 8);
  EXPECT_EQ(image.width, 1458);
  EXPECT_EQ(image.height, 1094);  // 8750 / 8 rounded up
}

TEST(JpegCodec, WriteFailuresAreReported) {
  TempDir dir;
  const std::vector<uint8_t> rgb = test::patternRgb(8, 8);
  const std::string noDir = dir.file("no/such/dir/x.jpg");
  EXPECT_EQ(failure([&] { writeJpeg(noDir, 8, 8, rgb.data(), 90); }), "cannot create " + noDir);
  EXPECT_FALSE(std::filesystem::exists(noDir));
  EXPECT_EQ(failure([&] { writeJpeg(dir.file("z.jpg"), 0, 8, rgb.data(), 90); }),
            "JPEG encode failed");
  if (std::filesystem::exists("/dev/full")) {
    EXPECT_EQ(failure([&] { writeJpeg("/dev/full", 8, 8, rgb.data(), 90); }),
              "cannot create /dev/full");
  }
}

TEST(JpegCodec, DecodesOnManyThreadsAtOnce) {
  TempDir dir;
  const int32_t w = 96, h = 64;
  const std::string path = dir.file("t.jpg");
  test::writeTestJpeg(path, w, h, test::patternRgb(w, h), 85, true);
  const RgbImage reference = decodeJpeg(path, 2);
  int mismatches = 0;
#pragma omp parallel for num_threads(8) reduction(+ : mismatches)
  for (int i = 0; i < 64; ++i) {
    try {
      if (decodeJpeg(path, 2).pixels != reference.pixels) ++mismatches;
    } catch (...) {
      ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace skylay
