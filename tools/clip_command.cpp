#include "tools/clip_command.h"

#include <tiffio.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/command_line.h"
#include "core/output_files.h"
#include "geo/georef.h"
#include "geo/geotiff_georef.h"
#include "geo/geotiff_writer.h"
#include "geo/overviews.h"
#include "core/parallel.h"
#include "core/progress.h"
#include "geo/ring.h"
#include "geo/tile_codec.h"
#include "geo/wgs84_transform.h"

namespace skylay {

namespace {

const char* kFiles =
    "ring.txt   \"lon lat\" pairs in WGS 84 degrees, separated by any white space (blanks, tabs, line\n"
    "           breaks), for example: 14.4997 46.0497  14.5003 46.0497  14.5003 46.0503  14.4997 46.0503\n"
    "           One ring without holes, closed by itself; at least 3 points; reading stops at the\n"
    "           first word that is not a number. A crossing ring is filled by the even-odd rule.";

const char* kPrints =
    "clip <W>x<H> -> <w>x<h>        input and output size in pixels\n"
    "PROGRESS <done>/<total>        after each row of 512-pixel output tiles\n"
    "done";

constexpr int32_t kTile = 512;
constexpr size_t kPixelBytes = 4;
constexpr float kNodata = -9999.0f;

// What the workers need to know about the input, read once on the main thread.
struct Input {
  std::string path;
  uint32_t tileWidth = 0;
  uint32_t tileLength = 0;
  int64_t tileBytes = 0;
  // Deflate tiles with one of the predictors the tile codec knows (the program's own
  // files): inflated with it, which is faster than libtiff's zlib.
  std::optional<TilePredictor> predictor;
  int samples = 0;
};

// The output window in input pixels: columns [x0, x1), rows [y0, y1).
struct Window {
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int32_t width() const { return x1 - x0; }
  int32_t height() const { return y1 - y0; }
};

// The input tiles that could not be decoded, each counted once although another output
// tile row may read it again. Touched only on that failure path.
class DamagedTiles {
 public:
  void add(uint32_t tile) {
    std::lock_guard<std::mutex> lock(mutex_);
    tiles_.insert(tile);
  }
  size_t count() const { return tiles_.size(); }

 private:
  std::mutex mutex_;
  std::set<uint32_t> tiles_;
};

// Per-thread state of the worker loop: its own input handle, its cache of the input tiles
// touched by the current output tile row, one output tile and the spans of the row.
class Worker {
 public:
  Worker(const Input& input, const Window& window, std::span<const RingVertex> ring,
         GeoTiffWriter::Kind kind, GeoTiffWriter& writer, DamagedTiles& damaged)
      : input_(input), window_(window), ring_(ring), writer_(writer), damaged_(damaged),
        file_(input.path),
        tile_(static_cast<size_t>(kTile) * kTile * kPixelBytes) {
    if (kind == GeoTiffWriter::Rgba8) {
      std::memset(empty_, 0, sizeof empty_);
    } else {
      std::memcpy(empty_, &kNodata, sizeof empty_);
    }
  }

  void clipRow(int32_t ty) {
    evictLeftOf(INT64_MAX);
    collectSpans(ty);
    const int32_t tilesX = static_cast<int32_t>((int64_t{window_.width()} + kTile - 1) / kTile);
    const int32_t rows = std::min(kTile, window_.height() - ty * kTile);
    for (int32_t tx = 0; tx < tilesX; ++tx) {
      fillEmpty();
      const int64_t lo = window_.x0 + int64_t{tx} * kTile;
      const int64_t hi = lo + kTile;
      for (int32_t g = 0; g < rows; ++g) {
        const uint32_t r = static_cast<uint32_t>(window_.y0 + ty * kTile + g);
        uint8_t* line = tile_.data() + static_cast<size_t>(g) * kTile * kPixelBytes;
        for (size_t s = rowStart_[g]; s < rowStart_[g + 1]; ++s) {
          const int64_t a = std::max(spans_[s].first, lo);
          const int64_t b = std::min(spans_[s].second, hi);
          if (a < b) copyRun(r, a, b, line + (a - lo) * kPixelBytes);
        }
      }
      writer_.writeTile(tx, ty, tile_.data());
      // Output tiles go left to right, so input tiles left of the next one are done with.
      evictLeftOf(hi);
    }
  }

