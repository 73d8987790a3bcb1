// libFuzzer target: the web tile block of align. The input is tiles.txt, then up to four
// tile JPEGs, each after a "--tile--" separator, written as the block's first tiles in
// row-major order; align then runs on a small orthophoto made at start-up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "geo/geotiff_writer.h"
#include "geo/overviews.h"
#include "geo/tiff_messages.h"
#include "tools/align_command.h"

using namespace skylay;

namespace {

std::string orthoPath;

// 32 x 32 pixels of 8 m around 15 E, 45 N (EPSG:32633): inside tile 8874, 5893 at zoom 14,
// where the level choice takes the full-resolution image and the search stays small.
void writeOrtho() {
  orthoPath = fuzz::scratchDir() + "/ortho.tif";
  constexpr int kSize = 32, kTile = 16;
  GeoTiffWriter writer(orthoPath, kSize, kSize, GeoTiffWriter::Rgba8, kTile, Georef{32633, 0, 0},
                       499872, 4983072, 8);
  std::vector<uint8_t> tile(kTile * kTile * 4);
  for (int ty = 0; ty < kSize / kTile; ++ty)
    for (int tx = 0; tx < kSize / kTile; ++tx) {
      for (int i = 0; i < kTile * kTile; ++i) {
        const int x = tx * kTile + i % kTile, y = ty * kTile + i / kTile;
        const uint8_t v = static_cast<uint8_t>((x * 37 + y * 91 + x * y) % 251);
        tile[4 * i] = v, tile[4 * i + 1] = v / 2, tile[4 * i + 2] = 255 - v, tile[4 * i + 3] = 255;
      }
      writer.writeTile(tx, ty, tile.data());
    }
  writer.close();
  buildPyramid(orthoPath);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("OMP_NUM_THREADS", "1", 1);
  silenceTiffMessages();
  fuzz::silenceStdout();
  writeOrtho();
  std::filesystem::create_directories(fuzz::scratchDir() + "/tiles");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = fuzz::scratchDir() + "/tiles";
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    std::filesystem::remove(entry.path());
  const auto parts = fuzz::cut(data, size, "--tile--", 5);
  fuzz::writeScratch("tiles/tiles.txt", parts[0]);
  std::istringstream list{std::string(parts[0])};
  int32_t zoom = 0, firstX = 0, firstY = 0, nx = 0, ny = 0;
  if (list >> zoom >> firstX >> firstY >> nx >> ny) {
    size_t k = 1;
    for (int32_t j = 0; j < ny && j < 4 && k < parts.size(); ++j)
      for (int32_t i = 0; i < nx && i < 4 && k < parts.size(); ++i, ++k)
        fuzz::writeScratch("tiles/" + std::to_string(int64_t{firstX} + i) + "_" + std::to_string(int64_t{firstY} + j) +
                               ".jpg",
                           parts[k]);
  }
  std::string argv0 = "align", argv1 = orthoPath, argv2 = dir;
  char* argv[] = {argv0.data(), argv1.data(), argv2.data(), nullptr};
  try {
    runAlign(3, argv);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
