/*
 * Checks the image gradient and the search for the whole-pixel shift, refined to a fraction, at
 * which two images correlate best. Inputs are synthetic: makeImg gives flat images, texture gives
 * repeatable random ones, and shifted moves a texture by a known amount. naiveBestShift is a slow
 * reference for the search, and bestShift must agree with it to the last bit on any number of
 * threads. A match that cannot be judged has the score -2 and no shift.
 */
#include "tools/gradient_match.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace skylay {
namespace {

// All pixels start as valid; tests that need a mask clear entries of valid afterwards.
Img makeImg(int w, int h, float value = 0) {
  Img img;
  img.width = w;
  img.height = h;
  img.values.assign(static_cast<size_t>(w) * h, value);
  img.valid.assign(static_cast<size_t>(w) * h, 1);
  return img;
}

// Smooth random texture: a sum of a few sine waves plus noise, so the correlation peak
// is sharp but neighbouring shifts still correlate.
Img texture(int w, int h, unsigned seed) {
  // A fixed seed gives the same noise in each run, so two calls with equal arguments return
  // identical images.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0, 1);
  Img img = makeImg(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img.values[y * w + x] = 100 + 40 * std::sin(0.31f * x + 0.17f * y) +
                              30 * std::cos(0.23f * y - 0.11f * x) + 20 * u(rng);
  return img;
}

// b(x + dx, y + dy) = a(x, y), the rest of b filled from a larger texture.
Img shifted(const Img& a, int dx, int dy, unsigned seed) {
  // b starts as a complete texture with its own seed. Pixels of a that land inside then overwrite
  // it and the others are dropped, so the strip that the shift uncovers holds noise unrelated to
  // a.
  Img b = texture(a.width, a.height, seed);
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      const int bx = x + dx, by = y + dy;
      if (bx >= 0 && bx < a.width && by >= 0 && by < a.height)
        b.values[by * a.width + bx] = a.values[y * a.width + x];
    }
  return b;
}

// The plain form of the search: every shift summed pixel by pixel in row order.
ShiftMatch naiveBestShift(const Img& a, const Img& b, int x0, int y0, int x1, int y1, int r) {
  // The score of shift (dx, dy) is kept at (dy + r) * side + dx + r: with r = 2, (-2, -2) is entry
  // 0 and (0, 0) is entry 12. The initial -2 lies below any correlation and marks shifts with too
  // little overlap.
  const int side = 2 * r + 1;
  std::vector<double> s(side * side, -2);
  for (int dy = -r; dy <= r; ++dy)
    for (int dx = -r; dx <= r; ++dx) {
      double n = 0, sp = 0, sq = 0, spp = 0, sqq = 0, spq = 0;
      // The limits keep y + dy inside b, and the inner loop does the same for x: with dx = -3, x
      // starts at 3 so that b is read from column 0. Only b is guarded, so the window passed in
      // must lie within a.
      for (int y = std::max(y0, -dy); y < std::min(b.height - dy, y1); ++y)
        for (int x = std::max(x0, -dx); x < std::min(b.width - dx, x1); ++x) {
          const size_t i = static_cast<size_t>(y) * a.width + x;
          const size_t j = static_cast<size_t>(y + dy) * b.width + x + dx;
          if (!a.valid[i] || !b.valid[j]) continue;
          // Sums are kept in double and added in row order. Floating-point addition depends on its
          // order, and the bit-for-bit comparison below rests on this one.
          const double p = a.values[i], q = b.values[j];
          n += 1, sp += p, sq += q, spp += p * p, sqq += q * q, spq += p * q;
        }
      if (n >= 500) {
        // Normalised correlation: covariance over the root of the product of the variances. The
        // floor of 1e-12 keeps a flat image from dividing by zero; its covariance of 0 then gives
        // a score of 0.
        const double mp = sp / n, mq = sq / n;
        s[(dy + r) * side + dx + r] = (spq / n - mp * mq) /
                                      std::sqrt(std::max((spp / n - mp * mp) * (sqq / n - mq * mq), 1e-12));
      }
    }
  // Only a strictly larger score replaces the best, so the first of several equal shifts wins. If
  // all entries are still -2, the result stays -2 at shift (0, 0).
  double best = -2;
  int bx = 0, by = 0;
  for (int dy = -r; dy <= r; ++dy)
    for (int dx = -r; dx <= r; ++dx)
      if (s[(dy + r) * side + dx + r] > best) best = s[(dy + r) * side + dx + r], bx = dx, by = dy;
  auto at = [&](int dx, int dy) { return s[(dy + r) * side + dx + r]; };
  // Offset of the top of a parabola through three neighbouring scores. For 0.6, 0.9, 0.8 the
  // denominator is -0.4 and the offset 0.5 * (0.6 - 0.8) / -0.4 = 0.25, towards the higher
  // neighbour. Three scores almost on a line have no usable top and give 0.
  auto off = [](double l, double c, double rr) {
    const double den = l - 2 * c + rr;
    return std::fabs(den) > 1e-9 ? std::clamp(0.5 * (l - rr) / den, -0.5, 0.5) : 0.0;
  };
  ShiftMatch m{best, double(bx), double(by)};
  // On the rim of the search one neighbour does not exist, so that axis keeps its whole number;
  // the other axis can still be refined.
  if (std::abs(bx) < r) m.dx += off(at(bx - 1, by), best, at(bx + 1, by));
  if (std::abs(by) < r) m.dy += off(at(bx, by - 1), best, at(bx, by + 1));
  return m;
}

TEST(GradientTest, SmallImagesGiveZerosWithTheirValidity) {
  // Each size has a side shorter than 3, so no pixel has neighbours on all four sides. The one
  // cleared entry shows that the mask is passed on without spreading.
  for (auto [w, h] : {std::pair{2, 2}, {1, 5}, {5, 2}}) {
    Img img = texture(w, h, 1);
    img.valid[0] = 0;
    const Img g = gradient(img);
    EXPECT_EQ(g.width, w);
    EXPECT_EQ(g.height, h);
    EXPECT_EQ(g.values, std::vector<float>(w * h, 0.0f));
    EXPECT_EQ(g.valid, img.valid);
  }
}

TEST(GradientTest, RampHasSlopeTwiceTheStepAndMaskSpreadsToNeighbours) {
  Img ramp = makeImg(9, 9);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 9; ++x) ramp.values[y * 9 + x] = 3.0f * x;
  // The pixel at column 6, row 4. It is far enough from the border for its four neighbours to be
  // interior pixels as well.
  ramp.valid[4 * 9 + 6] = 0;
  const Img g = gradient(ramp);
  // Away from the borders the smoothed ramp stays linear: gx = 2 * 3, gy = 0.
  EXPECT_FLOAT_EQ(g.values[4 * 9 + 4], 6.0f);
  EXPECT_FLOAT_EQ(g.values[3 * 9 + 3], 6.0f);
  // Border pixels are 0 and keep their input validity.
  EXPECT_EQ(g.values[0], 0.0f);
  EXPECT_EQ(g.values[4 * 9 + 8], 0.0f);
  EXPECT_EQ(g.valid[4 * 9 + 8], 1);
  // The invalid pixel and its four neighbours are invalid, the diagonals are not.
  for (int i : {4 * 9 + 6, 4 * 9 + 5, 4 * 9 + 7, 3 * 9 + 6, 5 * 9 + 6}) EXPECT_EQ(g.valid[i], 0) << i;
  for (int i : {3 * 9 + 5, 5 * 9 + 7, 4 * 9 + 4}) EXPECT_EQ(g.valid[i], 1) << i;
}

