// Tile-loop figures of the ortho command on a survey folder (model/, georef.txt, images/):
// output megapixels per second on all cores, photo decodes against the cache budget and
// the time workers waited for photos, peak memory, the speed-up of the loop from one
// thread to 4, 8 and all, and the run's floor: decoding each photo once at the decode
// factor plus compressing the output once at the chosen Deflate level, over the cores, and
// the same work run on all cores at once (what the machine gives with every core busy).
//   bench_ortho <survey_dir> [--cache-mb n] [--gsd m] [--crop f] [--deflate-level n] [--threads n]
//               [--output ortho.tif]
// --output names the command's own orthophoto of the survey: the floor then compresses all
// of its levels, not only the full-resolution tiles the loop here renders.
// --threads n times only the window on n threads (for quick comparisons while tuning).
// The thread comparison renders the central f x f part of the area (--crop, default all
// of it: the loop then includes the decoding of every photo, as in a real run).
#include <omp.h>
#include <tiffio.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/survey_scene.h"
#include "core/parallel.h"
#include "geo/georef.h"
#include "geo/jpeg_codec.h"
#include "geo/tile_codec.h"
#include "ortho/ground_area.h"
#include "ortho/ortho_command.h"
#include "ortho/radiometry.h"
#include "ortho/surface_model.h"
#include "ortho/tile_renderer.h"

using namespace skylay;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double peakMb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " (1 min), " + five + " (5 min)";
}

struct LoopResult {
  double seconds = 0;
  double waitSeconds = 0;
  uint64_t decodes = 0;
  double megapixels = 0;
  std::string path;
};

