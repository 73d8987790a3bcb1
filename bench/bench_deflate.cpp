// Deflate levels on real orthophoto tiles: for each libdeflate level, the time to apply
// the predictor and compress every tile of a file's full-resolution image on one thread,
// and the compressed size, both against level 6 (the best time of a few repeats per tile).
//   bench_deflate <rgba.tif> [repeats]
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "geo/tile_codec.h"

using namespace skylay;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_deflate <rgba.tif> [repeats]\n");
    return 2;
  }
  const int repeats = argc > 2 ? std::max(1, std::stoi(argv[2])) : 3;
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(argv[1], "r");
  if (!tif) {
    std::fprintf(stderr, "error: cannot open %s\n", argv[1]);
    return 1;
  }
  uint32_t tw = 0;
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
  const size_t bytes = static_cast<size_t>(TIFFTileSize(tif));
  // One tile in memory at a time, compressed at every level in turn.
  constexpr int levels = kMaxDeflateLevel - kMinDeflateLevel + 1;
  std::vector<std::unique_ptr<TileEncoder>> encoders;
  for (int level = kMinDeflateLevel; level <= kMaxDeflateLevel; ++level)
    encoders.push_back(std::make_unique<TileEncoder>(level));
  struct Row {
    int level;
    double seconds;
    size_t size;
  };
  std::vector<Row> rows;
  for (int level = kMinDeflateLevel; level <= kMaxDeflateLevel; ++level) rows.push_back({level, 0, 0});
  std::vector<uint8_t> tile(bytes);
  size_t count = 0, empty = 0;
  for (uint32_t i = 0; i < TIFFNumberOfTiles(tif); ++i) {
    if (TIFFReadEncodedTile(tif, i, tile.data(), static_cast<tmsize_t>(bytes)) < 0) continue;
    ++count;
    bool any = false;
    for (size_t p = 3; p < bytes && !any; p += 4) any = tile[p] != 0;
    if (!any) ++empty;
    for (int l = 0; l < levels; ++l) {
      double best = 1e30;
      size_t size = 0;
      for (int r = 0; r < repeats; ++r) {
        const auto t = Clock::now();
        size = encoders[l]->encode(tile.data(), bytes, static_cast<size_t>(tw) * 4, 4, TilePredictor::Horizontal8).size();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t).count());
      }
      rows[l].seconds += best;
      rows[l].size += size;
    }
  }
  TIFFClose(tif);
  std::printf("%zu tiles of %u px (%zu fully transparent), %.1f MB raw\n", count, tw, empty, count * bytes / 1e6);
  const Row& ref = rows[6 - kMinDeflateLevel];
  std::printf("level  MB/s/core  time/level6  size/level6  size MB\n");
  for (const Row& r : rows)
    std::printf("%5d  %9.1f  %11.3f  %11.4f  %7.2f\n", r.level, count * bytes / 1e6 / r.seconds,
                r.seconds / ref.seconds, static_cast<double>(r.size) / ref.size, r.size / 1e6);
  return 0;
}
