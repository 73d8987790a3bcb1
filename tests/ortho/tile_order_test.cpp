#include "ortho/tile_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace skylay {
namespace {

TEST(TileOrder, VisitsEveryTileOnceStepByStepToANeighbour) {
  for (const auto& [w, h] : std::vector<std::pair<int32_t, int32_t>>{
           {1, 1}, {1, 7}, {7, 1}, {2, 2}, {3, 5}, {5, 3}, {4, 4}, {37, 41}, {64, 3}, {2, 63}, {100, 99}}) {
    for (int kind = 0; kind < 3; ++kind) {
    const std::vector<int32_t> order = kind == 0 ? tileOrder(w, h) : serpentineOrder(w, h, kind == 1);
    SCOPED_TRACE(kind);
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
  }
  EXPECT_TRUE(tileOrder(0, 5).empty());
  EXPECT_TRUE(serpentineOrder(5, 0, true).empty());
  EXPECT_EQ(serpentineOrder(3, 2, true), (std::vector<int32_t>{0, 1, 2, 5, 4, 3}));
  EXPECT_EQ(serpentineOrder(3, 2, false), (std::vector<int32_t>{0, 3, 4, 1, 2, 5}));
}

TEST(TileOrder, TheCacheFriendlyOrderDecodesEachPhotoOnceWhereALineOfTilesFits) {
  // 16 x 16 tiles; photos of 100 bytes, each over a band two tiles wide (rows, or columns
  // when turned), overlapping its neighbours by one: a band's photos fit a budget of
  // three, a patch of the curve's does not.
  const int32_t n = 16;
  for (const bool rows : {true, false}) {
    SCOPED_TRACE(rows);
    std::vector<std::vector<int32_t>> tilePhotos(n * n);
    for (int32_t ty = 0; ty < n; ++ty)
      for (int32_t tx = 0; tx < n; ++tx) {
        const int32_t line = rows ? ty : tx;
        for (int32_t p = std::max(0, line - 1); p <= std::min(n - 2, line); ++p) tilePhotos[ty * n + tx].push_back(p);
      }
    const std::vector<uint64_t> bytes(n - 1, 100);
    EXPECT_GT(simulatedDecodes(tileOrder(n, n), tilePhotos, bytes, 300), 15u);
    const std::vector<int32_t> order = cacheFriendlyOrder(n, n, tilePhotos, bytes, 300);
    EXPECT_EQ(order, serpentineOrder(n, n, rows));
    EXPECT_EQ(simulatedDecodes(order, tilePhotos, bytes, 300), 15u);
    // With room for every photo all orders tie, and the curve is kept.
    EXPECT_EQ(cacheFriendlyOrder(n, n, tilePhotos, bytes, 1500), tileOrder(n, n));
  }
  // The least recently used photo goes first; the newest always stays, even over budget.
  const std::vector<std::vector<int32_t>> tiles{{0}, {1}, {0}, {2}, {2}};
  EXPECT_EQ(simulatedDecodes({0, 1, 2, 3, 4}, tiles, {10, 10, 10}, 20), 3u);
  EXPECT_EQ(simulatedDecodes({0, 1, 2, 3, 4}, tiles, {10, 10, 10}, 10), 4u);
  EXPECT_EQ(simulatedDecodes({0, 1, 2, 3, 4}, tiles, {50, 50, 50}, 10), 4u);
}

}  // namespace
}  // namespace skylay