 private:
  // The input columns inside the ring for every row of tile row ty, clamped to the window;
  // computed once per row instead of once per output tile.
  void collectSpans(int32_t ty) {
    spans_.clear();
    rowStart_.assign(1, 0);
    const int32_t rows = std::min(kTile, window_.height() - ty * kTile);
    for (int32_t g = 0; g < rows; ++g) {
      const double yc = static_cast<double>(window_.y0) + ty * kTile + g + 0.5;
      ringCrossings(ring_, yc, crossings_);
      for (size_t i = 0; i + 1 < crossings_.size(); i += 2) {
        auto span = centreSpan(crossings_[i], crossings_[i + 1], window_.x0, window_.x1);
        if (span.first < span.second) spans_.push_back(span);
      }
      rowStart_.push_back(spans_.size());
    }
  }

  void fillEmpty() { fillEmpty(tile_); }

  void fillEmpty(std::vector<uint8_t>& buffer) const {
    uint8_t* p = buffer.data();
    if (empty_[0] == 0 && empty_[1] == 0 && empty_[2] == 0 && empty_[3] == 0) {
      std::memset(p, 0, buffer.size());
      return;
    }
    for (size_t i = 0; i + kPixelBytes <= buffer.size(); i += kPixelBytes)
      std::memcpy(p + i, empty_, kPixelBytes);
  }

  // Copies input columns [a, b) of input row r to `out`, one memcpy per input tile crossed.
  void copyRun(uint32_t r, int64_t a, int64_t b, uint8_t* out) {
    const uint32_t tw = input_.tileWidth;
    const size_t rowInTile = r % input_.tileLength;
    while (a < b) {
      const uint32_t c = static_cast<uint32_t>(a);
      const uint32_t inTile = c % tw;
      const int64_t n = std::min<int64_t>(b - a, tw - inTile);
      const uint8_t* src = inputTile(TIFFComputeTile(file_.get(), c, r, 0, 0), c - inTile);
      std::memcpy(out, src + (rowInTile * tw + inTile) * kPixelBytes,
                  static_cast<size_t>(n) * kPixelBytes);
      out += n * kPixelBytes;
      a += n;
    }
  }

  // The decoded input tile, from the cache or read now; a tile that cannot be decoded reads
  // as empty (transparent, or nodata) and is counted. firstColumn is the tile's first input
  // column.
  const uint8_t* inputTile(uint32_t number, uint32_t firstColumn) {
    auto [it, added] = cache_.try_emplace(number, Cached{0, firstColumn + int64_t{input_.tileWidth}});
    if (!added) return buffers_[it->second.buffer].data();
    if (spare_.empty()) {
      spare_.push_back(buffers_.size());
      buffers_.emplace_back(static_cast<size_t>(input_.tileBytes));
    }
    it->second.buffer = spare_.back();
    spare_.pop_back();
    std::vector<uint8_t>& buf = buffers_[it->second.buffer];
    if (input_.predictor && inflate(number, buf)) return buf.data();
    if (TIFFReadEncodedTile(file_.get(), number, buf.data(), static_cast<tmsize_t>(buf.size())) < 0) {
      fillEmpty(buf);
      damaged_.add(number);
    }
    return buf.data();
  }

  // Reads tile `number` raw and inflates it with the tile codec; false leaves it to libtiff.
  bool inflate(uint32_t number, std::vector<uint8_t>& out) {
    const uint64_t size = TIFFGetStrileByteCount(file_.get(), number);
    if (size == 0 || size > 2 * out.size() + 4096) return false;
    raw_.resize(static_cast<size_t>(size));
    if (TIFFReadRawTile(file_.get(), number, raw_.data(), static_cast<tmsize_t>(size)) != static_cast<tmsize_t>(size))
      return false;
    return threadTileDecoder().decode(raw_, out.data(), out.size(), size_t{input_.tileWidth} * kPixelBytes,
                                      input_.samples, *input_.predictor);
  }