TEST(GradientTest, ConstantImageHasZeroGradient) {
  const Img g = gradient(makeImg(20, 10, 77));
  EXPECT_EQ(*std::max_element(g.values.begin(), g.values.end()), 0.0f);
}

TEST(BestShiftTest, IdenticalImagesMatchAtZero) {
  const Img a = gradient(texture(60, 50, 7));
  const ShiftMatch m = bestShift(a, a, 0, 0, 60, 50, 6);
  EXPECT_NEAR(m.ncc, 1.0, 1e-9);
  // Correlating an image with itself gives nearly equal scores on both sides of the peak, so the
  // refinement may add only a small fraction.
  EXPECT_NEAR(m.dx, 0, 0.1);
  EXPECT_NEAR(m.dy, 0, 0.1);
}

TEST(BestShiftTest, FindsKnownShiftsWithSubpixelRefinementInsideHalfAPixel) {
  const Img a = texture(64, 64, 3);
  for (auto [dx, dy] : {std::pair{3, 0}, {-2, 4}, {0, -5}}) {
    const Img b = shifted(a, dx, dy, 11);
    // The radius of 6 exceeds the largest shift, 5, so the peak is never on the rim and both axes
    // are refined.
    const ShiftMatch m = bestShift(a, b, 0, 0, 64, 64, 6);
    EXPECT_GT(m.ncc, 0.95);
    EXPECT_EQ(std::lround(m.dx), dx);
    EXPECT_EQ(std::lround(m.dy), dy);
    // The refinement is limited to half a pixel, so it cannot carry the result beyond that from
    // the true whole shift.
    EXPECT_LE(std::fabs(m.dx - dx), 0.5);
    EXPECT_LE(std::fabs(m.dy - dy), 0.5);
  }
}

