/*
 * Exercises JPEG decoding at reduced scale, decoding of a window, and writing, through real files
 * in a temporary directory made for the test. Inputs come from test helpers or straight from
 * TurboJPEG, so the decoder is not judged only by files its own writer made. Window tests take the
 * whole decode at the same factor as the reference and compare bytes. Error tests run a call
 * through one helper that turns the exception into its text, which makes the exact messages part
 * of the contract.
 */
#include "geo/jpeg_codec.h"

#include <gtest/gtest.h>
#include <functional>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <turbojpeg.h>

#include "support/test_support.h"
#include "support/tiff_fixture.h"

namespace skylay {
namespace {

using test::TempDir;

// Gives the text of a std::runtime_error thrown by f, or "no failure" when f returns. An exception
// of an unrelated type passes through and fails the test by itself.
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
  // Sizes divide by the factor and round up: 4001 / 8 = 500.125 gives 501, 17 / 4 = 4.25 gives 5,
  // and 7 / 8 still gives one pixel rather than none.
  for (const Case& c : cases) {
    const std::string path = dir.file("p.jpg");
    test::writeTestJpeg(path, c.width, c.height, test::patternRgb(c.width, c.height), 80, true);
    const RgbImage image = decodeJpeg(path, c.factor);
    EXPECT_EQ(image.width, c.outWidth) << c.width << "/" << c.factor;
    EXPECT_EQ(image.height, c.outHeight) << c.height << "/" << c.factor;
    // Pixels are packed RGB with no row padding. The cast comes first so that the whole product is
    // computed in size_t.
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
  // Both sizes must match before the loop below, which indexes the decoded pixels over the range
  // of the source.
  ASSERT_EQ(image.width, w);
  ASSERT_EQ(image.height, h);
  double error = 0;
  for (size_t i = 0; i < rgb.size(); ++i) error += std::abs(int(rgb[i]) - int(image.pixels[i]));
  // JPEG is lossy, so the mean absolute difference per sample is bounded instead of asking for
  // equal bytes. With 64 * 40 * 3 = 7680 samples the summed error must stay below 23040.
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
  // Half of the bytes leaves the header readable, so the failure comes from decoding the pixels
  // and carries a different message than a bad header.
  test::writeFile(truncated, bytes.substr(0, bytes.size() / 2));
  const std::string garbage = dir.file("garbage.jpg");
  test::writeFile(garbage, "GIF89a not a jpeg at all");
  const std::string empty = dir.file("empty.jpg");
  test::writeFile(empty, "");
  // A valid header followed by scan data the decoder rejects (a stray frame marker).
  std::string broken = bytes;
  const size_t sos = broken.find("\xFF\xDA");
  // Without a start-of-scan marker the loop must not run: npos + 40 wraps round to 39 and would
  // overwrite the header instead.
  ASSERT_NE(sos, std::string::npos);
  // Starting 40 bytes on leaves the scan's own header and its first data intact, and the bound
  // spares the last two bytes, where a JPEG has its end marker. Two bytes replace two, so the
  // length never changes.
  for (size_t i = sos + 40; i + 1 < broken.size() - 2; i += 2) broken.replace(i, 2, "\xFF\xC0");
  const std::string corrupt = dir.file("corrupt.jpg");
  test::writeFile(corrupt, broken);
  const std::string missing = dir.file("missing.jpg");

  EXPECT_EQ(failure([&] { decodeJpeg(missing, 1); }), "cannot open " + missing);
  // A directory exists but is no readable file, and it must give the same message as a missing
  // path.
  EXPECT_EQ(failure([&] { decodeJpeg(dir.path().string(), 1); }), "cannot open " + dir.path().string());
  EXPECT_EQ(failure([&] { decodeJpeg(garbage, 1); }), "bad JPEG " + garbage);
  EXPECT_EQ(failure([&] { decodeJpeg(empty, 1); }), "bad JPEG " + empty);
  EXPECT_EQ(failure([&] { decodeJpeg(truncated, 1); }), "JPEG decode failed " + truncated);
  EXPECT_EQ(failure([&] { decodeJpeg(truncated, 8); }), "JPEG decode failed " + truncated);
  EXPECT_EQ(failure([&] { decodeJpeg(corrupt, 1); }), "JPEG decode failed " + corrupt);
  // A factor of 3 is not among the supported scales. Here it only has to fail; the text is pinned
  // in the windowed test.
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
    // Factor 8 has to fail as well: a small output does not excuse a header whose full size is
    // implausible.
    for (int factor : {1, 8}) EXPECT_EQ(failure([&] { decodeJpeg(path, factor); }), "bad JPEG " + path);
  }
  // The cap a caller gives counts the full-size pixels, whatever the factor.
  EXPECT_EQ(decodeJpeg(small, 2, 300 * 200).width, 150);
  // The cap is inclusive: 300 * 200 = 60000 pixels pass with a cap of 60000 and fail with 59999,
  // although the output at factor 2 has only 150 x 100.
  EXPECT_EQ(failure([&] { decodeJpeg(small, 2, 300 * 200 - 1); }), "bad JPEG " + small);
}

// The largest drone cameras take 100 MP photos: those still decode.
TEST(JpegCodec, HundredMegapixelPhotoDecodes) {
  TempDir dir;
  const int w = 11664, h = 8750;
  // One grey byte per pixel keeps this buffer near 102 MB; RGB would need three times that.
  std::vector<uint8_t> grey(size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) grey[size_t(y) * w + x] = static_cast<uint8_t>((x / 97 + y / 89) * 7);
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // A null buffer with size 0 lets TurboJPEG allocate the output, which must then be released with
  // tjFree. The pitch of 0 means tightly packed rows.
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
  // The writer must not create the missing directories on the way to its error.
  EXPECT_FALSE(std::filesystem::exists(noDir));
  // A width of zero opens no question about the path: the encoder refuses it, so the message names
  // no file.
  EXPECT_EQ(failure([&] { writeJpeg(dir.file("z.jpg"), 0, 8, rgb.data(), 90); }),
            "JPEG encode failed");
  // On Linux this device opens normally and then fails writes with "no space left", so the error
  // shows up only once data is written or flushed. It is reported with the same words as a failed
  // open.
  if (std::filesystem::exists("/dev/full")) {
    EXPECT_EQ(failure([&] { writeJpeg("/dev/full", 8, 8, rgb.data(), 90); }),
              "cannot create /dev/full");
  }
}

// The window's rows and columns of the whole decode.
std::vector<uint8_t> cut(const RgbImage& whole, const PixelWindow& w) {
  // The window is half-open and must lie inside the image, as nothing is clipped here. In an image
  // 10 wide, row 1 from x0 = 2 starts at byte (1 * 10 + 2) * 3 = 36.
  std::vector<uint8_t> out;
  for (int32_t r = w.y0; r < w.y1; ++r) {
    const uint8_t* row = whole.pixels.data() + (size_t(r) * whole.width + w.x0) * 3;
    out.insert(out.end(), row, row + size_t(w.x1 - w.x0) * 3);
  }
  return out;
}

// A photo-like texture: fine detail, strong edges and colour, so that every decoder stage
// (chroma upsampling above all) leaves its mark near any window's edge.
std::vector<uint8_t> texture(int32_t w, int32_t h) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  uint32_t seed = 12345;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        // A generator with a fixed seed gives the same noise on each run; the unsigned arithmetic
        // wraps by definition. Its top four bits add 0 to 15 to a sample.
        seed = seed * 1664525u + 1013904223u;
        // The checkerboard has a different cell per channel (7 x 5, 8 x 7 and 9 x 9 pixels), so
        // edges of the three channels mostly fall apart and leave detail in the chroma. At x = 7,
        // y = 0, channel 0 the edge term is 90.
        const int edge = ((x / (7 + c)) + (y / (5 + 2 * c))) % 2 ? 90 : 0;
        rgb[(size_t(y) * w + x) * 3 + c] = static_cast<uint8_t>((x * (c + 1) + y * 2 + edge + (seed >> 28)) & 255);
      }
  return rgb;
}

