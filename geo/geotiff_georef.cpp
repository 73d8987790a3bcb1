#include "geo/geotiff_georef.h"

#include <geotiff/geo_normalize.h>
#include <geotiff/geotiffio.h>
#include <geotiff/xtiffio.h>
#include <tiffio.h>

#include <stdexcept>

#include "geo/wgs84_transform.h"

namespace skylay {

namespace {

// libgeotiff reports damaged GeoKeys on stderr by default; what the keys leave in the
// definition decides instead, and the user sees one message.
void quietGeoKeys(GTIF*, int, const char*, ...) {}

}  // namespace

std::optional<GeoTiffGeoref> tryReadGeoTiffGeoref(TIFF* tif) {
  GeoTiffGeoref g;
  uint32_t width = 0, height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  g.width = static_cast<int32_t>(width);
  g.height = static_cast<int32_t>(height);

  uint16_t scaleCount = 0, tieCount = 0;
  double* scale = nullptr;
  double* tie = nullptr;
  if (!TIFFGetField(tif, tiff_tags::kModelPixelScale, &scaleCount, &scale) || !scale || scaleCount < 2)
    return std::nullopt;
  if (!TIFFGetField(tif, tiff_tags::kModelTiepoint, &tieCount, &tie) || !tie || tieCount < 6)
    return std::nullopt;
  g.pixelSizeX = scale[0];
  g.pixelSizeY = scale[1];
  g.originX = tie[3] - tie[0] * g.pixelSizeX;
  g.originY = tie[4] + tie[1] * g.pixelSizeY;

  GTIFDefn defn{};
  if (GTIF* gtif = GTIFNewEx(tif, quietGeoKeys, nullptr)) {
    // The definition looks codes up in proj.db; without one PROJ would log to stderr.
    if (void* context = GTIFGetPROJContext(gtif, 1, nullptr))
      silenceProjLog(static_cast<pj_ctx*>(context));
    GTIFGetDefn(gtif, &defn);
    GTIFFree(gtif);
  }
  g.modelType = defn.Model;
  g.epsg = defn.Model == ModelTypeGeographic ? defn.GCS : defn.PCS;
  return g;
}

GeoTiffGeoref readGeoTiffGeoref(TIFF* tif, const std::string& path) {
  std::optional<GeoTiffGeoref> g = tryReadGeoTiffGeoref(tif);
  if (!g) throw std::runtime_error("no georeferencing in " + path);
  return *g;
}

GeoTiffGeoref readGeoTiffGeoref(const std::string& path) {
  GeoTiffFile file(path);
  return readGeoTiffGeoref(file.get(), path);
}

}  // namespace skylay
