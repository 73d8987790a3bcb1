/*
 * Turns an orthophoto into a folder of Web Mercator tiles with a viewer page. writeWebMap finds
 * the photo's box and pixel size in Web Mercator, settles the zoom range and cuts each zoom into
 * short pieces of tile columns. OpenMP workers render and encode the pieces, each through its own
 * ColumnWriter, and note in the piece which rows they wrote. After the parallel part one thread
 * sums these notes and turns them into the page's tile list. Workers share the vector of pieces,
 * where each touches only the piece it was given, and the progress count, which a mutex guards.
 */
#include "web/web_map.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/output_files.h"
#include "core/parallel.h"
#include "core/progress.h"
#include "core/text_file.h"
#include "geo/jpeg_codec.h"
#include "web/ortho_levels.h"
#include "web/png_writer.h"
#include "web/viewer.h"
#include "web/web_mercator.h"
#include "web/web_tile_renderer.h"

namespace skylay {

namespace {

namespace fs = std::filesystem;

constexpr int32_t kJpegQuality = 90;
// Each worker has its own cache, so the total grows with the threads: 8 workers may hold 8 x 16
// MiB = 128 MiB.
constexpr size_t kCacheBytesPerThread = size_t{16} << 20;
constexpr int64_t kProgressEvery = 50;
// Intervals, not points: each edge gets 65 points, both corners included.
constexpr int32_t kEdgePoints = 64;
// Rows 10 to 27 become the pieces 10-17, 18-25 and 26-27.
constexpr int32_t kTilesPerPiece = 8;

// Where the orthophoto lies in Web Mercator and how large its pixel is there.
struct Placement {
  MercatorBox box;
  double pixel = 0;  // Web Mercator metres per full-resolution pixel, at the centre
};

// Projects points along the four edges for the box and four points around the centre for the pixel
// size. A straight edge may curve in Web Mercator, so the corners alone could give too small a
// box.
Placement placeOrtho(const OrthoLevels& ortho, const MercatorTransform& t) {
  const GeoTiffGeoref& g = ortho.georef;
  const double w = g.width * g.pixelSizeX, h = g.height * g.pixelSizeY;
  std::vector<double> xy;
  for (int32_t i = 0; i <= kEdgePoints; ++i) {
    const double t = static_cast<double>(i) / kEdgePoints;
    // u runs along the width and v down the height, both 0 to 1: top, bottom, left and right edge
    // in turn.
    for (const auto& [u, v] : {std::pair{t, 0.0}, {t, 1.0}, {0.0, t}, {1.0, t}}) {
      xy.push_back(g.originX + u * w);
      xy.push_back(g.originY - v * h);
    }
  }
  const double cx = g.originX + w / 2, cy = g.originY - h / 2;
  const double px = g.pixelSizeX / 2, py = g.pixelSizeY / 2;
  // Half a pixel left, right, below and above the centre. These must stay the last eight numbers,
  // since the code below finds them by counting back from the end.
  for (double p : {cx - px, cy, cx + px, cy, cx, cy - py, cx, cy + py}) xy.push_back(p);
  t.toMercator(xy.data(), xy.size() / 2);
  Placement place;
  place.box = {INFINITY, INFINITY, -INFINITY, -INFINITY};
  const size_t edge = xy.size() - 8;
  // Checked before the minima and maxima are taken: std::min and std::max would silently pass over
  // a NaN here and give a box that is too small.
  for (size_t i = 0; i < xy.size(); ++i)
    if (!std::isfinite(xy[i]))
      throw std::runtime_error("cannot place " + ortho.path + " in Web Mercator");
  for (size_t i = 0; i < edge; i += 2) {
    place.box.minX = std::min(place.box.minX, xy[i]);
    place.box.maxX = std::max(place.box.maxX, xy[i]);
    place.box.minY = std::min(place.box.minY, xy[i + 1]);
    place.box.maxY = std::max(place.box.maxY, xy[i + 1]);
  }
  const double* c = &xy[edge];
  // Both axes of the pixel may be turned against the Web Mercator axes, hence lengths instead of
  // plain differences. The geometric mean of the two gives one size for a pixel that is not
  // square.
  const double sx = std::hypot(c[2] - c[0], c[3] - c[1]);
  const double sy = std::hypot(c[6] - c[4], c[7] - c[5]);
  place.pixel = std::sqrt(sx * sy);
  if (!(place.pixel > 0) || !std::isfinite(place.pixel))
    throw std::runtime_error("cannot place " + ortho.path + " in Web Mercator");
  return place;
}

// The zoom whose tile pixel is nearest on a log scale. A pixel of 0.1 m gives log2(156543 / 0.1) =
// 20.58, so zoom 21.
int32_t defaultMaxZoom(const Placement& place) {
  const double z = std::round(std::log2(webPixelSize(0) / place.pixel));
  return static_cast<int32_t>(std::clamp(z, 0.0, static_cast<double>(kMaxWebZoom)));
}

// The highest zoom at which one tile is at least as wide as the longer side of the box. A side of
// 1000 m gives log2(40075017 / 1000) = 15.29, so zoom 15. The box may still straddle a tile border
// and touch several tiles. The clamp to maxZoom keeps the range from turning round.
int32_t defaultMinZoom(const Placement& place, int32_t maxZoom) {
  const double span = std::max(place.box.maxX - place.box.minX, place.box.maxY - place.box.minY);
  const double z = std::floor(std::log2(webTileSpan(0) / span));
  return static_cast<int32_t>(std::clamp(z, 0.0, static_cast<double>(maxZoom)));
}

// The level whose pixel is nearest (on a log scale) the tile pixel of a zoom; the finer
// one on a tie.
size_t levelForZoom(const OrthoLevels& ortho, const Placement& place, int32_t zoom) {
  size_t best = 0;
  double bestScore = INFINITY;
  for (size_t i = 0; i < ortho.levels.size(); ++i) {
    // The level's pixel in Web Mercator metres, scaled by how much coarser the level is than full
    // resolution.
    const double pixel = place.pixel * ortho.levels[i].pixelSizeX / ortho.georef.pixelSizeX;
    const double score = std::fabs(std::log(pixel / webPixelSize(zoom)));
    // The small margin keeps rounding noise from letting a later level win a tie. With pixels of
    // 0.1, 0.2 and 0.4 m at zoom 20 (0.149 m) the scores are 0.40, 0.29 and 0.99, so the second
    // level is taken.
    if (score < bestScore - 1e-12) {
      best = i;
      bestScore = score;
    }
  }
  return best;
}

// The tiles of one zoom that the orthophoto's box touches, inclusive.
struct TileRange {
  // The defaults make an empty range: a loop from 0 to -1 does not run.
  int32_t x0 = 0, y0 = 0, x1 = -1, y1 = -1;
};

// Rows count from the north, so maxY gives the first row and minY the last. The clamp comes before
// the conversion to int32_t and also catches a box that ends on the world's east or south edge,
// where the index would be 2^zoom.
TileRange rangeOf(const MercatorBox& box, int32_t zoom) {
  const double span = webTileSpan(zoom);
  const double last = std::ldexp(1.0, zoom) - 1;
  auto index = [&](double v) { return static_cast<int32_t>(std::clamp(std::floor(v / span), 0.0, last)); };
  return {index(box.minX + kMercatorHalfWorld), index(kMercatorHalfWorld - box.maxY),
          index(box.maxX + kMercatorHalfWorld), index(kMercatorHalfWorld - box.minY)};
}

// A piece of one column of tiles of one zoom: the unit of parallel work.
struct Column {
  int32_t zoom = 0;
  int32_t x = 0;
  int32_t y0 = 0, y1 = 0;
  // Index into OrthoLevels::levels, the same for all pieces of a zoom.
  size_t level = 0;
  std::vector<int32_t> written;  // rows of the tiles written
  int32_t alignTiles = 0;        // flat copies written for align
};

// Writes a file under a temporary name and renames it into place, so that a viewer or an
// interrupted run never meets a half-written tile.
template <class Write>
void writeInPlace(const std::string& path, Write&& write) {
  // The commit is reached only when write returns, so a write that throws is never renamed into
  // place.
  PendingOutputs pending;
  write(pending.add(path));
  pending.commit();
}

// Workers may make the same folder at once: what counts is that it exists afterwards.
void makeDirectory(const fs::path& dir) {
  // The error of create_directories is passed over on purpose; the check after it decides. It also
  // fails when a plain file has that name.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir, ec)) throw std::runtime_error("cannot create " + dir.string());
}

// Per-thread state: the renderer and the buffers of one tile.
class ColumnWriter {
 public:
  // Keeps a reference to options, which must outlive the writer. An empty transform text makes the
  // renderer's transform fall back to PROJ's lookup by EPSG code.
  ColumnWriter(const OrthoLevels& ortho, const std::string& transform, const fs::path& out,
               const WebMapOptions& options, int32_t alignZoom)
      : renderer_(ortho, kCacheBytesPerThread, transform), out_(out), options_(options),
        alignZoom_(alignZoom),
        rgba_(size_t{kWebTilePixels} * kWebTilePixels * 4),
        rgb_(size_t{kWebTilePixels} * kWebTilePixels * 3) {}