TEST(JpegCodec, AWindowHoldsTheWholeDecodesBytes) {
  TempDir dir;
  // Neither side is a multiple of 8, so the last blocks are partly filled, and the scaled sizes
  // round up: 77 x 53 at factor 8.
  const int32_t w = 613, h = 419;
  const std::vector<uint8_t> rgb = texture(w, h);
  struct Kind {
    const char* name;
    int sampling, flags;
  } kinds[] = {{"420", TJSAMP_420, 0}, {"422", TJSAMP_422, 0}, {"444", TJSAMP_444, 0},
               {"440", TJSAMP_440, 0}, {"progressive 420", TJSAMP_420, TJFLAG_PROGRESSIVE},
               {"grey", TJSAMP_GRAY, 0}};
  for (const Kind& kind : kinds) {
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &jpeg, &size, kind.sampling, 90,
                          TJFLAG_ACCURATEDCT | kind.flags),
              0);
    tjDestroy(tj);
    const std::string path = dir.file("k.jpg");
    test::writeFile(path, std::string(reinterpret_cast<char*>(jpeg), size));
    tjFree(jpeg);
    for (const int factor : {1, 2, 4, 8}) {
      const RgbImage whole = decodeJpeg(path, factor);
      const int32_t W = whole.width, H = whole.height;
      // Inside, at each edge, one pixel, off the image (clipped), and the whole image.
      const PixelWindow windows[] = {{W / 5 + 3, H / 3 + 1, W * 4 / 5 - 1, H * 3 / 4 + 5},
                                     {0, 0, W / 2 + 1, H / 2 - 1},
                                     {W / 3, H / 4 + 7, W, H},
                                     {W / 2, H / 2, W / 2 + 1, H / 2 + 1},
                                     {-20, H / 2, W + 50, H + 9},
                                     {0, 0, W, H}};
      for (const PixelWindow& want : windows) {
        // The requested window is in pixels of the scaled image, not of the full-size photo. The
        // result may cover more than was asked for, and its own window says what it holds.
        const RgbWindow part = decodeJpegWindow(path, factor, want, {});
        const PixelWindow& got = part.window;
        EXPECT_EQ(part.fullWidth, W);
        EXPECT_EQ(part.fullHeight, H);
        EXPECT_EQ(part.whole(), got.x1 - got.x0 == W && got.y1 - got.y0 == H);
        const std::string where = std::string(kind.name) + " 1/" + std::to_string(factor) + " window " +
                                  std::to_string(want.x0) + "," + std::to_string(want.y0);
        ASSERT_EQ(part.width, got.x1 - got.x0) << where;
        ASSERT_EQ(part.height, got.y1 - got.y0) << where;
        if (kind.sampling == TJSAMP_GRAY) {
          // Decoded whole, and said so.
          EXPECT_EQ(got.x1 - got.x0, W) << where;
          EXPECT_EQ(got.y1 - got.y0, H) << where;
        } else {
          // The part that lies off the image is cut away: a left edge of -20 becomes 0, and a
          // bottom edge of H + 9 becomes H.
          EXPECT_EQ(got.x0, std::clamp(want.x0, 0, W)) << where;
          EXPECT_EQ(got.y1, std::clamp(want.y1, 0, H)) << where;
        }
        // The reference is cut by the returned window, since the requested one can reach off the
        // image. Comparing inside EXPECT_TRUE keeps a mismatch from printing whole pixel buffers.
        EXPECT_TRUE(part.pixels == cut(whole, got)) << where;
      }
    }
  }
}

