#include "tools/align_command.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/command_line.h"
#include "core/memory.h"
#include "geo/geotiff_georef.h"
#include "geo/jpeg_codec.h"
#include "geo/tiff_layout.h"
#include "geo/wgs84_transform.h"
#include "tools/gradient_match.h"

namespace skylay {

namespace {

constexpr double kWebMercatorCircumference = 40075016.686;
constexpr double kLevelFactor = 0.9;
constexpr double kSearchMetres = 25;
constexpr double kStrongNcc = 0.1;
constexpr double kAgreementMetres = 3.5;
constexpr double kPi = 3.141592653589793;
constexpr int kTilePixels = 256;

struct TileBlock {
  int zoom = 0;
  int firstX = 0;
  int firstY = 0;
  int nx = 0;
  int ny = 0;
  std::vector<RgbImage> tiles;  // nx * ny, row-major; empty pixels: not loaded
};

// More tiles than this are no reference block for one orthophoto but a mistake, and would
// hold gigabytes of decoded tiles.
constexpr int kMaxBlockTiles = 64;
// A tile JPEG whose header claims more is refused before it is decoded.
constexpr int64_t kMaxTileJpegPixels = int64_t{4096} * 4096;

TileBlock readTileList(const std::string& dir) {
  TileBlock block;
  std::ifstream in(dir + "/tiles.txt");
  if (!in || !(in >> block.zoom >> block.firstX >> block.firstY >> block.nx >> block.ny) ||
      block.nx < 0 || block.ny < 0)
    throw std::runtime_error("bad tiles.txt");
  if (block.zoom < 0 || block.zoom > 30)
    throw std::runtime_error("bad zoom " + std::to_string(block.zoom) + " in tiles.txt");
  // Every tile of the block must exist at this zoom: 2^zoom tiles in each direction.
  const int64_t tilesPerSide = int64_t{1} << block.zoom;
  if (block.nx > kMaxBlockTiles || block.ny > kMaxBlockTiles || block.firstX < 0 ||
      block.firstY < 0 || block.firstX + int64_t{block.nx} > tilesPerSide ||
      block.firstY + int64_t{block.ny} > tilesPerSide)
    throw std::runtime_error("bad tiles.txt");
  return block;
}

// A tile counts only at 256 x 256 and with some contrast in its red channel.
bool usableTile(const RgbImage& tile) {
  if (tile.width != kTilePixels || tile.height != kTilePixels) return false;
  const size_t count = static_cast<size_t>(kTilePixels) * kTilePixels;
  double sum = 0, sum2 = 0;
  for (size_t i = 0; i < count; ++i) {
    const double r = tile.pixels[3 * i];
    sum += r;
    sum2 += r * r;
  }
  const double mean = sum / count;
  const double variance = std::max(sum2 / count - mean * mean, 0.0);
  return std::sqrt(variance) > 4;
}

// Loads the usable tiles; returns how many there are.
int loadTiles(TileBlock& block, const std::string& dir) {
  block.tiles.resize(static_cast<size_t>(block.nx) * block.ny);
  int loaded = 0;
  for (int j = 0; j < block.ny; ++j)
    for (int i = 0; i < block.nx; ++i) {
      RgbImage tile;
      try {
        const int64_t x = int64_t{block.firstX} + i;
        const int64_t y = int64_t{block.firstY} + j;
        tile = decodeJpeg(dir + "/" + std::to_string(x) + "_" + std::to_string(y) + ".jpg", 1,
                          kMaxTileJpegPixels);
      } catch (const std::exception&) {
        continue;  // a missing or damaged tile is simply not there
      }
      if (usableTile(tile)) {
        block.tiles[static_cast<size_t>(j) * block.nx + i] = std::move(tile);
        ++loaded;
      }
    }
  return loaded;
}

struct Level {
  tdir_t directory = 0;
  int width = 0;
  int height = 0;
  double pixelSize = 0;
};

// The directory whose pixel size is closest, on a log scale, to the tiles' ground pixel.
Level chooseLevel(TIFF* tif, const GeoTiffGeoref& georef, int zoom) {
  const double target =
      kLevelFactor * kWebMercatorCircumference / (kTilePixels * std::ldexp(1.0, zoom));
  const double fullSpan = georef.pixelSizeX * georef.width;
  std::optional<Level> best;
  double bestScore = 0;
  for (tdir_t d = 0; TIFFSetDirectory(tif, d); ++d) {
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    // A side beyond int32 is no image this program could hold.
    constexpr uint32_t kMaxSide = std::numeric_limits<int32_t>::max();
    if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) continue;
    const double ps = fullSpan / w;
    const double score = std::fabs(std::log(ps / target));
    if (!best || score < bestScore) {
      best = Level{d, static_cast<int>(w), static_cast<int>(h), ps};
      bestScore = score;
    }
  }
  if (!best) throw std::runtime_error("no image in orthophoto");
  return *best;
}

// Grey values of the chosen level, valid where alpha is not 0.
Img readLevel(TIFF* tif, const Level& level, const std::string& path) {
  if (!TIFFSetDirectory(tif, level.directory)) throw std::runtime_error("cannot read " + path);
  const TiffLayout layout = readTiffLayout(tif);
  const uint32_t tw = layout.tileWidth, th = layout.tileLength;
  // Anything else would be read as RGBA bytes and give a meaningless match.
  if (!layout.tiled || tw == 0 || th == 0 || layout.samples != 4 || layout.bits != 8 ||
      layout.planar != PLANARCONFIG_CONTIG)
    throw std::runtime_error("not a tiled RGBA orthophoto: " + path);

  Img img;
  img.width = level.width;
  img.height = level.height;
  img.values.assign(static_cast<size_t>(level.width) * level.height, 0.0f);
  img.valid.assign(img.values.size(), 0);
  const size_t tilePixels = static_cast<size_t>(tw) * th;
  // Room for a full RGBA tile even if the file's own tile size is smaller.
  std::vector<uint8_t> buffer(std::max<size_t>(4 * tilePixels, TIFFTileSize(tif)));
  for (uint32_t y0 = 0; y0 < static_cast<uint32_t>(level.height); y0 += th)
    for (uint32_t x0 = 0; x0 < static_cast<uint32_t>(level.width); x0 += tw) {
      const ttile_t tile = TIFFComputeTile(tif, x0, y0, 0, 0);
      if (TIFFReadEncodedTile(tif, tile, buffer.data(), static_cast<tmsize_t>(buffer.size())) < 0)
        continue;
      const uint32_t rows = std::min<uint32_t>(th, level.height - y0);
      const uint32_t cols = std::min<uint32_t>(tw, level.width - x0);
      for (uint32_t r = 0; r < rows; ++r) {
        const uint8_t* src = buffer.data() + 4 * static_cast<size_t>(r) * tw;
        const size_t dst = static_cast<size_t>(y0 + r) * level.width + x0;
        for (uint32_t c = 0; c < cols; ++c, src += 4) {
          img.values[dst + c] = 0.299f * src[0] + 0.587f * src[1] + 0.114f * src[2];
          img.valid[dst + c] = src[3] != 0;
        }
      }
    }
  return img;
}

double tileGrey(const RgbImage& tile, int64_t ox, int64_t oy) {
  const uint8_t* p = tile.pixels.data() + 3 * (static_cast<size_t>(oy) * kTilePixels + ox);
  return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
}

// The tiles' grey values sampled bilinearly at every level pixel centre.
Img renderReference(const TileBlock& block, const GeoTiffGeoref& georef, const Level& level) {
  Img img;
  img.width = level.width;
  img.height = level.height;
  img.values.assign(static_cast<size_t>(level.width) * level.height, 0.0f);
  img.valid.assign(img.values.size(), 0);

  const Wgs84Transform toLonLat(georef.epsg, Wgs84Transform::Direction::ToGeographic);
  const double n = kTilePixels * std::ldexp(1.0, block.zoom);
  const double ps = level.pixelSize;
  // Looks a global tile pixel up; null when its tile is outside the block or not loaded.
  auto tileAt = [&](int64_t g, int64_t h, int64_t& ox, int64_t& oy) -> const RgbImage* {
    const int64_t tx = g >= 0 ? g / kTilePixels : -((-g + kTilePixels - 1) / kTilePixels);
    const int64_t ty = h >= 0 ? h / kTilePixels : -((-h + kTilePixels - 1) / kTilePixels);
    const int64_t i = tx - block.firstX;
    const int64_t j = ty - block.firstY;
    if (i < 0 || i >= block.nx || j < 0 || j >= block.ny) return nullptr;
    const RgbImage& tile = block.tiles[static_cast<size_t>(j) * block.nx + i];
    if (tile.pixels.empty()) return nullptr;
    ox = g - kTilePixels * tx;
    oy = h - kTilePixels * ty;
    return &tile;
  };

  for (int v = 0; v < level.height; ++v)
    for (int u = 0; u < level.width; ++u) {
      double lon = georef.originX + ps * (u + 0.5);
      double lat = georef.originY - ps * (v + 0.5);
      try {
        toLonLat.convert(lon, lat);
      } catch (const std::runtime_error&) {
        continue;  // a point PROJ cannot place has no reference
      }
      const double phi = lat * kPi / 180;
      const double px = n * (lon + 180) / 360 - 0.5;
      const double py = n * (1 - std::log(std::tan(phi) + 1 / std::cos(phi)) / kPi) * 0.5 - 0.5;
      // Also rejects NaN; the bound keeps the integer conversion defined.
      if (!(std::fabs(px) < 1e15 && std::fabs(py) < 1e15)) continue;
      const int64_t ix = static_cast<int64_t>(std::floor(px));
      const int64_t iy = static_cast<int64_t>(std::floor(py));
      const double fx = px - ix;
      const double fy = py - iy;
      double g[4];
      bool ok = true;
      for (int k = 0; k < 4 && ok; ++k) {
        int64_t ox = 0, oy = 0;
        const RgbImage* tile = tileAt(ix + (k & 1), iy + (k >> 1), ox, oy);
        if (tile)
          g[k] = tileGrey(*tile, ox, oy);
        else
          ok = false;
      }
      if (!ok) continue;
      const size_t i = static_cast<size_t>(v) * level.width + u;
      img.values[i] = static_cast<float>((1 - fy) * (1 - fx) * g[0] + (1 - fy) * fx * g[1] +
                                         fy * (1 - fx) * g[2] + fy * fx * g[3]);
      img.valid[i] = 1;
    }
  return img;
}

const char* kFiles =
    "tiles.txt     five whole numbers: zoom first_x first_y columns rows (XYZ Web Mercator tiles,\n"
    "              y counted from the north; zoom 0 to 30; at most 64 x 64 tiles, all of them\n"
    "              among the zoom's 2^zoom x 2^zoom)\n"
    "<x>_<y>.jpg   the tiles, 256 x 256 JPEG, x from first_x to first_x + columns - 1 and y from\n"
    "              first_y to first_y + rows - 1. Missing, damaged, other-sized or nearly uniform\n"
    "              tiles are skipped. Bring them from a tile service you may use, at a zoom whose\n"
    "              pixel is near the orthophoto's overview pixels (zoom 18 or 19 for a few cm GSD).";

const char* kPrints =
    "quarter <k>: <east>, <north> m, ncc <ncc>   the same measurement in each quarter, k = 0 to 3\n"
    "pixel <size> m, search +-<r> m, <n> strong quarters\n"
    "SHIFT <east> <north> <ncc> <spread> <ok>\n"
    "  east, north   metres to move the orthophoto (the arguments of shift)\n"
    "  ncc           normalised cross-correlation of the whole image at that shift, -1 to 1\n"
    "                (-2: nothing overlapped)\n"
    "  spread        metres between the whole-image shift and the farthest strong quarter\n"
    "                (a quarter with ncc >= 0.1)\n"
    "  ok            1 when ncc > 0.1, at least 2 strong quarters, spread < 3.5 m and the shift\n"
    "                not at the edge of the search; else 0. Status 0 either way.";

}  // namespace

