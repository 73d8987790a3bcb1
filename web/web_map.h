#pragma once
#include <cstdint>
#include <string>

namespace skylay {

enum class TileFormat { Png, Jpeg };

struct WebMapOptions {
  // Both -1: from the zoom at which the orthophoto fits in one tile to the zoom whose pixel
  // is nearest the orthophoto's own.
  int32_t minZoom = -1;
  int32_t maxZoom = -1;
  // JPEG has no alpha: partly covered tiles are laid on white.
  TileFormat format = TileFormat::Png;
  int32_t threads = 0;  // 0: one per core
  // Also tiles.txt and flat x_y.jpg tiles of the highest zoom, as align reads them; only
  // fully covered tiles, so that no edge of the coverage takes part in a match.
  bool alignBlock = false;
  std::string leafletDir;  // empty: findLeafletDir()
};

struct WebMapResult {
  int32_t minZoom = 0;
  int32_t maxZoom = 0;
  int64_t tiles = 0;       // tiles written (fully transparent ones are not)
  int64_t alignTiles = 0;  // flat tiles of the align block
  std::string indexPath;
};

// Writes the XYZ tiles outDir/{z}/{x}/{y}.png (or .jpg) of an RGBA orthophoto in Web
// Mercator, on all cores with PROGRESS lines, then the viewer outDir/index.html with
// Leaflet beside it. Throws on bad input ("not a tiled RGBA orthophoto: " + path, a zoom
// outside 0-24) and on files that cannot be written ("cannot create " + path).
WebMapResult writeWebMap(const std::string& orthoPath, const std::string& outDir,
                         const WebMapOptions& options);

}  // namespace skylay