TEST(JpegCodec, RealDronePhotoWindowsMatchTheWholeDecode) {
  SKIP_WITHOUT_SHARED_DATA();
  const std::string path = test::sharedData() + "/brighton_beach/images/DJI_0018.JPG";
  for (const int factor : {1, 2}) {
    const RgbImage whole = decodeJpeg(path, factor);
    const int32_t W = whole.width, H = whole.height;
    // One window lies inside the photo and one is the 301 x 157 corner at the bottom right.
    // Neither needs clipping, so they can cut the reference directly.
    for (PixelWindow w : {PixelWindow{W / 4 + 5, H / 3 + 3, W * 3 / 4 + 1, H * 2 / 3 - 7},
                          PixelWindow{W - 301, H - 157, W, H}}) {
      const RgbWindow part = decodeJpegWindow(path, factor, w, {});
      EXPECT_FALSE(part.whole());
      EXPECT_TRUE(part.pixels == cut(whole, w)) << factor << " " << w.x0;
    }
  }
}

TEST(JpegCodec, WindowedDecodeFailsLikeTheWholeOne) {
  TempDir dir;
  const int32_t w = 320, h = 240;
  const std::string good = dir.file("good.jpg");
  test::writeTestJpeg(good, w, h, texture(w, h), 90, true);
  const std::string bytes = test::readFile(good);
  // Cut off inside the window's rows: the decoder's warning fails the decode.
  const std::string cutShort = dir.file("short.jpg");
  test::writeFile(cutShort, bytes.substr(0, bytes.size() / 2));
  const PixelWindow window{40, 20, 200, 230};
  EXPECT_EQ(failure([&] { decodeJpegWindow(cutShort, 1, window, {}); }), "JPEG decode failed " + cutShort);
  const std::string junk = dir.file("junk.jpg");
  // The two bytes that open a JPEG are right and the rest is not, so looking at the start of the
  // file alone cannot tell.
  test::writeFile(junk, "\xff\xd8 not a jpeg at all");
  EXPECT_EQ(failure([&] { decodeJpegWindow(junk, 1, window, {}); }), "bad JPEG " + junk);
  const std::string huge = dir.file("huge.jpg");
  test::writeFile(huge, test::withJpegSize(bytes, 60000, 60000));
  EXPECT_EQ(failure([&] { decodeJpegWindow(huge, 1, window, {}); }), "bad JPEG " + huge);
  // The factor is checked for itself here, and its message gives the number instead of the path.
  EXPECT_EQ(failure([&] { decodeJpegWindow(good, 3, window, {}); }), "bad JPEG scale factor 3");
  const std::string none = dir.file("none.jpg");
  EXPECT_EQ(failure([&] { decodeJpegWindow(none, 1, window, {}); }), "cannot open " + none);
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
    // An exception may not leave the body of an OpenMP loop, as that would end the program. It is
    // counted as a mismatch instead, and the check runs after the threads have joined.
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