  // Drops the cached tiles that end at or before input column `column`.
  void evictLeftOf(int64_t column) {
    for (auto it = cache_.begin(); it != cache_.end();) {
      if (it->second.endColumn <= column) {
        spare_.push_back(it->second.buffer);
        it = cache_.erase(it);
      } else {
        ++it;
      }
    }
  }

  struct Cached {
    size_t buffer;      // index into buffers_
    int64_t endColumn;  // one past the tile's last input column
  };

  const Input& input_;
  const Window& window_;
  std::span<const RingVertex> ring_;
  GeoTiffWriter& writer_;
  DamagedTiles& damaged_;
  std::vector<uint8_t> raw_;
  GeoTiffFile file_;
  std::vector<uint8_t> tile_;
  uint8_t empty_[kPixelBytes];
  // Decoded input tiles of the current output tile row, by tile number. Buffers are kept
  // for reuse; spare_ lists the ones not in the cache.
  std::unordered_map<uint32_t, Cached> cache_;
  std::vector<std::vector<uint8_t>> buffers_;
  std::vector<size_t> spare_;
  std::vector<double> crossings_;
  std::vector<std::pair<int64_t, int64_t>> spans_;
  std::vector<size_t> rowStart_;
};

// floor/ceil of a window bound clamped to [0, limit] before any integer conversion.
int32_t clampedBound(double v, int32_t limit) {
  if (!(v > 0)) return 0;
  if (!(v < limit)) return limit;
  return static_cast<int32_t>(v);
}

}  // namespace

int runClip(int argc, char** argv) {
  Input input;
  std::string out, ringPath;
  int32_t threads = 0;
  CommandLine cl("clip",
                 "Clips a tiled GeoTIFF (an orthophoto or a surface model of ortho) to a polygon given in "
                 "longitude and latitude. The result covers the polygon's bounding box within the input on "
                 "the input's own pixel grid; pixels inside keep their values, pixels outside are "
                 "transparent (RGBA) or -9999 (surface model).");
  cl.arg("in.tif", input.path, "tiled GeoTIFF: RGBA 8-bit, or one 32-bit float band")
      .arg("out.tif", out, "the clipped GeoTIFF (tiles of 512; RGBA gets overviews)")
      .arg("ring.txt", ringPath, "the polygon, longitude and latitude pairs (below)")
      .threads(threads)
      .section("files", kFiles)
      .section("prints", kPrints)
      .section("example", "skylay clip site/map_ortho.tif site/field.tif site/field.txt");
  if (const auto status = cl.parse(argc, argv)) return *status;
  refuseOverwrite(out, {input.path, ringPath});

  uint32_t width = 0, height = 0;
  GeoTiffWriter::Kind kind;
  double pixelSizeX = 0, pixelSizeY = 0, originX = 0, originY = 0;
  int32_t epsg = 0;
  {
    GeoTiffFile file(input.path);
    TIFF* tif = file.get();
    uint16_t spp = 0, bps = 0, planar = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &input.tileWidth) ||
        !TIFFGetField(tif, TIFFTAG_TILELENGTH, &input.tileLength) || input.tileWidth == 0 ||
        input.tileLength == 0)
      throw std::runtime_error("only tiled GeoTIFFs can be clipped");
    if (spp == 4 && bps == 8)
      kind = GeoTiffWriter::Rgba8;
    else if (spp == 1 && bps == 32)
      kind = GeoTiffWriter::Float32;
    else
      throw std::runtime_error("unsupported pixel format");
    // Pixels are copied as 4 bytes from a decoded tile: separate planes or subsampled
    // tiles would not hold them there. A single band has the same layout in either
    // planar configuration.
    input.tileBytes = TIFFTileSize64(tif);
    uint16_t compression = 0, predictor = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &predictor);
    if ((compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE) && !TIFFIsBigEndian(tif)) {
      if (kind == GeoTiffWriter::Rgba8 && planar == PLANARCONFIG_CONTIG && predictor == PREDICTOR_HORIZONTAL)
        input.predictor = TilePredictor::Horizontal8;
      else if (kind == GeoTiffWriter::Float32 && predictor == PREDICTOR_FLOATINGPOINT)
        input.predictor = TilePredictor::Float32;
      input.samples = kind == GeoTiffWriter::Rgba8 ? 4 : 1;
    }
    if ((planar != PLANARCONFIG_CONTIG && spp > 1) ||
        input.tileBytes != int64_t{input.tileWidth} * input.tileLength * int64_t{kPixelBytes})
      throw std::runtime_error("unsupported pixel format");

    const GeoTiffGeoref g = readGeoTiffGeoref(tif, input.path);
    pixelSizeX = g.pixelSizeX;
    pixelSizeY = g.pixelSizeY;
    originX = g.originX;
    originY = g.originY;
    epsg = g.epsg;
  }

  std::vector<RingVertex> ring = readRing(ringPath);
  if (ring.size() >= 3) {
    Wgs84Transform toImage(epsg, Wgs84Transform::Direction::ToProjected);
    for (RingVertex& v : ring) {
      toImage.convert(v.x, v.y);
      v.x = (v.x - originX) / pixelSizeX;
      v.y = (originY - v.y) / pixelSizeY;
    }
  }
  if (ring.size() < 3) throw std::runtime_error("the crop polygon needs at least 3 points");

  double minC = ring[0].x, maxC = ring[0].x, minR = ring[0].y, maxR = ring[0].y;
  for (const RingVertex& v : ring) {
    minC = std::min(minC, v.x);
    maxC = std::max(maxC, v.x);
    minR = std::min(minR, v.y);
    maxR = std::max(maxR, v.y);
  }
  const int32_t w32 = static_cast<int32_t>(std::min<uint32_t>(width, INT32_MAX));
  const int32_t h32 = static_cast<int32_t>(std::min<uint32_t>(height, INT32_MAX));
  Window window{clampedBound(std::floor(minC), w32), clampedBound(std::floor(minR), h32),
                clampedBound(std::ceil(maxC), w32), clampedBound(std::ceil(maxR), h32)};
  if (window.x0 >= window.x1 || window.y0 >= window.y1)
    throw std::runtime_error("the crop polygon doesn't overlap the image");
  const int32_t w = window.width();
  const int32_t h = window.height();
  std::cout << "clip " << width << "x" << height << " -> " << w << "x" << h << "\n";

  PendingOutputs outputs;
  const std::string temp = outputs.add(out);
  GeoTiffWriter writer(temp, w, h, kind, kTile, Georef{epsg, 0, 0},
                       originX + window.x0 * pixelSizeX, originY - window.y0 * pixelSizeY,
                       pixelSizeX, -9999, pixelSizeY);
  const int32_t tilesY = static_cast<int32_t>((int64_t{h} + kTile - 1) / kTile);
  ProgressCounter progress(tilesY);
  DamagedTiles damaged;
  parallelFor(
      tilesY, {.chunk = 1}, [&] { return Worker(input, window, ring, kind, writer, damaged); },
      [&](Worker& worker, int64_t ty) {
        worker.clipRow(static_cast<int32_t>(ty));
        progress.advance();
      });
  if (damaged.count())
    std::cout << damaged.count() << " input tiles could not be read and are empty\n";
  // An RGBA result is laid out once, with its overviews, by buildPyramid.
  if (kind == GeoTiffWriter::Rgba8) {
    writer.closeForPyramid();
    buildPyramid(temp);
  } else {
    writer.close();
  }
  outputs.commit();
  std::cout << "done\n";
  return 0;
}

}  // namespace skylay
