/*
 * Checks that the table fillers for blocks of ground pixels give bit-identical doubles in their
 * Baseline and Avx2 variants, and that both agree with scalar code. One test builds a seeded
 * random block and a tilted camera, fills keys and projections on both paths, then compares each
 * projected pixel with projectPoint. The other feeds random image positions to the vignetting
 * filler and compares the results with the formula written out in the test. Both rely on one
 * bitwise comparison helper and use full as well as short blocks, so row limits are exercised too.
 */
#include "ortho/block_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace skylay {
namespace {

// A block of ground points with uneven heights: some pixels lie above the camera or
// less than 1 m below it, one height is NaN, and the block may be shorter than kBlock.
struct Block {
  std::vector<double> xs = std::vector<double>(kBlock), ys = std::vector<double>(kBlock),
                      heights = std::vector<double>(kBlockPixels);
  int32_t rows = kBlock;

  // The vectors are filled to full block size whatever rowCount is. The special heights sit in
  // rows 0 and 1, so a short block must keep at least two rows to include them all.
  Block(std::mt19937& rng, int32_t rowCount, double z) : rows(rowCount) {
    std::uniform_real_distribution<double> jitter(-0.3, 0.3), height(-2, 3);
    // The jitter moves a column by at most 0.3 mm against a 51.7 mm step, so x still increases but
    // is not evenly spaced.
    for (int c = 0; c < kBlock; ++c) xs[c] = 12.34 + c * 0.0517 + jitter(rng) * 1e-3;
    for (int r = 0; r < kBlock; ++r) ys[r] = -8.76 - r * 0.0517;
    for (double& h : heights) h = z + height(rng);
    heights[5] = z + 40;        // above the camera
    heights[6] = z + 19.5;      // 0.5 m below it
    heights[kBlock + 3] = NAN;  // no surface
  }
  // Hands out pointers into this object's vectors, so the Block must outlive their use.
  BlockPoints points() const { return BlockPoints{xs.data(), ys.data(), heights.data(), rows}; }
};

// Same bits, or NaN in both.
void expectSameBits(const std::vector<double>& a, const std::vector<double>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    ASSERT_EQ(std::memcmp(&a[i], &b[i], sizeof(double)), 0) << what << " at " << i << ": " << a[i] << " vs " << b[i];
  }
}

