#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "geo/tiff_file.h"

namespace skylay {

// What every reader takes from a GeoTIFF to place its pixels on the ground. Pixel (c, r)
// covers x from originX + c * pixelSizeX to originX + (c + 1) * pixelSizeX and y from
// originY - (r + 1) * pixelSizeY to originY - r * pixelSizeY; its centre is at column
// c + 0.5, row r + 0.5.
struct GeoTiffGeoref {
  int32_t width = 0;
  int32_t height = 0;
  double pixelSizeX = 0;
  double pixelSizeY = 0;
  double originX = 0;  // outer upper-left corner of pixel (0, 0)
  double originY = 0;
  int32_t epsg = 0;       // geographic code for a geographic model, else the projected one
  int32_t modelType = 0;  // GTModelTypeGeoKey as normalised by libgeotiff (2: geographic)

  // Fractional pixel position of a model point in the file's own system.
  double column(double x) const { return (x - originX) / pixelSizeX; }
  double row(double y) const { return (originY - y) / pixelSizeY; }
  // "EPSG:" + epsg, the identifier PROJ takes.
  std::string crs() const { return "EPSG:" + std::to_string(epsg); }
};

// Reads the georeferencing of the current directory of an open GeoTIFF; empty when the
// pixel scale or the tiepoint is missing.
std::optional<GeoTiffGeoref> tryReadGeoTiffGeoref(tiff* tif);
// The same, failing with "no georeferencing in " + path.
GeoTiffGeoref readGeoTiffGeoref(tiff* tif, const std::string& path);
// Opens path, reads its first directory's georeferencing and closes it again.
GeoTiffGeoref readGeoTiffGeoref(const std::string& path);

}  // namespace skylay