int runAlign(int argc, char** argv) {
  std::string orthoPath, tilesDir;
  CommandLine cl("align",
                 "Measures how far an orthophoto lies from a reference map given as a block of web map "
                 "tiles, and prints the east and north shift that moves it onto the reference (pass them "
                 "to shift). Changes no file. The search reaches 25 m each way.");
  cl.arg("ortho.tif", orthoPath, "orthophoto with overviews, as ortho writes it (tiled RGBA 8-bit)")
      .arg("tiles_dir", tilesDir, "folder holding tiles.txt and the tile JPEGs (below)")
      .section("files", kFiles)
      .section("prints", kPrints)
      .section("example", "skylay align site/map_ortho.tif tiles\n"
                          "skylay shift site/map_ortho.tif <east> <north>   (the SHIFT line's first two numbers, when ok is 1)");
  if (const auto status = cl.parse(argc, argv)) return *status;

  TileBlock block = readTileList(tilesDir);

  GeoTiffFile file(orthoPath);
  const std::optional<GeoTiffGeoref> georef = tryReadGeoTiffGeoref(file.get());
  if (!georef) throw std::runtime_error("no georeferencing");
  if (!(georef->pixelSizeX > 0) || !std::isfinite(georef->pixelSizeX) || georef->width <= 0)
    throw std::runtime_error("bad pixel size in " + orthoPath);
  const Level level = chooseLevel(file.get(), *georef, block.zoom);
  // Grey values, validity and gradients of both images: a header claiming more than the
  // process could ever hold fails now, not in the middle of the work.
  constexpr double kBytesPerLevelPixel = 24;
  if (double(level.width) * double(level.height) * kBytesPerLevelPixel > double(totalMemory()))
    throw std::runtime_error("image too large: " + orthoPath);
  const Img ortho = readLevel(file.get(), level, orthoPath);
  file.close();

  const int loaded = loadTiles(block, tilesDir);

  const double ps = level.pixelSize;
  const double wantedRadius = std::ceil(kSearchMetres / ps);
  // Shifts beyond the image overlap nothing; a bound keeps a tiny pixel size from
  // asking for an absurd score grid without changing any result.
  const int radius =
      static_cast<int>(std::min(wantedRadius, static_cast<double>(std::max(level.width, level.height))));
  // Without a single reference tile no shift can overlap: the result is known without
  // rendering or searching anything.
  Img a, b;
  if (loaded > 0) {
    a = gradient(ortho);
    b = gradient(renderReference(block, *georef, level));
  }
  auto match = [&](int x0, int y0, int x1, int y1) {
    return loaded > 0 ? bestShift(a, b, x0, y0, x1, y1, radius) : ShiftMatch{};
  };
  const ShiftMatch whole = match(0, 0, level.width, level.height);

  const int hw = level.width / 2;
  const int hh = level.height / 2;
  const int windows[4][4] = {{0, 0, hw, hh}, {hw, 0, 2 * hw, hh}, {0, hh, hw, 2 * hh},
                             {hw, hh, 2 * hw, 2 * hh}};
  int strong = 0;
  double spread = 0;
  for (int k = 0; k < 4; ++k) {
    const int* w = windows[k];
    const ShiftMatch q = match(w[0], w[1], w[2], w[3]);
    std::cout << "quarter " << k << ": " << ps * q.dx << ", " << -(q.dy * ps) << " m, ncc "
              << q.ncc << "\n";
    if (q.ncc >= kStrongNcc) {
      ++strong;
      spread = std::max(spread, ps * std::hypot(q.dx - whole.dx, q.dy - whole.dy));
    }
  }
  const bool ok = whole.ncc > kStrongNcc && strong >= 2 && spread < kAgreementMetres &&
                  std::hypot(whole.dx, whole.dy) < wantedRadius - 1;
  std::cout << "pixel " << ps << " m, search +-" << ps * wantedRadius << " m, " << strong
            << " strong quarters\n";
  std::cout << "SHIFT " << ps * whole.dx << " " << -(whole.dy * ps) << " " << whole.ncc << " "
            << spread << " " << (ok ? 1 : 0) << "\n"
            << std::flush;
  return 0;
}

}  // namespace skylay
