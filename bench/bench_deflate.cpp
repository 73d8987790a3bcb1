// Deflate levels on real orthophoto tiles: for each libdeflate level, the time to apply
// the predictor and compress every tile of a file's full-resolution image on one thread,
// and the compressed size, both against the level used today (6).
//   bench_deflate <rgba.tif> [repeats]
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
  std::vector<std::vector<uint8_t>> tiles;
  size_t empty = 0;
  for (uint32_t i = 0; i < TIFFNumberOfTiles(tif); ++i) {
    std::vector<uint8_t> tile(bytes);
    if (TIFFReadEncodedTile(tif, i, tile.data(), static_cast<tmsize_t>(bytes)) < 0) continue;
    bool any = false;
    for (size_t p = 3; p < bytes && !any; p += 4) any = tile[p] != 0;
    if (!any) ++empty;
    tiles.push_back(std::move(tile));
  }
  TIFFClose(tif);
  std::printf("%zu tiles of %u px (%zu fully transparent), %.1f MB raw\n", tiles.size(), tw, empty,
              tiles.size() * bytes / 1e6);

  struct Row {
    int level;
    double seconds;
    size_t size;
  };
  std::vector<Row> rows;
  for (int level = kMinDeflateLevel; level <= kMaxDeflateLevel; ++level) {
    TileEncoder encoder(level);
    double best = 1e30;
    size_t size = 0;
    for (int r = 0; r < repeats; ++r) {
      size = 0;
      const auto t = Clock::now();
      for (const auto& tile : tiles)
        size += encoder.encode(tile.data(), bytes, static_cast<size_t>(tw) * 4, 4, TilePredictor::Horizontal8).size();
      best = std::min(best, std::chrono::duration<double>(Clock::now() - t).count());
    }
    rows.push_back({level, best, size});
  }
  const Row& ref = rows[6 - kMinDeflateLevel];
  std::printf("level  MB/s/core  time/level6  size/level6  size MB\n");
  for (const Row& r : rows)
    std::printf("%5d  %9.1f  %11.3f  %11.4f  %7.2f\n", r.level, tiles.size() * bytes / 1e6 / r.seconds,
                r.seconds / ref.seconds, static_cast<double>(r.size) / ref.size, r.size / 1e6);
  return 0;
}
