#include "satellite/raster_io.h"

#include <tiffio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "core/memory.h"
#include "geo/geotiff_georef.h"
#include "geo/geotiff_writer.h"
#include "geo/overviews.h"
#include "geo/ring.h"

namespace skylay {

const char kSatelliteRingFile[] =
    "ring.txt          \"X Y\" pairs in the raster's own coordinates (the units of its EPSG system,\n"
    "                  not longitude and latitude), separated by any white space (blanks, tabs,\n"
    "                  line breaks); one ring without holes, closed by itself. A file that cannot\n"
    "                  be read, has fewer than 3 points or misses the image fails the run.";

namespace {

// Decoded bytes a file may claim per stored byte before its header is taken for a lie.
// Real imagery stays far below; Deflate itself cannot exceed about 1032.
constexpr uint64_t kMaxExpansion = 1000;
// Below this nothing is refused for its ratio: such a buffer harms no one.
constexpr uint64_t kAlwaysAllowedBytes = uint64_t{64} << 20;

// Refuses, before anything is allocated, a raster whose decoded size does not fit the
// process or is absurd for the bytes that the file holds.
void checkDecodedSize(TIFF* tif, const std::string& path, uint32_t width, uint32_t height,
                      uint64_t rowBytes) {
  const auto tooLarge = [&] { return std::runtime_error("image too large: " + path); };
  constexpr uint32_t kMaxSide = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
  if (width > kMaxSide || height > kMaxSide) throw tooLarge();
  uint64_t total = 0;
  if (__builtin_mul_overflow(rowBytes, uint64_t{height}, &total) ||
      total > std::numeric_limits<size_t>::max() || total > totalMemory())
    throw tooLarge();
  if (total <= kAlwaysAllowedBytes) return;
  // The strips can hold no more than the file: a byte count beyond it is a lie too.
  std::error_code error;
  const uint64_t fileBytes = std::filesystem::file_size(path, error);
  if (error) throw tooLarge();
  const uint64_t limit = total / kMaxExpansion;
  uint64_t stored = 0;
  const uint32_t strips = TIFFNumberOfStrips(tif);
  for (uint32_t s = 0; s < strips && stored <= limit && stored < fileBytes; ++s)
    stored += std::min(TIFFGetStrileByteCount(tif, s), fileBytes);
  if (std::min(stored, fileBytes) < limit) throw tooLarge();
}

}  // namespace

Raster readRaster(const std::string& path) {
  GeoTiffFile file(path);
  TIFF* tif = file.get();

  Raster r;
  uint32_t width = 0, height = 0;
  uint16_t spp = 0, bps = 0, planar = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);

  // Cannot overflow: 32-bit width, 16-bit samples, 13-bit byte depth.
  const uint64_t rowBytes = uint64_t{width} * spp * (bps / 8u);
  // The rows are read straight into the buffer: any layout whose decoded scan line is not
  // exactly our row (planes, odd bit depths, subsampled chroma) would overrun it.
  if (planar != PLANARCONFIG_CONTIG || TIFFIsTiled(tif) || bps == 0 || bps % 8 != 0 ||
      TIFFScanlineSize64(tif) != rowBytes)
    throw std::runtime_error("unsupported TIFF layout");
  checkDecodedSize(tif, path, width, height, rowBytes);

  r.width = static_cast<int32_t>(width);
  r.height = static_cast<int32_t>(height);
  r.samplesPerPixel = spp;
  r.bitsPerSample = bps;
  r.data.assign(static_cast<size_t>(rowBytes * height), 0);
  for (uint32_t row = 0; row < height; ++row) {
    if (TIFFReadScanline(tif, r.data.data() + static_cast<size_t>(rowBytes) * row, row, 0) < 0)
      throw std::runtime_error("TIFF read failed");
  }