TEST(BestShiftTest, BestShiftOnTheRimIsWholeAlongThatAxis) {
  const Img a = texture(64, 64, 5);
  // The true dx equals the radius, 4: the exact comparison below holds because there is no score
  // at 5 to refine with.
  const ShiftMatch m = bestShift(a, shifted(a, 4, 1, 9), 0, 0, 64, 64, 4);
  EXPECT_EQ(m.dx, 4.0);
  EXPECT_EQ(std::lround(m.dy), 1);
}

TEST(BestShiftTest, TooLittleOverlapGivesMinusTwoAtZero) {
  const Img a = texture(40, 40, 1);
  Img b = a;
  std::fill(b.valid.begin(), b.valid.begin() + 40 * 28, 0);  // 12 valid rows of 40 = 480
  for (auto [x0, y0, x1, y1, name] :
       {std::tuple{0, 0, 40, 40, "mask"}, {0, 0, 20, 20, "window"}, {30, 30, 100, 100, "clamped"}}) {
    // Only the first case uses the masked image. The others fall below the 500 pixel minimum by
    // their windows: 20 x 20 = 400, and 30 to 100 cut to the image's 40 leaves 10 x 10 = 100.
    const Img& bb = std::string(name) == "mask" ? b : a;
    const ShiftMatch m = bestShift(a, bb, x0, y0, x1, y1, 3);
    EXPECT_EQ(m.ncc, -2) << name;
    EXPECT_EQ(m.dx, 0) << name;
    EXPECT_EQ(m.dy, 0) << name;
  }
}

TEST(BestShiftTest, ConstantImageScoresZeroAndFirstShiftWins) {
  // Even the largest shift leaves 37 x 37 = 1369 pixels, above the minimum, so all 49 shifts get a
  // real score of 0 and none stays at -2.
  const Img a = gradient(makeImg(40, 40, 9));
  const ShiftMatch m = bestShift(a, a, 0, 0, 40, 40, 3);
  EXPECT_EQ(m.ncc, 0);
  // Every shift ties at 0: the first in (dy, dx) order wins, on the rim, so whole.
  EXPECT_EQ(m.dx, -3);
  EXPECT_EQ(m.dy, -3);
}

TEST(BestShiftTest, SameBitsAsThePlainSearchOnAnyThreadCount) {
  // Masks, windows off the origin, odd sizes and a b of another size exercise the
  // padded rows and the partial last batch of shifts.
  std::mt19937 rng(42);
  Img a = gradient(texture(53, 47, 21));
  Img b = gradient(shifted(texture(53, 47, 21), 2, -1, 4));
  for (auto* img : {&a, &b})
    for (auto& v : img->valid) v = rng() % 7 != 0;
  Img wide = gradient(texture(61, 40, 8));
  // Large enough to be searched by a team of threads.
  Img big = gradient(texture(190, 180, 2));
  Img bigShifted = gradient(shifted(texture(190, 180, 2), -3, 5, 6));
  for (auto& v : bigShifted.valid) v = rng() % 5 != 0;
  struct Case { const Img* a; const Img* b; int x0, y0, x1, y1, r; };
  for (const Case& c : {Case{&a, &b, 0, 0, 53, 47, 5}, Case{&a, &b, 7, 3, 40, 45, 6},
                        Case{&a, &wide, 0, 0, 53, 40, 4}, Case{&wide, &a, 2, 2, 60, 38, 3},
                        Case{&big, &bigShifted, 0, 0, 190, 180, 15}}) {
    const ShiftMatch want = naiveBestShift(*c.a, *c.b, c.x0, c.y0, c.x1, c.y1, c.r);
    // The thread count is a setting of the whole process: it is saved here and put back after the
    // loop, or later tests would run with the last value tried.
    const int threads = omp_get_max_threads();
    for (int t : {1, 3, threads}) {
      omp_set_num_threads(t);
      const ShiftMatch got = bestShift(*c.a, *c.b, c.x0, c.y0, c.x1, c.y1, c.r);
      // Exact equality, not a tolerance: a change in the order in which the search adds its terms
      // can fail here.
      EXPECT_EQ(got.ncc, want.ncc) << t;
      EXPECT_EQ(got.dx, want.dx) << t;
      EXPECT_EQ(got.dy, want.dy) << t;
    }
    omp_set_num_threads(threads);
  }
}

TEST(BestShiftTest, RejectsMalformedInput) {
  Img a = makeImg(10, 10);
  Img bad = a;
  // The mask is now one entry short of width * height, which has to be refused before any pixel is
  // read through it.
  bad.valid.pop_back();
  EXPECT_THROW(bestShift(a, bad, 0, 0, 10, 10, 1), std::invalid_argument);
  EXPECT_THROW(bestShift(a, a, 0, 0, 10, 10, -1), std::invalid_argument);
}

}  // namespace
}  // namespace skylay
