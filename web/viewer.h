#pragma once
#include <cstdint>
#include <string>

namespace skylay {

// What the web map viewer shows: the tiles' zoom range, the orthophoto's bounds in degrees,
// and which tiles exist (those that are fully transparent are not written).
struct ViewerPage {
  std::string title;
  double west = 0, south = 0, east = 0, north = 0;
  int32_t minZoom = 0;
  int32_t maxZoom = 0;
  std::string extension = "png";
  // A JSON object: zoom -> column -> flat list of inclusive row ranges [first, last, ...].
  std::string tiles = "{}";
};

// share/leaflet beside the executable, else one folder up. Throws when neither holds
// leaflet.js.
std::string findLeafletDir();

// The page: Leaflet from files beside it, no network unless the online base map is
// switched on.
std::string viewerHtml(const ViewerPage& page);

// Writes outDir/index.html and copies Leaflet's script, style sheet, images and licence
// beside it. Returns the page's path.
std::string writeViewer(const std::string& outDir, const ViewerPage& page,
                        const std::string& leafletDir);

}  // namespace skylay