  // Renders the rows from top to bottom, so column.written comes out ascending, which tileList
  // needs to join neighbouring rows. The column's folder is made at the first tile that is not
  // empty, so a piece without tiles makes none.
  void write(Column& column) {
    const fs::path dir = out_ / std::to_string(column.zoom) / std::to_string(column.x);
    bool made = false;
    for (int32_t y = column.y0; y <= column.y1; ++y) {
      const TileCoverage coverage = renderer_.render(column.zoom, column.x, y, column.level, rgba_.data());
      if (coverage == TileCoverage::Empty) continue;
      if (!made) {
        makeDirectory(dir);
        made = true;
      }
      const bool opaque = coverage == TileCoverage::Opaque;
      const std::string name = (dir / std::to_string(y)).string();
      if (options_.format == TileFormat::Png) {
        // An opaque tile is stored with three channels, as its alpha would say nothing; a partial
        // one goes out straight from rgba_.
        if (opaque) packRgb(false);
        encodePng(opaque ? rgb_.data() : rgba_.data(), kWebTilePixels, kWebTilePixels, opaque ? 3 : 4, png_);
        writeInPlace(name + ".png", [&](const std::string& temp) {
          writeTextFile(temp, {reinterpret_cast<const char*>(png_.data()), png_.size()});
        });
      } else {
        packRgb(true);
        writeInPlace(name + ".jpg", [&](const std::string& temp) {
          writeJpeg(temp, kWebTilePixels, kWebTilePixels, rgb_.data(), kJpegQuality);
        });
      }
      // The flat copy is packed afresh from rgba_, so it does not depend on which format was
      // written above. Tile x 5, y 7 becomes 5_7.jpg in the top folder.
      if (options_.alignBlock && column.zoom == alignZoom_ && opaque) {
        packRgb(false);
        writeInPlace((out_ / (std::to_string(column.x) + "_" + std::to_string(y) + ".jpg")).string(),
                     [&](const std::string& temp) {
                       writeJpeg(temp, kWebTilePixels, kWebTilePixels, rgb_.data(), kJpegQuality);
                     });
        ++column.alignTiles;
      }
      // Noted only after the tile is in place, so the page does not list a tile whose writing
      // failed.
      column.written.push_back(y);
    }
  }

