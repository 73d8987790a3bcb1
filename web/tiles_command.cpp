/*
 * Parses the command line into a WebMapOptions, passes it to writeWebMap, and prints a summary of
 * what came back. The option callbacks write straight into the local options while parse runs, so
 * the options are complete only after parse has returned without a status. A callback answers with
 * an empty string to accept its text and with a message to refuse it.
 */
#include "web/tiles_command.h"

#include <iostream>
#include <string>

#include "core/command_line.h"
#include "web/web_map.h"
#include "web/web_mercator.h"

namespace skylay {

namespace {

const char* kFiles =
    "<z>/<x>/<y>.png   XYZ tiles, 256 x 256, Web Mercator (EPSG:3857), y counted from the north;\n"
    "                  fully covered tiles without alpha, partly covered ones with it, empty ones\n"
    "                  not written (.jpg with --format jpeg: no alpha, the uncovered part white)\n"
    "index.html        the viewer: open it from disk, no server and no network needed (an online\n"
    "                  OpenStreetMap base map can be switched on); Leaflet's leaflet.js,\n"
    "                  leaflet.css, images/ and leaflet-LICENSE beside it\n"
    "tiles.txt, <x>_<y>.jpg   with --align-block: the fully covered tiles of the highest zoom in\n"
    "                  the form align reads, so that another flight can be aligned to this one";

const char* kPrints =
    "PROGRESS <done>/<total>   after every 50 tiles and the last\n"
    "zoom <min>-<max>, <n> tiles in <out_dir>\n"
    "align block: <n> fully covered tiles of zoom <max>   (with --align-block)\n"
    "viewer <out_dir>/index.html";

// "MIN-MAX", or one zoom for both.
std::string parseZoom(const std::string& text, WebMapOptions& o) {
  // The search starts at position 1, so a leading minus stays with its number instead of counting
  // as the separator. "16-18" splits at position 2 into "16" and "18"; "17" has no dash and serves
  // as both ends; "-3" goes whole to parseInteger, with a range that starts at 0.
  const size_t dash = text.find('-', 1);
  const std::string lo = dash == std::string::npos ? text : text.substr(0, dash);
  const std::string hi = dash == std::string::npos ? text : text.substr(dash + 1);
  const Range range = Range::between(0, kMaxWebZoom);
  o.minZoom = static_cast<int32_t>(parseInteger({"--zoom", false}, lo, range));
  o.maxZoom = static_cast<int32_t>(parseInteger({"--zoom", false}, hi, range));
  // Equal ends pass, as a single zoom needs. A reversed pair such as 18-16 is refused, not
  // swapped.
  if (o.minZoom > o.maxZoom) return "the first zoom is above the second";
  return "";
}

}  // namespace

int runTiles(int argc, char** argv) {
  WebMapOptions options;
  std::string orthoPath, outDir;
  CommandLine cl("tiles",
                 "Cuts an orthophoto into XYZ web map tiles in Web Mercator and writes a viewer that "
                 "opens from disk, so that the map can be looked at in a browser or sent as a folder. "
                 "Each zoom samples (bilinear) the overview nearest its pixel size.");
  cl.arg("ortho.tif", orthoPath, "orthophoto, as ortho writes it (tiled RGBA 8-bit, with overviews)")
      .arg("out_dir", outDir, "folder for the tiles and the viewer, made when missing")
      .option("--zoom", "MIN-MAX", [&](const std::string& t) { return parseZoom(t, options); },
              "zoom levels, 0 to 24 (one number: that zoom alone)")
      .defaultText("from the zoom at which the orthophoto fits in one tile to the zoom whose "
                   "pixel is nearest its own")
      .option("--format", "png|jpeg",
              [&](const std::string& t) -> std::string {
                // The comparison is exact, so "PNG" in capitals is refused, while "jpg" is taken
                // as a second spelling of "jpeg".
                if (t == "png") options.format = TileFormat::Png;
                else if (t == "jpeg" || t == "jpg") options.format = TileFormat::Jpeg;
                else return "not png or jpeg";
                return "";
              },
              "tile format")
      .defaultText("png")
      .flag("--align-block", options.alignBlock,
            "also tiles.txt and flat <x>_<y>.jpg tiles of the highest zoom for align")
      .threads(options.threads)
      .section("files", kFiles)
      .section("prints", kPrints)
      .section("example", "skylay tiles site/map_ortho.tif site/web\n"
                          "skylay tiles site/map_ortho.tif site/web18 --zoom 16-18 --align-block");
  // A status here ends the command before anything is written, and its value becomes the exit
  // code.
  if (const auto status = cl.parse(argc, argv)) return *status;

  const WebMapResult r = writeWebMap(orthoPath, outDir, options);
  // The zooms come from the result, not from the options: without --zoom the callback never runs,
  // so the options hold no range chosen by the user.
  std::cout << "zoom " << r.minZoom << "-" << r.maxZoom << ", " << r.tiles << " tiles in " << outDir
            << "\n";
  if (options.alignBlock)
    std::cout << "align block: " << r.alignTiles << " fully covered tiles of zoom " << r.maxZoom
              << "\n";
  // The flush pushes the summary out before the function returns, even when stdout is a pipe and
  // therefore buffered in blocks.
  std::cout << "viewer " << r.indexPath << "\n" << std::flush;
  return 0;
}

}  // namespace skylay
