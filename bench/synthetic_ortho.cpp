/*
 * Fills a tiled RGBA GeoTIFF with a computed picture and times shell commands run on such files.
 * Threads compute tiles in buffers of their own and hand them to one shared writer, so writeTile
 * must accept concurrent calls and tiles in any order.
 */
#include "bench/synthetic_ortho.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "geo/georef.h"
#include "geo/geotiff_writer.h"

namespace skylay::bench {

// Photo-like content: smooth colour fields with fine noise, so that Deflate has real work.
void makeSyntheticOrtho(const std::string& path, bool forPyramid) {
  constexpr int32_t kSize = kOrthoSize, kTile = kOrthoTile;
  GeoTiffWriter writer(path, kSize, kSize, GeoTiffWriter::Rgba8, kTile, Georef{32633, 0, 0}, kOrthoLeft,
                       kOrthoTop, kOrthoPixel);
  // Rounds up: 16000 / 512 is 31.25, so there are 32 tiles per side.
  const int32_t tiles = (kSize + kTile - 1) / kTile;
#pragma omp parallel
  {
    std::vector<uint8_t> tile(size_t(kTile) * kTile * 4);
#pragma omp for schedule(dynamic, 1) collapse(2)
    for (int32_t ty = 0; ty < tiles; ++ty)
      for (int32_t tx = 0; tx < tiles; ++tx) {
        // Seeding from the tile's indices keeps the noise the same whichever thread takes the
        // tile.
        uint32_t seed = static_cast<uint32_t>(ty * 7919 + tx * 104729 + 1);
        for (int32_t y = 0; y < kTile; ++y)
          for (int32_t x = 0; x < kTile; ++x) {
            const int32_t gx = tx * kTile + x, gy = ty * kTile + y;
            uint8_t* p = &tile[(size_t(y) * kTile + x) * 4];
            seed = seed * 1664525u + 1013904223u;
            // The top four bits give 0 to 15, so the noise runs from -8 to 7.
            const int noise = static_cast<int>(seed >> 28) - 8;
            const double f = std::sin(gx * 0.003) * std::cos(gy * 0.002);
            p[0] = static_cast<uint8_t>(std::clamp(int(120 + 80 * f) + noise, 0, 255));
            p[1] = static_cast<uint8_t>(std::clamp(int(110 + 60 * std::sin(gy * 0.004)) + noise, 0, 255));
            p[2] = static_cast<uint8_t>(std::clamp(int(90 + 50 * std::cos(gx * 0.005)) + noise, 0, 255));
            // The last tile column starts at 15872, so 128 of its columns are picture and the rest
            // is transparent.
            p[3] = (gx < kSize && gy < kSize) ? 255 : 0;
          }
        writer.writeTile(tx, ty, tile.data());
      }
  }
  if (forPyramid)
    writer.closeForPyramid();
  else
    writer.close();
}

double commandSeconds(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system(command.c_str());
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rc != 0) {
    std::cerr << "failed: " << command << "\n";
    std::exit(1);
  }
  return s;
}

}  // namespace skylay::bench
