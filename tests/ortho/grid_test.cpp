#include "ortho/grid.h"

#include <gtest/gtest.h>

#include <cmath>

namespace skylay {
namespace {

// 4 x 3 cells of 2 m, west edge 100, north edge 50; value = 10 * row + column.
Grid sampleGrid() {
  Grid g{100, 50, 2, 4, 3, {}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) g.data.push_back(static_cast<float>(10 * r + c));
  return g;
}

TEST(Grid, BilinearSample) {
  const Grid g = sampleGrid();
  struct Case {
    double x, y;
    float expect;
  };
  const Case cases[] = {
      {101, 49, 0},          // centre of cell (0, 0)
      {103, 47, 11},         // centre of cell (1, 1)
      {105, 45, 21.99f},     // centre of the last row: the clamp leaves 0.001 on the row above
      {102, 49, 0.5f},       // halfway between columns 0 and 1
      {103, 48, 6},          // halfway between rows 0 and 1, centre of column 1 -> 1 + 5
      {103.5, 47, 11.25f},   // u = 1.25, v = 1
      {90, 60, 0},           // west and north of the grid: first column and row
      {90, 46, 15},          // west: column 0, v = 1.5
      {200, 49, 2.999f},     // far east: 0.999 on the last column
      {200, -100, 22.989f},  // far south-east: v also clamped to h - 1.001
  };
  for (const Case& c : cases) EXPECT_NEAR(sampleBilinear(g, c.x, c.y), c.expect, 2e-4) << c.x << " " << c.y;
}

TEST(Grid, NearestCell) {
  const Grid g = sampleGrid();
  EXPECT_EQ(nearestCell(g, 101.9, 48.1), 0);
  EXPECT_EQ(nearestCell(g, 102.1, 47.9), 11);
  EXPECT_EQ(nearestCell(g, 99, 45), 20);   // one metre west: column 0
  EXPECT_EQ(nearestCell(g, 109, 51), 3);   // one metre east and north
  EXPECT_EQ(nearestCell(g, 1e300, -1e300), 23);
  EXPECT_EQ(nearestCell(g, 99.5, 49.5), 0);  // within one cell west truncates to 0 as well
}

TEST(Grid, OneCellWideGridsStayInside) {
  // A single column or row has no right or lower neighbour to blend with.
  Grid col{0, 3, 1, 1, 3, {1, 2, 3}};
  EXPECT_FLOAT_EQ(sampleBilinear(col, 5, 2.5), 1);
  EXPECT_NEAR(sampleBilinear(col, 0.5, 1.5), 2, 1e-6);
  Grid one{0, 1, 1, 1, 1, {7}};
  EXPECT_FLOAT_EQ(sampleBilinear(one, -3, 9), 7);
  EXPECT_FLOAT_EQ(sampleBilinear(one, NAN, NAN), 7);
  EXPECT_FLOAT_EQ(nearestCell(one, NAN, 4), 7);
}

}  // namespace
}  // namespace skylay
