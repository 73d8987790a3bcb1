#pragma once
#include <cstdint>
#include <vector>

namespace skylay {

// The order in which the tile loop hands out the tiles of a tilesX x tilesY grid (tile
// index = ty * tilesX + tx): a generalised Hilbert curve, so that consecutive tiles are
// neighbours and the tiles in progress at any moment form a compact patch that shares
// its photos. Every tile appears exactly once.
std::vector<int32_t> tileOrder(int32_t tilesX, int32_t tilesY);

// Row after row, every other one right to left (alongRows), or the same by columns.
std::vector<int32_t> serpentineOrder(int32_t tilesX, int32_t tilesY, bool alongRows);

// How many photo decodes an order costs with a least-recently-used cache of budget bytes:
// tilePhotos[k] lists the photos tile k may use, photoBytes[p] is photo p's decoded size.
uint64_t simulatedDecodes(const std::vector<int32_t>& order, const std::vector<std::vector<int32_t>>& tilePhotos,
                          const std::vector<uint64_t>& photoBytes, uint64_t budget);

// Of the Hilbert curve and the two serpentines, the order that needs the fewest decodes
// (the curve when they tie): where the photos of a whole row (or column) of tiles fit the
// cache but those of the curve's wider patches do not, the serpentine decodes each photo
// once.
std::vector<int32_t> cacheFriendlyOrder(int32_t tilesX, int32_t tilesY,
                                        const std::vector<std::vector<int32_t>>& tilePhotos,
                                        const std::vector<uint64_t>& photoBytes, uint64_t budget);

}  // namespace skylay
