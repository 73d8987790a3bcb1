#include "ortho/tile_order.h"

#include <cstdlib>
#include <list>
#include <utility>

namespace skylay {

namespace {

int sign(int64_t v) { return (v > 0) - (v < 0); }

// Division rounding towards minus infinity, which the curve's halving needs.
int64_t floorHalf(int64_t v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

// Visits the rectangle at (x, y) spanned by the major axis (ax, ay) and the minor axis
// (bx, by), entering at (x, y) and leaving at the far end of the major axis
// (Červený's generalisation of the Hilbert curve to any rectangle).
void gilbert(int64_t x, int64_t y, int64_t ax, int64_t ay, int64_t bx, int64_t by, int32_t tilesX,
             std::vector<int32_t>& out) {
  const int64_t w = std::llabs(ax + ay), h = std::llabs(bx + by);
  const int64_t dax = sign(ax), day = sign(ay), dbx = sign(bx), dby = sign(by);
  if (h == 1) {
    for (int64_t i = 0; i < w; ++i, x += dax, y += day) out.push_back(static_cast<int32_t>(y * tilesX + x));
    return;
  }
  if (w == 1) {
    for (int64_t i = 0; i < h; ++i, x += dbx, y += dby) out.push_back(static_cast<int32_t>(y * tilesX + x));
    return;
  }
  int64_t ax2 = floorHalf(ax), ay2 = floorHalf(ay), bx2 = floorHalf(bx), by2 = floorHalf(by);
  const int64_t w2 = std::llabs(ax2 + ay2), h2 = std::llabs(bx2 + by2);
  if (2 * w > 3 * h) {
    // Long rectangle: two halves along the major axis.
    if (w2 % 2 != 0 && w > 2) ax2 += dax, ay2 += day;
    gilbert(x, y, ax2, ay2, bx, by, tilesX, out);
    gilbert(x + ax2, y + ay2, ax - ax2, ay - ay2, bx, by, tilesX, out);
  } else {
    // Up the minor axis, along the major one, and back down.
    if (h2 % 2 != 0 && h > 2) bx2 += dbx, by2 += dby;
    gilbert(x, y, bx2, by2, ax2, ay2, tilesX, out);
    gilbert(x + bx2, y + by2, ax, ay, bx - bx2, by - by2, tilesX, out);
    gilbert(x + (ax - dax) + (bx2 - dbx), y + (ay - day) + (by2 - dby), -bx2, -by2, -(ax - ax2),
            -(ay - ay2), tilesX, out);
  }
}

}  // namespace

std::vector<int32_t> tileOrder(int32_t tilesX, int32_t tilesY) {
  std::vector<int32_t> order;
  if (tilesX <= 0 || tilesY <= 0) return order;
  order.reserve(static_cast<size_t>(tilesX) * static_cast<size_t>(tilesY));
  if (tilesX >= tilesY)
    gilbert(0, 0, tilesX, 0, 0, tilesY, tilesX, order);
  else
    gilbert(0, 0, 0, tilesY, tilesX, 0, tilesX, order);
  return order;
}

std::vector<int32_t> serpentineOrder(int32_t tilesX, int32_t tilesY, bool alongRows) {
  std::vector<int32_t> order;
  if (tilesX <= 0 || tilesY <= 0) return order;
  order.reserve(static_cast<size_t>(tilesX) * static_cast<size_t>(tilesY));
  const int32_t lines = alongRows ? tilesY : tilesX, along = alongRows ? tilesX : tilesY;
  for (int32_t a = 0; a < lines; ++a)
    for (int32_t i = 0; i < along; ++i) {
      const int32_t b = a % 2 ? along - 1 - i : i;
      order.push_back(alongRows ? a * tilesX + b : b * tilesX + a);
    }
  return order;
}

uint64_t simulatedDecodes(const std::vector<int32_t>& order, const std::vector<std::vector<int32_t>>& tilePhotos,
                          const std::vector<uint64_t>& photoBytes, uint64_t budget) {
  std::list<int32_t> lru;  // front = most recently used
  std::vector<std::list<int32_t>::iterator> where(photoBytes.size(), lru.end());
  uint64_t used = 0, decodes = 0;
  for (const int32_t k : order)
    for (const int32_t p : tilePhotos[static_cast<size_t>(k)]) {
      if (where[p] != lru.end()) {
        lru.splice(lru.begin(), lru, where[p]);
        continue;
      }
      ++decodes;
      lru.push_front(p);
      where[p] = lru.begin();
      used += photoBytes[p];
      // As the cache does: never the most recent photo.
      while (used > budget && lru.size() > 1) {
        const int32_t old = lru.back();
        used -= photoBytes[old];
        where[old] = lru.end();
        lru.pop_back();
      }
    }
  return decodes;
}

std::vector<int32_t> cacheFriendlyOrder(int32_t tilesX, int32_t tilesY,
                                        const std::vector<std::vector<int32_t>>& tilePhotos,
                                        const std::vector<uint64_t>& photoBytes, uint64_t budget) {
  std::vector<int32_t> best = tileOrder(tilesX, tilesY);
  uint64_t fewest = simulatedDecodes(best, tilePhotos, photoBytes, budget);
  for (const bool alongRows : {true, false}) {
    std::vector<int32_t> order = serpentineOrder(tilesX, tilesY, alongRows);
    const uint64_t decodes = simulatedDecodes(order, tilePhotos, photoBytes, budget);
    if (decodes < fewest) {
      fewest = decodes;
      best = std::move(order);
    }
  }
  return best;
}

}  // namespace skylay