// One run of the tile loop over the window [minX, minX + w * gsd] x [maxY - h * gsd, maxY].
LoopResult runLoop(const Model& model, const std::vector<Footprint>& fps, const Grid& cover,
                   double margin, const Grid& dsm, const Grid& dsmMax, const Radiometry& rad,
                   double minX, double maxY, double gsd, int32_t W, int32_t H, int factor,
                   const std::string& imageDir, uint64_t budget, const std::string& outPath, int level) {
  const int32_t tilesX = tilesAlong(W, 512), tilesY = tilesAlong(H, 512);
  GeoTiffWriter writer(outPath, W, H, GeoTiffWriter::Rgba8, 512, Georef{}, minX, maxY, gsd, -9999, 0, level);
  OverviewAccumulator overview(W, H, 512);
  ImageCache cache(imageDir, budget);
  const RenderScene scene{model, fps,  cover, margin, dsm,    dsmMax, rad,         minX, maxY,
                          gsd,   0.03, true,  W,      H,      512,    tilesX,      tilesX * tilesY,
                          factor};
  std::atomic<int64_t> finished{0};
  const auto t = Clock::now();
  renderTiles(scene, cache, overview, writer, finished);
  LoopResult r;
  r.seconds = since(t);
  r.decodes = cache.decodeCount();
  r.waitSeconds = cache.waitSeconds();
  r.megapixels = static_cast<double>(W) * H / 1e6;
  writer.close();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_ortho <survey_dir> [--cache-mb n] [--gsd m] [--crop f] [--deflate-level n] [--threads n] [--output ortho.tif]\n");
    return 2;
  }
  const std::string dir = argv[1];
  uint64_t cacheMb = 3000;
  double gsd = 0, crop = 1.0;
  int level = kDefaultDeflateLevel;
  int onlyThreads = 0;
  std::string outputPath;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--cache-mb") cacheMb = std::stoull(argv[i + 1]);
    if (a == "--gsd") gsd = std::stod(argv[i + 1]);
    if (a == "--crop") crop = std::stod(argv[i + 1]);
    if (a == "--deflate-level") level = std::stoi(argv[i + 1]);
    if (a == "--threads") onlyThreads = std::stoi(argv[i + 1]);
    if (a == "--output") outputPath = argv[i + 1];
  }
  const std::string imageDir = dir + "/images";
  const std::string tmp = (std::filesystem::temp_directory_path() / "bench_ortho.tif").string();
  std::freopen("/dev/null", "w", stdout);  // the phases' own lines and PROGRESS
  try {
    const bench::SurveyScene scene = bench::loadSurveyScene(dir);
    const Model& model = scene.model;
    const FootprintSet& fps = scene.fps;
    const Coverage& coverage = scene.coverage;
    const AreaBounds& area = scene.area;
    const Grid& dsm = scene.dsm;
    if (gsd <= 0) gsd = fps.nativeGsd;
    const int factor = decodeFactorFor(gsd, fps.nativeGsd);
    const Grid dsmMax = maxFilter(dsm, 10);
    const Grid cover = coverageGrid(area, coverage);
    Radiometry rad = makeColorTables();
    auto t = Clock::now();
    estimateRadiometry(model, fps.footprints, dsm, imageDir, rad);
    rad.enabled = true;
    const double colourSeconds = since(t);

    const int32_t W = static_cast<int32_t>(std::ceil((area.maxX - area.minX) / gsd));
    const int32_t H = static_cast<int32_t>(std::ceil((area.maxY - area.minY) / gsd));
    const uint64_t budget = cacheMb * 1048576ull;
    const int cores = omp_get_max_threads();
    const std::string loadBefore = loadAverage();
    if (onlyThreads > 0) {
      const int32_t cw = std::max(512, static_cast<int32_t>(W * crop) / 512 * 512);
      const int32_t ch = std::max(512, static_cast<int32_t>(H * crop) / 512 * 512);
      const double cx = area.minX + (W - cw) / 2 * gsd, cy = area.maxY - (H - ch) / 2 * gsd;
      omp_set_num_threads(onlyThreads);
      const LoopResult r = runLoop(model, fps.footprints, cover, coverage.margin, dsm, dsmMax, rad, cx, cy, gsd,
                                   cw, ch, factor, imageDir, budget, tmp, level);
      std::filesystem::remove(tmp);
      std::fprintf(stderr, "central %dx%d window on %d threads: %.3f s, %.1f ns per pixel-core, %llu decodes, waits %.1f%%\n",
                   cw, ch, onlyThreads, r.seconds, r.seconds * onlyThreads / (r.megapixels * 1e-3),
                   static_cast<unsigned long long>(r.decodes), 100 * r.waitSeconds / (r.seconds * onlyThreads));
      return 0;
    }
    LoopResult all = runLoop(model, fps.footprints, cover, coverage.margin, dsm, dsmMax, rad, area.minX,
                             area.maxY, gsd, W, H, factor, imageDir, budget, tmp + ".all", level);
    all.path = tmp + ".all";
    const double peak = peakMb();

    // The same central window on 1, 4, 8 and all threads.
    const int32_t cw = std::max(512, static_cast<int32_t>(W * crop) / 512 * 512);
    const int32_t ch = std::max(512, static_cast<int32_t>(H * crop) / 512 * 512);
    const double cx = area.minX + (W - cw) / 2 * gsd, cy = area.maxY - (H - ch) / 2 * gsd;
    std::vector<std::pair<int, LoopResult>> window;
    for (int threads : {1, 4, 8, cores}) {
      if (threads > cores || (!window.empty() && window.back().first >= threads)) continue;
      omp_set_num_threads(threads);
      window.emplace_back(threads, runLoop(model, fps.footprints, cover, coverage.margin, dsm, dsmMax, rad, cx,
                                           cy, gsd, cw, ch, factor, imageDir, budget, tmp, level));
    }
    omp_set_num_threads(cores);

    // The floor: every photo that the run decoded, decoded once on one thread ...
    double decodeSeconds = 0;
    std::vector<size_t> needed;
    std::vector<uint8_t> storage;
    for (size_t i = 0; i < model.images.size(); ++i) {
      const Footprint& fp = fps.footprints[i];
      if (!(area.minX <= fp.maxX && area.maxX >= fp.minX && area.minY <= fp.maxY && area.maxY >= fp.minY))
        continue;
      t = Clock::now();
      RgbImage img = decodeJpeg(imageDir + "/" + model.images[i].name, factor, std::move(storage));
      decodeSeconds += since(t);
      storage = std::move(img.pixels);  // into a buffer used before, as the cache does
      needed.push_back(i);
    }
    const size_t decoded = needed.size();
    // The same decodes spread over all cores at once: what the machine gives when every core
    // is busy (clock, shared cache and memory), which dividing by the cores leaves out.
    t = Clock::now();
    parallelFor(
        static_cast<int64_t>(decoded), {.chunk = 1}, [] { return std::vector<uint8_t>(); },
        [&](std::vector<uint8_t>& buffer, int64_t k) {
          RgbImage img =
              decodeJpeg(imageDir + "/" + model.images[needed[static_cast<size_t>(k)]].name, factor, std::move(buffer));
          buffer = std::move(img.pixels);
        });
    const double decodeAllCores = since(t);
    // ... and the output compressed and written once, as the writer does it: every level of
    // the command's own orthophoto when given (the reduced levels are part of the output),
    // else the full-resolution tiles of the loop above.
    const std::string measured = outputPath.empty() ? all.path : outputPath;
    double writeSeconds = 0, fullWriteSeconds = 0, writeAllCores = 0;
    int levels = 0;
    {
      const std::string again = tmp + ".again";
      TIFF* in = TIFFOpen(measured.c_str(), "r");
      if (!in) throw std::runtime_error("cannot open " + measured);
      const size_t tileBytes = 512 * 512 * 4;
      do {
        uint32_t lw = 0, lh = 0, tw = 0;
        TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &lw);
        TIFFGetField(in, TIFFTAG_IMAGELENGTH, &lh);
        TIFFGetField(in, TIFFTAG_TILEWIDTH, &tw);
        if (tw != 512 || TIFFTileSize(in) != static_cast<tmsize_t>(tileBytes))
          throw std::runtime_error(measured + ": not 512-pixel RGBA tiles");
        const int32_t w = static_cast<int32_t>(lw), h = static_cast<int32_t>(lh);
        const int32_t across = tilesAlong(w, 512), down = tilesAlong(h, 512);
        // The level's tiles read first, so that only the compression is timed.
        std::vector<uint8_t> tiles(static_cast<size_t>(across) * down * tileBytes);
        for (int32_t ty = 0; ty < down; ++ty)
          for (int32_t tx = 0; tx < across; ++tx)
            if (TIFFReadTile(in, tiles.data() + (static_cast<size_t>(ty) * across + tx) * tileBytes,
                             static_cast<uint32_t>(tx) * 512, static_cast<uint32_t>(ty) * 512, 0, 0) < 0)
              throw std::runtime_error(measured + ": unreadable tile");
        const auto compress = [&](bool allCores) {
          GeoTiffWriter writer(again, w, h, GeoTiffWriter::Rgba8, 512, Georef{}, 0, 0, gsd, -9999, 0, level);
          const auto t0 = Clock::now();
          parallelFor(static_cast<int64_t>(across) * down, {.chunk = 1, .parallel = allCores}, [&](int64_t k) {
            writer.writeTile(static_cast<int32_t>(k % across), static_cast<int32_t>(k / across),
                             tiles.data() + static_cast<size_t>(k) * tileBytes);
          });
          const double seconds = since(t0);
          writer.close();
          return seconds;
        };
        const double seconds = compress(false);
        writeAllCores += compress(true);
        if (levels++ == 0) fullWriteSeconds = seconds;
        writeSeconds += seconds;
      } while (!outputPath.empty() && TIFFReadDirectory(in));
      TIFFClose(in);
      std::filesystem::remove(again);
    }
    std::filesystem::remove(tmp);
    std::filesystem::remove(all.path);

    std::fprintf(stderr, "photos %zu, output %dx%d px (%.1f Mpx) at %.2f cm, decode 1/%d, Deflate level %d, %d threads\n",
                 model.images.size(), W, H, all.megapixels, gsd * 100, factor, level, cores);
    std::fprintf(stderr, "load average before the loops %s, after %s\n", loadBefore.c_str(), loadAverage().c_str());
    std::fprintf(stderr, "colour balance: %.2f s\n", colourSeconds);
    std::fprintf(stderr, "tile loop, all cores: %.2f s, %.2f Mpx/s (%.3f Mpx/s per core)\n", all.seconds,
                 all.megapixels / all.seconds, all.megapixels / all.seconds / cores);
    std::fprintf(stderr, "photo decodes: %llu for %zu photos (budget %llu MiB), waits for photos %.2f s = %.1f%% of the loop's core-seconds, peak RSS %.0f MiB\n",
                 static_cast<unsigned long long>(all.decodes), model.images.size(),
                 static_cast<unsigned long long>(cacheMb), all.waitSeconds,
                 100 * all.waitSeconds / (all.seconds * cores), peak);
    const double oneSeconds = window.front().second.seconds;
    for (const auto& [threads, r] : window)
      std::fprintf(stderr, "central %dx%d window on %2d threads: %.2f s, speed-up %.2f = %.2f x threads\n", cw, ch,
                   threads, r.seconds, oneSeconds / r.seconds, oneSeconds / r.seconds / threads);
    std::fprintf(stderr, "floor: decoding %zu photos %.2f s + compressing %s %.2f s on one thread = %.2f s / %d cores = %.3f s\n",
                 decoded, decodeSeconds, outputPath.empty() ? "the full-resolution tiles" : "the output's levels",
                 writeSeconds, decodeSeconds + writeSeconds, cores, (decodeSeconds + writeSeconds) / cores);
    std::fprintf(stderr, "floor run on all %d cores at once: decoding %.3f s + compressing %.3f s = %.3f s "
                         "(%.2f x the floor over the cores)\n",
                 cores, decodeAllCores, writeAllCores, decodeAllCores + writeAllCores,
                 (decodeAllCores + writeAllCores) / ((decodeSeconds + writeSeconds) / cores));
    if (levels > 1)
      std::fprintf(stderr, "(of the compression, the full resolution %.2f s and %d reduced levels %.2f s; "
                           "with the full resolution alone the floor is %.3f s)\n",
                   fullWriteSeconds, levels - 1, writeSeconds - fullWriteSeconds,
                   (decodeSeconds + fullWriteSeconds) / cores);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
