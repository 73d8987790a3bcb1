#pragma once
#include <cstdint>
#include <vector>

namespace skylay {

// The order in which the tile loop hands out the tiles of a tilesX x tilesY grid (tile
// index = ty * tilesX + tx): a generalised Hilbert curve, so that consecutive tiles are
// neighbours and the tiles in progress at any moment form a compact patch that shares
// its photos. Every tile appears exactly once.
std::vector<int32_t> tileOrder(int32_t tilesX, int32_t tilesY);

}  // namespace skylay
