#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "geo/cog_layout.h"
#include "geo/georef.h"
#include "geo/tiff_directory.h"
#include "geo/tile_codec.h"

namespace skylay {

struct OverviewAccumulator;

// The one GeoTIFF writer: a tiled, Deflate-compressed Cloud Optimized GeoTIFF with GeoKeys,
// filled one tile at a time from any number of threads, optionally with RGBA overviews.
// Classic TIFF unless the raw size may pass 4 GiB. Tiles are stored framed in the order
// they come, behind room left for the directory; close() turns that into the COG layout.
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
  // Completes a file that was not closed as a plain tiled TIFF (a failure unwinding).
  ~GeoTiffWriter();
  GeoTiffWriter(const GeoTiffWriter&) = delete;
  GeoTiffWriter& operator=(const GeoTiffWriter&) = delete;

  // Writes tile column tx, row ty from one whole tile (tileSize^2 pixels, rows top to
  // bottom, samples interleaved). Thread-safe: the tile is compressed and written on the
  // calling thread; only the choice of its place in the file is serialised. Throws "TIFF
  // tile write failed".
  void writeTile(int32_t tx, int32_t ty, const void* data);
  // Appends one reduced-resolution RGBA directory from packed RGBA (Rgba8 files only).
  void writeOverview(int32_t width, int32_t height, const uint8_t* rgba);
  // Appends the accumulator's image and its halvings down to 256 pixels (defined with
  // the overviews).
  void writeOverviews(const OverviewAccumulator& accumulator);
  // Completes the file as a COG; later calls do nothing. Tiles that came in row-major order
  // without overviews are in place already and only the directory is written; otherwise the
  // file is laid out anew as path + ".layout" and renamed over path. Throws "TIFF directory
  // write failed", "tile copy failed" or "cannot replace " + path.
  void close();
  // Completes the file as a plain tiled TIFF with the tiles where they are, for buildPyramid,
  // which lays out the final file anyway. Throws "TIFF directory write failed".
  void closeForPyramid();

  int32_t tileSize() const { return tileSize_; }
  int64_t tileBytes() const { return tileBytes_; }
  bool bigTiff() const { return bigTiff_; }

 private:
  struct Level {
    TiffDirectory tags;
    std::vector<StoredTile> tiles;
    uint64_t rawBytes = 0;
  };
  // Writes header, ghost area and directories of the staged file; cogLayout when the tiles
  // already stand in the COG order.
  bool writeStagedDirectories(bool cogLayout);
  void release();

  std::string path_;
  int fd_ = -1;
  Kind kind_ = Rgba8;
  double pixelSizeY_ = 0;
  int32_t tileSize_ = 0;
  int deflateLevel_ = kDefaultDeflateLevel;
  int64_t tileBytes_ = 0;
  int32_t tilesAcross_ = 0;
  int32_t tilesDown_ = 0;
  bool bigTiff_ = false;
  uint64_t end_ = 0;        // where the next tile goes
  int64_t lastTile_ = -1;   // the last full-resolution tile placed
  bool rowMajor_ = true;    // every tile placed after the ones before it in row-major order
  std::vector<Level> levels_;
  std::mutex writeMutex_;
};

// Makes libtiff know GDAL's nodata tag (42113) in every file opened from now on. The
// writer calls it; readers that want the tag may call it too (main thread only).
void installGdalTagExtender();

// The RGBA tile field set that the writer uses for Rgba8 (and for every overview
// directory), so compressed tiles can move between such files unchanged.
TiffDirectory rgbaTileFields(uint32_t width, uint32_t height, uint32_t tileSize, bool reduced);

}  // namespace skylay
