#include "satellite/raster_io.h"

#include <gtest/gtest.h>

#include <numeric>

#include "support/test_support.h"

namespace skylay {
namespace {

using test::TempDir;
using test::writeFile;

// Mask of a 100 x 100 raster with origin (0, 100) and 1 x 1 pixels.
std::vector<uint8_t> mask100(const std::string& path) {
  return ringMask(path, 100, 100, 0.0, 100.0, 1.0, 1.0);
}

size_t count(const std::vector<uint8_t>& m) { return std::accumulate(m.begin(), m.end(), size_t{0}); }

TEST(RingMask, SquareCoversExactlyItsPixels) {
  TempDir dir;
  writeFile(dir.file("ring.txt"), "10 90\n20 90\n20 80\n10 80\n");
  const auto m = mask100(dir.file("ring.txt"));
  ASSERT_EQ(m.size(), 10000u);
  EXPECT_EQ(count(m), 100u);
  for (int r = 0; r < 100; ++r)
    for (int c = 0; c < 100; ++c)
      EXPECT_EQ(m[r * 100 + c], (r >= 10 && r < 20 && c >= 10 && c < 20) ? 1 : 0)
          << "row " << r << " col " << c;
}

TEST(RingMask, UnusableRingsMaskNothing) {
  TempDir dir;
  writeFile(dir.file("two.txt"), "10 90 20 90");
  writeFile(dir.file("commas.txt"), "10,90,20,90,20,80,10,80");
  writeFile(dir.file("words.txt"), "ring 10 90 20 90 20 80");
  for (const std::string& path : {std::string(), dir.file("missing.txt"), dir.file("two.txt"),
                                  dir.file("commas.txt"), dir.file("words.txt")}) {
    const auto m = mask100(path);
    EXPECT_EQ(count(m), 10000u) << path;
  }
}

TEST(RingMask, ExtraNumbersAndClosingVertexChangeNothing) {
  TempDir dir;
  writeFile(dir.file("three.txt"), "10 90 30 90 10 60");
  writeFile(dir.file("seven.txt"), "10\t90\n30  90 10 60 55");
  writeFile(dir.file("closed.txt"), "10 90 30 90 10 60 10 90");
  const auto three = mask100(dir.file("three.txt"));
  EXPECT_GT(count(three), 0u);
  EXPECT_EQ(mask100(dir.file("seven.txt")), three);
  EXPECT_EQ(mask100(dir.file("closed.txt")), three);
}

TEST(RingMask, CutAtTheRasterAndOutsideIt) {
  TempDir dir;
  writeFile(dir.file("left.txt"), "-10 90 20 90 20 80 -10 80");
  const auto left = mask100(dir.file("left.txt"));
  EXPECT_EQ(count(left), 200u);
  EXPECT_EQ(left[10 * 100 + 0], 1);
  EXPECT_EQ(left[10 * 100 + 19], 1);
  EXPECT_EQ(left[10 * 100 + 20], 0);

  writeFile(dir.file("away.txt"), "200 90 220 90 220 80 200 80");
  EXPECT_EQ(count(mask100(dir.file("away.txt"))), 0u);
}

TEST(RingMask, BowTieFillsByEvenOdd) {
  TempDir dir;
  // Crossing diagonals: the two triangles left and right of x = 50 are inside.
  writeFile(dir.file("bowtie.txt"), "0 100 100 0 100 100 0 0");
  const auto m = mask100(dir.file("bowtie.txt"));
  EXPECT_EQ(m[50 * 100 + 2], 1);   // left triangle
  EXPECT_EQ(m[50 * 100 + 97], 1);  // right triangle
  EXPECT_EQ(m[2 * 100 + 50], 0);   // top triangle is outside
  EXPECT_EQ(m[97 * 100 + 50], 0);
}

TEST(RingMask, NonSquarePixelsPlaceVertices) {
  TempDir dir;
  // Pixels 2 wide and 0.5 high: the square 10..20 x 80..90 covers cols 5..9 and rows 20..39.
  writeFile(dir.file("ring.txt"), "10 90 20 90 20 80 10 80");
  const auto m = ringMask(dir.file("ring.txt"), 50, 200, 0.0, 100.0, 2.0, 0.5);
  EXPECT_EQ(count(m), 5u * 20u);
  EXPECT_EQ(m[20 * 50 + 5], 1);
  EXPECT_EQ(m[39 * 50 + 9], 1);
  EXPECT_EQ(m[40 * 50 + 9], 0);
}

}  // namespace
}  // namespace skylay
