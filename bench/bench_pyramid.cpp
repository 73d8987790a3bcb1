// Overview building and tile writing on an 8192 x 8192 RGBA orthophoto:
//  - buildPyramid against "gdaladdo -r average" with Deflate overviews of the same levels,
//    single-threaded and with GDAL_NUM_THREADS=ALL_CPUS (ratios of wall times, one run);
//  - tile-writing throughput of 16 threads through one GeoTiffWriter against one thread.
// Usage: bench_pyramid [work_dir]   (default: a fresh folder under /tmp, removed after)
#include <omp.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "geo/geotiff_writer.h"
#include "geo/overviews.h"
#include "geo/tiff_messages.h"

namespace {

using namespace skylay;
namespace fs = std::filesystem;

constexpr int32_t kSize = 8192;
constexpr int32_t kTile = 512;
// 8192 / 512 = 16 tiles along each side, 256 in all. The division must be exact, or the tiles
// would not cover the image.
constexpr int32_t kTiles = kSize / kTile;

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Photo-like content: smooth shading with fine texture, transparent outside a disc.
std::vector<uint8_t> makeTile(int32_t tx, int32_t ty) {
  std::vector<uint8_t> tile(static_cast<size_t>(kTile) * kTile * 4);
  // Seeded by tile position alone, so the parallel loop in main gives the same pixels whatever
  // order the tiles are made in.
  uint32_t seed = static_cast<uint32_t>(tx * 7919 + ty * 104729 + 1);
  for (int32_t r = 0; r < kTile; ++r)
    for (int32_t c = 0; c < kTile; ++c) {
      const double x = tx * kTile + c, y = ty * kTile + r;
      seed = seed * 1664525u + 1013904223u;
      // The top four bits give 0 to 15, so the noise runs from -8 to 7.
      const int noise = static_cast<int>(seed >> 28) - 8;
      const double dx = x - kSize / 2.0, dy = y - kSize / 2.0;
      // The radius is sqrt(0.23) x 8192, about 3929 pixels against a half width of 4096: some 72%
      // of the image is opaque and the corner tiles are wholly transparent.
      const bool inside = dx * dx + dy * dy < 0.23 * kSize * kSize;
      uint8_t* p = tile.data() + (static_cast<size_t>(r) * kTile + c) * 4;
      const double shade = 110 + 60 * std::sin(x / 300) * std::cos(y / 240);
      // Shade stays within 50 to 170, so red runs from 42 to 177. The clamp keeps the cast defined
      // if the formula is changed, as converting an out-of-range double is undefined.
      p[0] = inside ? static_cast<uint8_t>(std::clamp(shade + noise, 0.0, 255.0)) : 0;
      p[1] = inside ? static_cast<uint8_t>(std::clamp(shade * 0.9 + 20 + noise, 0.0, 255.0)) : 0;
      p[2] = inside ? static_cast<uint8_t>(std::clamp(shade * 0.7 + noise, 0.0, 255.0)) : 0;
      p[3] = inside ? 255 : 0;
    }
  return tile;
}

// Writes every tile through one writer from `threads` threads; returns seconds.
double writeAll(const std::string& path, const std::vector<std::vector<uint8_t>>& tiles, int threads) {
  GeoTiffWriter writer(path, kSize, kSize, GeoTiffWriter::Rgba8, kTile, Georef{32633, 400000, 5000000},
                       0, 0, 0.05, -9999, 0);
  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&] {
      // The atomic counter hands each tile to exactly one thread; k = 35 is column 3, row 2. A
      // thread stops at the first index past the last tile.
      for (int k; (k = next++) < kTiles * kTiles;)
        writer.writeTile(k % kTiles, k / kTiles, tiles[k].data());
    });
  for (auto& t : pool) t.join();
  // Closed only after every thread has joined, and inside the timed span, so the cost of finishing
  // the file counts too.
  writer.close();
  return seconds(t0);
}

double run(const std::string& command) {
  const auto t0 = std::chrono::steady_clock::now();
  // A failed command ends the benchmark, since its short time would otherwise pass for a good
  // result.
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return seconds(t0);
}

}  // namespace

