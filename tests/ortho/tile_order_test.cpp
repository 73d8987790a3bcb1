#include "ortho/tile_order.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace skylay {
namespace {

TEST(TileOrder, VisitsEveryTileOnceStepByStepToANeighbour) {
  for (const auto& [w, h] : std::vector<std::pair<int32_t, int32_t>>{
           {1, 1}, {1, 7}, {7, 1}, {2, 2}, {3, 5}, {5, 3}, {4, 4}, {37, 41}, {64, 3}, {2, 63}, {100, 99}}) {
    const std::vector<int32_t> order = tileOrder(w, h);
    ASSERT_EQ(order.size(), static_cast<size_t>(w) * h) << w << "x" << h;
    std::vector<int> seen(order.size(), 0);
    for (size_t i = 0; i < order.size(); ++i) {
      ASSERT_GE(order[i], 0);
      ASSERT_LT(order[i], w * h);
      ++seen[order[i]];
      if (i == 0) continue;
      // Odd sizes may need one diagonal step; never a jump.
      const int dx = std::abs(order[i] % w - order[i - 1] % w), dy = std::abs(order[i] / w - order[i - 1] / w);
      EXPECT_TRUE(dx <= 1 && dy <= 1 && dx + dy >= 1) << w << "x" << h << " step " << i;
    }
    for (int s : seen) ASSERT_EQ(s, 1) << w << "x" << h;
    EXPECT_EQ(order[0], 0) << w << "x" << h;
  }
  EXPECT_TRUE(tileOrder(0, 5).empty());
}

}  // namespace
}  // namespace skylay