 private:
  // RGB of the tile, laid on white where it is not opaque when asked.
  void packRgb(bool onWhite) {
    const size_t count = size_t{kWebTilePixels} * kWebTilePixels;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* p = &rgba_[4 * i];
      uint8_t* q = &rgb_[3 * i];
      if (onWhite && p[3] != 255) {
        const unsigned a = p[3];
        // Adding 127 before the division rounds to the nearest value. Colour 100 at alpha 128
        // gives (12800 + 32385 + 127) / 255 = 177; alpha 0 gives 255, plain white.
        for (int k = 0; k < 3; ++k) q[k] = static_cast<uint8_t>((p[k] * a + 255 * (255 - a) + 127) / 255);
      } else {
        q[0] = p[0];
        q[1] = p[1];
        q[2] = p[2];
      }
    }
  }

  WebTileRenderer renderer_;
  fs::path out_;
  const WebMapOptions& options_;
  int32_t alignZoom_;
  std::vector<uint8_t> rgba_;
  std::vector<uint8_t> rgb_;
  std::vector<uint8_t> png_;
};

// zoom -> column -> inclusive row ranges, as the viewer reads it. The pieces of one
// column follow each other, top to bottom.
std::string tileList(const std::vector<Column>& columns, int32_t minZoom, int32_t maxZoom) {
  std::string json = "{";
  bool firstZoom = true;
  for (int32_t z = minZoom; z <= maxZoom; ++z) {
    std::string zoom;
    std::vector<int32_t> rows;
    // Closes column x: joins its rows into runs and appends them to the zoom's text. Rows 3, 4, 5,
    // 8 become [3,5,8,8]. A column without rows leaves no entry.
    auto flush = [&](int32_t x) {
      if (rows.empty()) return;
      zoom += (zoom.empty() ? "\"" : ",\"") + std::to_string(x) + "\":[";
      for (size_t i = 0; i < rows.size();) {
        size_t j = i;
        while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1) ++j;
        zoom += (i ? "," : "") + std::to_string(rows[i]) + "," + std::to_string(rows[j]);
        i = j + 1;
      }
      zoom += "]";
      rows.clear();
    };
    int32_t x = -1;
    for (const Column& c : columns) {
      if (c.zoom != z) continue;
      // Flushed under the old x before x moves on. Pieces of the same column gather in rows first,
      // so a run that crosses from one piece to the next stays one range.
      if (c.x != x) flush(x);
      x = c.x;
      rows.insert(rows.end(), c.written.begin(), c.written.end());
    }
    // No further column follows to trigger the flush of the last one.
    flush(x);
    if (zoom.empty()) continue;
    json += (firstZoom ? "\"" : ",\n\"") + std::to_string(z) + "\":{" + zoom + "}";
    firstZoom = false;
  }
  return json + "}";
}

}  // namespace

