/*
 * Puts a self-contained map page into a folder: it finds the Leaflet files near the executable,
 * copies them, fills the placeholders of an embedded HTML template and writes index.html. The page
 * comes last, so a copy that fails throws before index.html is touched. Filesystem calls report
 * through error codes, which are turned into one-line runtime errors naming the path.
 */
#include "web/viewer.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/format.h"
#include "core/output_files.h"
#include "core/text_file.h"

namespace skylay {

namespace {

namespace fs = std::filesystem;

// Works character by character into a new string, so the ampersands it inserts are never escaped
// again. The title "R & D" grows from five characters to nine.
std::string escapeHtml(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would compare as -61 and
      // be dropped, losing accented letters. Tabs and line breaks fall below 0x20 and are left
      // out.
      default:
        // Control bytes would make the page invalid; anything else passes as UTF-8.
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
  }
  return out;
}

// Overwriting lets a second run into the same folder succeed. The message names the destination
// even when the source is what could not be read.
void copyFile(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) throw std::runtime_error("cannot create " + to.string());
}

// Names between @ signs are filled in by viewerHtml. The tile table is indexed by zoom, then x,
// and holds inclusive first and last y pairs: 3, 5, 9, 9 means rows 3, 4, 5 and 9. The map zooms
// out up to four levels below the lowest tile zoom, but not under 0, and in three levels past the
// highest, where Leaflet scales the nearest tiles it has.
const char* kPage = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>@TITLE@</title>
<link rel="stylesheet" href="leaflet.css">
<style>
html, body, #map { height: 100%; margin: 0; }
#map { background: #e8e8e8; }
.skylay-cursor { background: rgba(255, 255, 255, 0.85); padding: 2px 6px; font: 12px monospace; }
</style>
</head>
<body>
<div id="map"></div>
<script src="leaflet.js"></script>
<script>
var info = {
  minZoom: @MINZOOM@, maxZoom: @MAXZOOM@,
  bounds: [[@SOUTH@, @WEST@], [@NORTH@, @EAST@]],
  tiles: @TILES@
};
// Tiles that are fully transparent were not written; asking for them would fail.
function hasTile(z, x, y) {
  var runs = info.tiles[z] && info.tiles[z][x];
  if (!runs) return false;
  for (var i = 0; i + 1 < runs.length; i += 2)
    if (y >= runs[i] && y <= runs[i + 1]) return true;
  return false;
}
var OrthoLayer = L.TileLayer.extend({
  getTileUrl: function (coords) {
    if (!hasTile(this._getZoomForUrl(), coords.x, coords.y)) return L.Util.emptyImageUrl;
    return L.TileLayer.prototype.getTileUrl.call(this, coords);
  }
});
var bounds = L.latLngBounds(info.bounds);
var map = L.map('map', { minZoom: Math.max(0, info.minZoom - 4), maxZoom: info.maxZoom + 3 });
var ortho = new OrthoLayer('{z}/{x}/{y}.@EXT@', {
  minNativeZoom: info.minZoom, maxNativeZoom: info.maxZoom, maxZoom: info.maxZoom + 3,
  bounds: bounds, zIndex: 2
}).addTo(map);
// Off by default: the page works offline; switched on, it loads OpenStreetMap tiles.
var osm = L.tileLayer('https://tile.openstreetmap.org/{z}/{x}/{y}.png', {
  maxNativeZoom: 19, maxZoom: info.maxZoom + 3, zIndex: 1,
  attribution: '&copy; <a href="https://www.openstreetmap.org/copyright">OpenStreetMap</a> contributors'
});
L.control.layers(null, { 'Orthophoto': ortho, 'OpenStreetMap (online)': osm }).addTo(map);
L.control.scale({ imperial: false }).addTo(map);
var Cursor = L.Control.extend({
  options: { position: 'bottomright' },
  onAdd: function () {
    var div = L.DomUtil.create('div', 'skylay-cursor');
    div.textContent = 'lon, lat';
    map.on('mousemove', function (e) {
      div.textContent = e.latlng.lng.toFixed(7) + ', ' + e.latlng.lat.toFixed(7);
    });
    return div;
  }
});
new Cursor().addTo(map);
map.fitBounds(bounds);
</script>
</body>
</html>
)HTML";

void replaceAll(std::string& text, const std::string& key, const std::string& value) {
  // The search resumes after the inserted value, so a value that contains the key is not expanded
  // again and cannot loop forever. The key must not be empty, since that would match at every
  // position.
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
}

}  // namespace

std::string findLeafletDir() {
  std::error_code ec;
  // The link gives the executable's real path, so the search depends neither on the working
  // directory nor on a symbolic link used to start the program.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path dir = exe.parent_path();
    // For /opt/a/bin/skylay this tries /opt/a/bin/share/leaflet and then /opt/a/share/leaflet,
    // which covers a flat folder as well as a bin and share layout. The presence of leaflet.js
    // alone decides.
    for (const fs::path& candidate :
         {dir / "share" / "leaflet", dir.parent_path() / "share" / "leaflet"})
      if (fs::is_regular_file(candidate / "leaflet.js", ec)) return candidate.string();
  }
  throw std::runtime_error("cannot find Leaflet: share/leaflet beside the executable");
}

std::string viewerHtml(const ViewerPage& page) {
  std::string html = kPage;
  replaceAll(html, "@MINZOOM@", std::to_string(page.minZoom));
  replaceAll(html, "@MAXZOOM@", std::to_string(page.maxZoom));
  replaceAll(html, "@SOUTH@", formatG(page.south, 12));
  replaceAll(html, "@WEST@", formatG(page.west, 12));
  replaceAll(html, "@NORTH@", formatG(page.north, 12));
  replaceAll(html, "@EAST@", formatG(page.east, 12));
  replaceAll(html, "@EXT@", page.extension);
  replaceAll(html, "@TILES@", page.tiles);
  // Last, so that nothing in the title is taken for a placeholder.
  replaceAll(html, "@TITLE@", escapeHtml(page.title));
  return html;
}

// The output folder must already exist, because the first copies go into it before any directory
// is created here. Returns the path of the page.
std::string writeViewer(const std::string& outDir, const ViewerPage& page,
                        const std::string& leafletDir) {
  const fs::path out(outDir);
  const fs::path from(leafletDir);
  copyFile(from / "leaflet.js", out / "leaflet.js");
  copyFile(from / "leaflet.css", out / "leaflet.css");
  copyFile(from / "LICENSE", out / "leaflet-LICENSE");
  std::error_code ec;
  // A folder that already exists is no error, so the images of an earlier run are simply
  // overwritten.
  fs::create_directories(out / "images", ec);
  if (ec) throw std::runtime_error("cannot create " + (out / "images").string());
  fs::directory_iterator images(from / "images", ec);
  if (ec) throw std::runtime_error("cannot open " + (from / "images").string());
  for (const fs::directory_entry& e : images) {
    // Subfolders, and entries whose type cannot be determined, are skipped without failing the
    // run.
    std::error_code kind;
    if (e.is_regular_file(kind)) copyFile(e.path(), out / "images" / e.path().filename());
  }
  const std::string index = (out / "index.html").string();
  // If building or writing the page throws, commit is not reached.
  PendingOutputs pending;
  writeTextFile(pending.add(index), viewerHtml(page));
  pending.commit();
  return index;
}

}  // namespace skylay
