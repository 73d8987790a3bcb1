#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace skylay {

// A whole stripped, pixel-interleaved GeoTIFF in memory with its georeferencing.
// Pixel (c, r) covers x in [originX + c * pixelSizeX, originX + (c + 1) * pixelSizeX) and
// y in (originY - (r + 1) * pixelSizeY, originY - r * pixelSizeY].
struct Raster {
  int32_t width = 0;
  int32_t height = 0;
  int32_t samplesPerPixel = 0;
  int32_t bitsPerSample = 0;
  // Rows top first, width * samplesPerPixel * (bitsPerSample / 8) bytes each, samples of a
  // pixel together, as libtiff decodes them (16-bit samples in machine byte order).
  std::vector<uint8_t> data;
  double pixelSizeX = 0;
  double pixelSizeY = 0;
  double originX = 0;
  double originY = 0;
  int32_t epsg = 0;
};

// Reads a stripped GeoTIFF whole. Throws "cannot open " + path, "unsupported TIFF layout"
// (tiled, planar, or samples not whole bytes), "image too large: " + path (more than the
// process could ever hold, or more than 1000 times the bytes the file stores, checked
// before anything is allocated), "TIFF read failed", "no georeferencing in " + path.
Raster readRaster(const std::string& path);

// The ring file as the satellite commands' help describes it (one "files" entry).
extern const char kSatelliteRingFile[];

// A width * height byte mask, row-major, top row first: 1 inside the ring of the file at
// `path` (vertices in the raster's own coordinates), 0 outside; even-odd rule at pixel centres.
// All 1 when the path is empty. Throws "cannot open " + path, "the polygon needs at least 3
// points", and "the polygon doesn't overlap the image" when no pixel centre lies inside.
std::vector<uint8_t> ringMask(const std::string& path, int32_t width, int32_t height,
                              double originX, double originY, double pixelSizeX,
                              double pixelSizeY);

// Writes a packed RGBA image (width * height * 4 bytes) as a tiled Rgba8 GeoTIFF (tile size
// 512) with overviews, on the grid given. Throws the GeoTIFF writer's failures.
void writeRgba(const std::string& path, int32_t width, int32_t height,
               std::span<const uint8_t> rgba, int32_t epsg, double originX, double originY,
               double pixelSizeX, double pixelSizeY);

}  // namespace skylay