WebMapResult writeWebMap(const std::string& orthoPath, const std::string& outDir,
                         const WebMapOptions& options) {
  // One given zoom makes both count as given, so a range with only one end set fails the test
  // below: the other end is still -1.
  const bool givenZoom = options.minZoom >= 0 || options.maxZoom >= 0;
  if (givenZoom && (options.minZoom < 0 || options.maxZoom > kMaxWebZoom ||
                    options.minZoom > options.maxZoom))
    throw std::runtime_error("the zoom range must lie within 0-" + std::to_string(kMaxWebZoom));
  if (options.threads < 0) throw std::runtime_error("--threads must be at least 1");

  const OrthoLevels ortho = readOrthoLevels(orthoPath);
  // Looked up before the tiles, so that a search without result ends the run early and not after
  // the long rendering.
  const std::string leafletDir = options.leafletDir.empty() ? findLeafletDir() : options.leafletDir;
  const MercatorTransform transform(ortho.georef.epsg);
  const Placement place = placeOrtho(ortho, transform);
  // Taken once here and handed to the workers, whose transforms are then built from this text when
  // it is not empty.
  const std::string definition = transform.definition();

  WebMapResult result;
  result.maxZoom = givenZoom ? options.maxZoom : defaultMaxZoom(place);
  result.minZoom = givenZoom ? options.minZoom : defaultMinZoom(place, result.maxZoom);

  const fs::path out(outDir);
  makeDirectory(out);
  std::vector<Column> columns;
  int64_t total = 0;
  TileRange alignRange;
  // Highest zoom first: the largest work items go out first.
  for (int32_t z = result.maxZoom; z >= result.minZoom; --z) {
    makeDirectory(out / std::to_string(z));
    const TileRange r = rangeOf(place.box, z);
    // The first pass is the highest zoom, the one tiles.txt describes.
    if (z == result.maxZoom) alignRange = r;
    const size_t level = levelForZoom(ortho, place, z);
    // Columns in pieces of a few tiles: small enough to balance the workers at the end,
    // long enough that a worker reuses the orthophoto tiles it has just read.
    for (int32_t x = r.x0; x <= r.x1; ++x)
      for (int32_t y = r.y0; y <= r.y1; y += kTilesPerPiece)
        columns.push_back({z, x, y, std::min(r.y1, y + kTilesPerPiece - 1), level, {}, 0});
    // Counts the tiles that may turn out empty too. The pieces add up to the same number, so done
    // ends exactly at total.
    total += (int64_t{r.x1} - r.x0 + 1) * (int64_t{r.y1} - r.y0 + 1);
  }

  // An exception must not leave an OpenMP region, so the work inside runs through the carrier and
  // the error is raised again after the region.
  ExceptionCarrier carrier;
  std::mutex progressMutex;
  int64_t done = 0;
  const int64_t count = static_cast<int64_t>(columns.size());
  // No more workers than pieces: each builds its own transform and file handles.
  const int threads = static_cast<int>(std::clamp<int64_t>(
      count, 1, options.threads > 0 ? options.threads : omp_get_max_threads()));
#pragma omp parallel num_threads(threads)
  {
    // Lives as long as the thread's share of the loop, so buffers and cached orthophoto tiles
    // carry over from piece to piece.
    std::unique_ptr<ColumnWriter> writer;
    carrier.run([&] { writer = std::make_unique<ColumnWriter>(ortho, definition, out, options, result.maxZoom); });
#pragma omp for schedule(dynamic, 1)
    for (int64_t i = 0; i < count; ++i) {
      // An OpenMP loop cannot be left with break; after a failure the remaining pieces are passed
      // over one by one.
      if (carrier.stopped() || !writer) continue;
      carrier.run([&] {
        // No lock needed: one iteration owns this piece, and the vector does not grow while the
        // workers run.
        Column& column = columns[static_cast<size_t>(i)];
        writer->write(column);
        std::lock_guard<std::mutex> lock(progressMutex);
        const int64_t before = done;
        done += column.y1 - column.y0 + 1;
        // A piece adds up to 8 tiles and can jump over a multiple of 50, so quotients are
        // compared: from 48 to 56 they go from 0 to 1 and a line is printed.
        if (done / kProgressEvery != before / kProgressEvery || done == total) printProgress(done, total);
      });
    }
  }
  // Comes before the files below, so a failed run writes neither tiles.txt nor the page.
  carrier.rethrow();

  for (const Column& c : columns) {
    result.tiles += static_cast<int64_t>(c.written.size());
    result.alignTiles += c.alignTiles;
  }
  // One line: zoom, first column, first row, number of columns, number of rows. Columns 5-7 and
  // rows 10-11 of zoom 20 give "20 5 10 3 2". The range is that of the box, whether or not each
  // tile was written.
  if (options.alignBlock)
    writeInPlace((out / "tiles.txt").string(), [&](const std::string& temp) {
      writeTextFile(temp, std::to_string(result.maxZoom) + " " + std::to_string(alignRange.x0) +
                              " " + std::to_string(alignRange.y0) + " " +
                              std::to_string(alignRange.x1 - alignRange.x0 + 1) + " " +
                              std::to_string(alignRange.y1 - alignRange.y0 + 1) + "\n");
    });

  ViewerPage page;
  page.title = fs::path(orthoPath).filename().string();
  page.minZoom = result.minZoom;
  page.maxZoom = result.maxZoom;
  page.extension = options.format == TileFormat::Png ? "png" : "jpg";
  page.tiles = tileList(columns, result.minZoom, result.maxZoom);
  // Bounds in degrees: the box's corners, Web Mercator to geographic.
  const double k = 180 / kMercatorHalfWorld;
  page.west = place.box.minX * k;
  page.east = place.box.maxX * k;
  // The inverse Mercator formula on a sphere; y at the half world gives about 85.05 degrees.
  auto latitude = [&](double y) {
    return std::atan(std::sinh(y / kMercatorHalfWorld * 3.141592653589793)) * 180 / 3.141592653589793;
  };
  page.south = latitude(place.box.minY);
  page.north = latitude(place.box.maxY);
  // Written last, when the tiles it lists are in place.
  result.indexPath = writeViewer(outDir, page, leafletDir);
  return result;
}

}  // namespace skylay
