// libFuzzer target: any file given to tiles as its orthophoto, through the reader of its
// directories and georeferencing and the tile reader behind the web tiles.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "fuzz/fuzz_support.h"
#include "geo/tiff_messages.h"
#include "web/ortho_levels.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = skylay::fuzz::scratchDir() + "/ortho.tif";
  static const bool quiet = (skylay::silenceTiffMessages(), true);
  (void)quiet;
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    return 0;
  }
  try {
    const skylay::OrthoLevels ortho = skylay::readOrthoLevels(path);
    skylay::LevelTileReader reader(ortho, 1 << 20);
    for (size_t l = 0; l < ortho.levels.size(); ++l) {
      const skylay::OrthoLevel& level = ortho.levels[l];
      const uint32_t lastX = (static_cast<uint32_t>(level.width) - 1) / level.tileWidth;
      const uint32_t lastY = (static_cast<uint32_t>(level.height) - 1) / level.tileLength;
      volatile uint8_t sink = reader.tile(l, 0, 0)[0];
      sink = reader.tile(l, lastX, lastY)[level.tileWidth * level.tileLength * 4 - 1];
      (void)sink;
    }
  } catch (const std::exception&) {  // the one-line failures of a file that is no orthophoto
  }
  return 0;
}