  const GeoTiffGeoref g = readGeoTiffGeoref(tif, path);
  r.pixelSizeX = g.pixelSizeX;
  r.pixelSizeY = g.pixelSizeY;
  r.originX = g.originX;
  r.originY = g.originY;
  // libgeotiff reports a missing or unknown geographic code as user-defined (32767), not 0.
  constexpr int32_t kUserDefined = 32767;
  const bool noCode = g.epsg <= 0 || g.epsg == kUserDefined;
  r.epsg = g.modelType == 2 && noCode ? 4326 : g.epsg;
  return r;
}

std::vector<uint8_t> ringMask(const std::string& path, int32_t width, int32_t height,
                              double originX, double originY, double pixelSizeX,
                              double pixelSizeY) {
  const size_t w = static_cast<size_t>(std::max(width, 0));
  const size_t h = static_cast<size_t>(std::max(height, 0));
  std::vector<uint8_t> mask(w * h, 1);
  if (path.empty()) return mask;
  // A ring that was asked for but cannot be used must not pass for "no clipping".
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec) || !std::ifstream(path))
    throw std::runtime_error("cannot open " + path);
  std::vector<RingVertex> ring = readRing(path);
  if (ring.size() < 3) throw std::runtime_error("the polygon needs at least 3 points");
  for (RingVertex& v : ring) {
    v.x = (v.x - originX) / pixelSizeX;
    v.y = (originY - v.y) / pixelSizeY;
  }
  std::fill(mask.begin(), mask.end(), 0);
  std::vector<double> crossings;
  bool inside = false;
  for (size_t row = 0; row < h; ++row) {
    ringCrossings(ring, static_cast<double>(row) + 0.5, crossings);
    uint8_t* line = mask.data() + row * w;
    for (size_t i = 0; i + 1 < crossings.size(); i += 2) {
      const auto [first, end] = centreSpan(crossings[i], crossings[i + 1], 0, static_cast<int64_t>(w));
      if (first < end) {
        std::fill(line + first, line + end, 1);
        inside = true;
      }
    }
  }
  if (!inside) throw std::runtime_error("the polygon doesn't overlap the image");
  return mask;
}

void writeRgba(const std::string& path, int32_t width, int32_t height,
               std::span<const uint8_t> rgba, int32_t epsg, double originX, double originY,
               double pixelSizeX, double pixelSizeY) {
  constexpr int32_t kTile = 512;
  if (width < 0 || height < 0 ||
      rgba.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4)
    throw std::invalid_argument("RGBA image size does not match its dimensions");
  GeoTiffWriter writer(path, width, height, GeoTiffWriter::Rgba8, kTile, Georef{epsg, 0, 0},
                       originX, originY, pixelSizeX, -9999, pixelSizeY);
  OverviewAccumulator overview(width, height, kTile);
  std::vector<uint8_t> tile(static_cast<size_t>(kTile) * kTile * 4);
  const size_t stride = static_cast<size_t>(width) * 4;
  for (int32_t ty = 0; ty * kTile < height; ++ty) {
    const int32_t y0 = ty * kTile;
    const int32_t rows = std::min(kTile, height - y0);
    for (int32_t tx = 0; tx * kTile < width; ++tx) {
      const int32_t x0 = tx * kTile;
      const int32_t cols = std::min(kTile, width - x0);
      std::fill(tile.begin(), tile.end(), 0);
      for (int32_t i = 0; i < rows; ++i) {
        const uint8_t* src = rgba.data() + static_cast<size_t>(y0 + i) * stride + size_t(x0) * 4;
        std::copy(src, src + size_t(cols) * 4, tile.data() + size_t(i) * kTile * 4);
        for (int32_t j = 0; j < cols; ++j, src += 4)
          if (src[3] != 0) overview.add(x0 + j, y0 + i, src[0], src[1], src[2]);
      }
      writer.writeTile(tx, ty, tile.data());
    }
  }
  writer.writeOverviews(overview);
  writer.close();
}

}  // namespace skylay