int main(int argc, char** argv) {
  silenceTiffMessages();
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("bench_pyramid_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string base = (dir / "ortho.tif").string();

  std::vector<std::vector<uint8_t>> tiles(kTiles * kTiles);
#pragma omp parallel for schedule(dynamic)
  // Made before any clock starts, and each iteration fills only its own slot, so the threads need
  // no lock.
  for (int k = 0; k < kTiles * kTiles; ++k) tiles[k] = makeTile(k % kTiles, k / kTiles);
  const double megabytes = static_cast<double>(kSize) * kSize * 4 / 1e6;

  double serial = 1e30, parallel = 1e30;
  for (int round = 0; round < 3; ++round) {
    serial = std::min(serial, writeAll((dir / "serial.tif").string(), tiles, 1));
    // The file from the last round stays on disk as the input of the overview comparison.
    parallel = std::min(parallel, writeAll(base, tiles, 16));
  }
  // Frees the 268 MB of raw pixels; the overview rounds work from the file.
  tiles.clear();
  tiles.shrink_to_fit();
  std::printf("tile writing (best of 3), %d tiles of %dx%d RGBA (%.0f MB raw), file %.0f MB\n", kTiles * kTiles,
              kTile, kTile, megabytes, fs::file_size(base) / 1e6);
  std::printf("  1 thread:   %.2f s, %.1f MB/s\n", serial, megabytes / serial);
  std::printf("  16 threads: %.2f s, %.1f MB/s\n", parallel, megabytes / parallel);
  std::printf("  16-thread / 1-thread throughput: %.2f\n", serial / parallel);
  fs::remove(dir / "serial.tif");

  // Best of three interleaved rounds: the machine may be shared, and the best time is
  // the one least disturbed by other work.
  const std::string ours = (dir / "ours.tif").string();
  const std::string gdal1 = (dir / "gdal1.tif").string();
  const std::string gdalAll = (dir / "gdalall.tif").string();
  // Ends with an opening quote that the calls below close after the path. The leading space parts
  // the command from the variable set in front of it.
  const std::string addo = " gdaladdo -q -r average --config COMPRESS_OVERVIEW DEFLATE --config ZLEVEL 6 '";
  double pyramid = 1e30, single = 1e30, all = 1e30;
  for (int round = 0; round < 3; ++round) {
    // Overviews are added to the file itself, so each round starts again from copies without any.
    for (const std::string& p : {ours, gdal1, gdalAll}) fs::copy_file(base, p, fs::copy_options::overwrite_existing);
    // Reads all three copies once, so that each contender finds its input in the page cache.
    run("cat '" + ours + "' '" + gdal1 + "' '" + gdalAll + "' > /dev/null");
    const auto t0 = std::chrono::steady_clock::now();
    buildPyramid(ours);
    pyramid = std::min(pyramid, seconds(t0));
    // Factors 2 to 16 give 4096, 2048, 1024 and 512 pixels. This time includes starting the shell
    // and gdaladdo, while buildPyramid runs in this process.
    single = std::min(single, run("GDAL_NUM_THREADS=1" + addo + gdal1 + "' 2 4 8 16"));
    all = std::min(all, run("GDAL_NUM_THREADS=ALL_CPUS" + addo + gdalAll + "' 2 4 8 16"));
  }

  std::printf("overviews of %dx%d RGBA, levels 4096 2048 1024 512, best of 3\n", kSize, kSize);
  std::printf("  buildPyramid:                    %.2f s (%.0f MB)\n", pyramid, fs::file_size(ours) / 1e6);
  std::printf("  gdaladdo, 1 thread:              %.2f s (%.0f MB)\n", single, fs::file_size(gdal1) / 1e6);
  std::printf("  gdaladdo, ALL_CPUS (%u cores):   %.2f s\n", std::thread::hardware_concurrency(), all);
  std::printf("  buildPyramid / gdaladdo 1 thread: %.2f (goal 0.5 or less)\n", pyramid / single);
  std::printf("  buildPyramid / gdaladdo ALL_CPUS: %.2f\n", pyramid / all);
  // A folder named by the caller is kept with its files; only the default one is removed.
  if (argc <= 1) fs::remove_all(dir);
  return 0;
}
