#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include "geo/georef.h"
#include "geo/tile_codec.h"

struct tiff;

namespace skylay {

struct OverviewAccumulator;

// The one GeoTIFF writer: a tiled, Deflate-compressed BigTIFF with GeoKeys, filled one
// tile at a time from any number of threads, optionally followed by RGBA overviews.
class GeoTiffWriter {
 public:
  enum Kind { Rgba8 = 0, Float32 = 1, Float32x4 = 2 };

  // left/top: outer upper-left corner relative to the georef's origin (the file stores
  // left + ox, top + oy). pixelSizeY <= 0 means "same as pixelSize". nodata is written
  // (GDAL tag) for the float kinds only. deflateLevel: 1 (fastest) to 12 (smallest).
  // Throws "cannot create " + path.
  GeoTiffWriter(const std::string& path, int32_t width, int32_t height, Kind kind,
                int32_t tileSize, const Georef& georef, double left, double top,
                double pixelSize, double nodata = -9999, double pixelSizeY = 0,
                int deflateLevel = kDefaultDeflateLevel);
  ~GeoTiffWriter();
  GeoTiffWriter(const GeoTiffWriter&) = delete;
  GeoTiffWriter& operator=(const GeoTiffWriter&) = delete;

  // Writes tile column tx, row ty from one whole tile (tileSize^2 pixels, rows top to
  // bottom, samples interleaved). Thread-safe: the tile is compressed on the calling
  // thread and only its write is serialised. Throws "TIFF tile write failed".
  void writeTile(int32_t tx, int32_t ty, const void* data);
  // Appends one reduced-resolution RGBA directory from packed RGBA (Rgba8 files only).
  void writeOverview(int32_t width, int32_t height, const uint8_t* rgba);
  // Appends the accumulator's image and its halvings down to 256 pixels (defined with
  // the overviews).
  void writeOverviews(const OverviewAccumulator& accumulator);
  // Completes the file; later calls do nothing. Throws "TIFF directory write failed" when
  // the file cannot be completed.
  void close();

  int32_t tileSize() const { return tileSize_; }
  int64_t tileBytes() const { return tileBytes_; }

 private:
  tiff* tif_ = nullptr;
  Kind kind_ = Rgba8;
  double pixelSizeY_ = 0;
  int32_t tileSize_ = 0;
  int deflateLevel_ = kDefaultDeflateLevel;
  int64_t tileBytes_ = 0;
  std::mutex writeMutex_;
};

// Makes libtiff know GDAL's nodata tag (42113) in every file opened from now on. The
// writer calls it; readers that want the tag may call it too (main thread only).
void installGdalTagExtender();

// Sets the RGBA tile field set that the writer uses for Rgba8 (and for every overview
// directory), so compressed tiles can move between such files unchanged.
void setRgbaTileFields(tiff* tif, uint32_t width, uint32_t height, uint32_t tileSize,
                       bool reduced, int deflateLevel = kDefaultDeflateLevel);

}  // namespace skylay
