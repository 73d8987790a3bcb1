#include "ortho/sample_contributions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "ortho/block_tables.h"
#include "ortho/radiometry.h"

namespace skylay {
namespace {

// The one-sample path written out: the sample position, bilinearRgb, the table index with
// its unsigned bound, then toLinear * weight * vignetting * gain in double, to float.
float reference(const RgbImage& img, int factor, double u, double v, double weight, double vig, double gain,
                const Radiometry& rad, int ch) {
  float col, row;
  if ((factor & (factor - 1)) == 0) {
    const float inv = 1.0f / static_cast<float>(factor);
    col = (static_cast<float>(u) + 0.5f) * inv - 0.5f;
    row = (static_cast<float>(v) + 0.5f) * inv - 0.5f;
  } else {
    col = (static_cast<float>(u) + 0.5f) / static_cast<float>(factor) - 0.5f;
    row = (static_cast<float>(v) + 0.5f) / static_cast<float>(factor) - 0.5f;
  }
  float s[3];
  bilinearRgb(img, col, row, s);
  const int idx = static_cast<int>(s[ch] * 4.0117645f + 0.5f);
  const double lin = rad.toLinear[std::min(static_cast<uint32_t>(idx), 1023u)];
  return static_cast<float>(lin * weight * vig * gain);
}

TEST(SampleContributions, EightLanesGiveTheOneSamplePathsBits) {
  if (!sampleContributionsSupported()) GTEST_SKIP() << "no AVX2 on this processor";
  const Radiometry rad = makeColorTables();
  std::mt19937 rng(11);
  RgbImage img{61, 47, {}};
  img.pixels.resize(static_cast<size_t>(img.width) * img.height * 3);
  for (uint8_t& b : img.pixels) b = static_cast<uint8_t>(rng());
  const double gain[3] = {0.947f, 1.0f, 1.0446f};
  for (const int factor : {1, 2, 3, 8}) {
    std::uniform_real_distribution<double> uu(1, (img.width - 1.6) * factor), vv(1, (img.height - 1.6) * factor),
        ww(0.01, 1), gg(1, 5);
    std::vector<double> us(kBlockPixels), vs(kBlockPixels), vigs(kBlockPixels);
    for (int k = 0; k < kBlockPixels; ++k) us[k] = uu(rng), vs[k] = vv(rng), vigs[k] = gg(rng);
    // Full-resolution u = 1 lands left of the first decoded column at factor 8: clamped.
    us[3] = 1, vs[4] = 1;
    const PhotoShading ps{img.pixels.data(), 0, 0, img.width, img.height, img.width * 3,
                          std::max(0.0f, static_cast<float>(img.width - 1.001)),
                          std::max(0.0f, static_cast<float>(img.height - 1.001)),
                          (factor & (factor - 1)) == 0 ? 1.0f / static_cast<float>(factor) : 0.0f,
                          static_cast<float>(factor), us.data(), vs.data(), vigs.data(), rad.toLinear.data(),
                          {gain[0], gain[1], gain[2]}};
    // A run of neighbours (plain loads) and scattered pixels (gathers).
    const int32_t runs[2][8] = {{0, 1, 2, 3, 4, 5, 6, 7}, {9, 40, 41, 77, 130, 131, 200, 255}};
    for (const auto& at : runs) {
      double weight[8];
      for (double& w : weight) w = ww(rng);
      weight[2] = 1;
      float out[3][8];
      int32_t unit[3][8];
      ASSERT_TRUE(sampleContributions8(ps, at, weight, out, unit)) << "factor " << factor;
      for (int l = 0; l < 8; ++l)
        for (int ch = 0; ch < 3; ++ch) {
          const float want = reference(img, factor, us[at[l]], vs[at[l]], weight[l], vigs[at[l]], gain[ch], rad, ch);
          EXPECT_EQ(std::memcmp(&want, &out[ch][l], sizeof want), 0)
              << "factor " << factor << " lane " << l << " channel " << ch << ": " << out[ch][l] << " vs " << want;
          EXPECT_EQ(unit[ch][l], std::clamp(static_cast<int>(want * 4095.0f + 0.5f), 0, 4095));
        }
      // The same from a window of the photo that holds the eight samples' pixels (their
      // squares and the two bytes the eight-byte loads take past them).
      int32_t x0 = img.width, y0 = img.height, x1 = 0, y1 = 0;
      for (const int32_t a : at) {
        const float col = std::clamp((static_cast<float>(us[a]) + 0.5f) / factor - 0.5f, 0.0f, ps.colMax);
        const float row = std::clamp((static_cast<float>(vs[a]) + 0.5f) / factor - 0.5f, 0.0f, ps.rowMax);
        x0 = std::min(x0, static_cast<int32_t>(col)), x1 = std::max(x1, static_cast<int32_t>(col) + 3);
        y0 = std::min(y0, static_cast<int32_t>(row)), y1 = std::max(y1, static_cast<int32_t>(row) + 2);
      }
      if (x1 > img.width) continue;  // the last column: only a whole photo holds it
      std::vector<uint8_t> window;
      for (int32_t r = y0; r < y1; ++r)
        window.insert(window.end(), img.pixels.begin() + (r * img.width + x0) * 3,
                      img.pixels.begin() + (r * img.width + x1) * 3);
      PhotoShading part = ps;
      part.pixels = window.data(), part.x0 = x0, part.y0 = y0, part.stride = (x1 - x0) * 3;
      float windowOut[3][8];
      int32_t windowUnit[3][8];
      if (sampleContributions8(part, at, weight, windowOut, windowUnit)) {
        EXPECT_EQ(std::memcmp(windowOut, out, sizeof out), 0) << "factor " << factor;
        EXPECT_EQ(std::memcmp(windowUnit, unit, sizeof unit), 0) << "factor " << factor;
      } else {
        ADD_FAILURE() << "a window holding the samples was refused, factor " << factor;
      }
    }
  }
}

TEST(SampleContributions, OnlyTheLastSquareIsLeftToTheEdgePath) {
  if (!sampleContributionsSupported()) GTEST_SKIP() << "no AVX2 on this processor";
  const Radiometry rad = makeColorTables();
  RgbImage img{20, 10, std::vector<uint8_t>(20 * 10 * 3, 100)};
  const int32_t at[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  const double weight[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  // Samples clamp to the last-but-one column and row; only the last square of pixels
  // would read past the photo's end with eight-byte loads. (17.9, 8.9) reads up to the
  // photo's last byte but one, which a sanitizer build checks.
  const struct {
    double u, v;
    bool taken;
  } cases[] = {{19.7, 3, true}, {5, 9.5, true}, {18.2, 7.9, true}, {17.9, 8.9, true}, {18.5, 8.5, false}, {25, 12, false}};
  for (const auto& c : cases) {
    std::vector<double> us(kBlockPixels, 5), vs(kBlockPixels, 3), vigs(kBlockPixels, 1);
    us[6] = c.u, vs[6] = c.v;
    const PhotoShading ps{img.pixels.data(), 0, 0, img.width, img.height, img.width * 3, 18.999f, 8.999f, 1.0f, 1.0f,
                          us.data(), vs.data(), vigs.data(), rad.toLinear.data(), {1, 1, 1}};
    float out[3][8] = {};
    int32_t unit[3][8] = {};
    EXPECT_EQ(sampleContributions8(ps, at, weight, out, unit), c.taken) << c.u << ", " << c.v;
    if (c.taken) EXPECT_EQ(out[0][6], reference(img, 1, c.u, c.v, 1, 1, 1, rad, 0));
    else EXPECT_EQ(out[0][0], 0.0f);
  }
}

}  // namespace
}  // namespace skylay