// Tilt 0 looks straight down; a larger tilt turns the view about the camera's x axis, passing the
// horizontal at about 1.57 rad. Setting t = -R * C keeps the pose consistent with its centre.
Image tiltedImage(const Vec3& C, double tilt) {
  Image img;
  const Mat3 down{{{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}};
  const Mat3 t{{{1, 0, 0}, {0, std::cos(tilt), -std::sin(tilt)}, {0, std::sin(tilt), std::cos(tilt)}}};
  img.R = t * down;
  img.C = C;
  img.t = -1.0 * (img.R * C);
  return img;
}

TEST(BlockTables, Avx2AndBaselineGiveTheSameBitsAndMatchProjectPoint) {
  if (!avx2Supported()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 rng(7);
  const Camera cameras[] = {
      Camera{4000, 3000, 2900.5, 2901.25, 1999.5, 1502.25, -0.11, 0.05, 0.001, -0.002},
      Camera{400, 300, 100, 100, 200, 150, 0, 0, 0, 0},
      // Rational terms go through projectPoint on both paths.
      Camera{400, 300, 100, 100, 200, 150, -0.1, 0.05, 0.001, -0.002, 0.01, 0.02, -0.01, 0.005},
  };
  for (const int32_t rows : {kBlock, 5}) {
    for (const double tilt : {0.0, 0.35, 1.7}) {  // 1.7 rad: most of the block behind the camera
      const Block block(rng, rows, 100);
      const Image img = tiltedImage(Vec3{13.1, -9.2, 120}, tilt);
      for (const bool gps : {false, true}) {
        // Different fill values make an entry that neither path writes show up as a mismatch.
        std::vector<double> base(kBlockPixels, -1), fast(kBlockPixels, -2);
        fillKeys(block.points(), img.C, gps, base.data(), TableIsa::Baseline);
        fillKeys(block.points(), img.C, gps, fast.data(), TableIsa::Avx2);
        // Entries past the block's rows still hold the differing fill values, so they are cut off
        // before comparing.
        base.resize(static_cast<size_t>(rows) * kBlock), fast.resize(base.size());
        expectSameBits(base, fast, "key");
        EXPECT_EQ(base[5], gps ? 1e9 + 1 : 1e9);
        EXPECT_EQ(base[6], gps ? 1e9 + 1 : 1e9);
      }
      for (const Camera& cam : cameras) {
        std::vector<double> bu(kBlockPixels), bv(kBlockPixels), fu(kBlockPixels), fv(kBlockPixels);
        fillProjection(block.points(), cam, img, bu.data(), bv.data(), TableIsa::Baseline);
        fillProjection(block.points(), cam, img, fu.data(), fv.data(), TableIsa::Avx2);
        bu.resize(static_cast<size_t>(rows) * kBlock), bv.resize(bu.size()), fu.resize(bu.size()), fv.resize(bu.size());
        expectSameBits(bu, fu, "u");
        expectSameBits(bv, fv, "v");
        int behind = 0;
        for (int r = 0; r < rows; ++r)
          for (int c = 0; c < kBlock; ++c) {
            const int at = r * kBlock + c;
            const auto uv = projectPoint(cam, img, Vec3{block.xs[c], block.ys[r], block.heights[at]});
            if (!uv) {
              ++behind;
              EXPECT_TRUE(std::isnan(bu[at])) << at;
              continue;
            }
            expectSameBits({uv->u, uv->v}, {bu[at], bv[at]}, "projectPoint");
          }
        if (tilt > 1.5) {
          EXPECT_GT(behind, 0);
        }
      }
    }
  }
}

TEST(BlockTables, VignettingOnBothPathsIsTheScalarFormulasBits) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-50, 4050), v(-50, 3050);
  std::vector<double> us(kBlockPixels), vs(kBlockPixels);
  for (int i = 0; i < kBlockPixels; ++i) us[i] = u(rng), vs[i] = v(rng);
  us[3] = NAN;  // behind the camera
  us[4] = 1999.5, vs[4] = 1502.25;  // the principal point
  // A strong fall-off whose polynomial drops below the 0.2 floor in the corners, a mild one
  // and none.
  const Vignetting cases[] = {{1999.5, 1502.25, 2500.0 * 2500, -2.5, 0.6, 0.1},
                              {1999.5, 1502.25, 2500.0 * 2500, -0.35, 0.12, -0.02},
                              {2000, 1500, 2500.0 * 2500, 0, 0, 0}};
  for (const Vignetting& g : cases)
    for (const int32_t rows : {kBlock, 3}) {
      std::vector<double> want(static_cast<size_t>(rows) * kBlock);
      for (size_t i = 0; i < want.size(); ++i) {
        const double du = us[i] - g.cx, dv = vs[i] - g.cy;
        const double r2 = (du * du + dv * dv) / g.halfDiagonal2;
        // The argument order matters: std::max returns its first argument when that is NaN, so
        // us[3] yields NaN rather than 1 / 0.2 = 5. In the strong case r2 = 1 gives 1 - 2.5 + 0.6
        // + 0.1 = -0.8, which the floor turns into a gain of 5.
        want[i] = 1.0 / std::max(1.0 + g.k1 * r2 + g.k2 * r2 * r2 + g.k3 * r2 * r2 * r2, 0.2);
      }
      // Index 4 has r2 = 0 in the first two cases; in the third the centre differs, but zero
      // coefficients still give 1.
      EXPECT_EQ(want[4], 1.0);
      for (const TableIsa isa : {TableIsa::Baseline, TableIsa::Avx2}) {
        // Baseline is still checked on a processor without AVX2.
        if (isa == TableIsa::Avx2 && !avx2Supported()) continue;
        std::vector<double> got(kBlockPixels, -1);
        fillVignetting(us.data(), vs.data(), rows, g, got.data(), isa);
        if (rows < kBlock) {
          EXPECT_EQ(got[want.size()], -1);  // nothing past the block's rows
        }
        got.resize(want.size());
        expectSameBits(want, got, "vignetting");
      }
    }
}

}  // namespace
}  // namespace skylay
