#include "satellite/raster_io.h"

#include <geotiff/geo_normalize.h>
#include <geotiff/geotiff.h>
#include <geotiff/geovalues.h>
#include <geotiff/xtiffio.h>
#include <tiffio.h>

#include <algorithm>
#include <stdexcept>

#include "geo/ring.h"

namespace skylay {

namespace {

constexpr ttag_t kModelPixelScaleTag = 33550;
constexpr ttag_t kModelTiepointTag = 33922;

struct TiffFile {
  TIFF* tif;
  ~TiffFile() {
    if (tif) XTIFFClose(tif);
  }
};

}  // namespace

Raster readRaster(const std::string& path) {
  TiffFile file{XTIFFOpen(path.c_str(), "r")};
  if (!file.tif) throw std::runtime_error("cannot open " + path);
  TIFF* tif = file.tif;

  Raster r;
  uint32_t width = 0, height = 0;
  uint16_t spp = 0, bps = 0, planar = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  r.width = static_cast<int32_t>(width);
  r.height = static_cast<int32_t>(height);
  r.samplesPerPixel = spp;
  r.bitsPerSample = bps;

  const int64_t rowBytes = int64_t{width} * spp * (bps / 8);
  // The rows are read straight into the buffer: any layout whose decoded scan line is not
  // exactly our row (planes, odd bit depths, subsampled chroma) would overrun it.
  if (planar != PLANARCONFIG_CONTIG || TIFFIsTiled(tif) || bps == 0 || bps % 8 != 0 ||
      static_cast<int64_t>(TIFFScanlineSize64(tif)) != rowBytes)
    throw std::runtime_error("unsupported TIFF layout");

  r.data.assign(static_cast<size_t>(rowBytes) * height, 0);
  for (uint32_t row = 0; row < height; ++row) {
    if (TIFFReadScanline(tif, r.data.data() + static_cast<size_t>(rowBytes) * row, row, 0) < 0)
      throw std::runtime_error("TIFF read failed");
  }

  uint16_t scaleCount = 0, tieCount = 0;
  double* scale = nullptr;
  double* tie = nullptr;
  if (!TIFFGetField(tif, kModelPixelScaleTag, &scaleCount, &scale) || !scale || scaleCount < 2 ||
      !TIFFGetField(tif, kModelTiepointTag, &tieCount, &tie) || !tie || tieCount < 6)
    throw std::runtime_error("no georeferencing in " + path);
  r.pixelSizeX = scale[0];
  r.pixelSizeY = scale[1];
  r.originX = tie[3] - tie[0] * r.pixelSizeX;
  r.originY = tie[4] + tie[1] * r.pixelSizeY;

  GTIFDefn defn{};
  if (GTIF* gtif = GTIFNew(tif)) {
    GTIFGetDefn(gtif, &defn);
    GTIFFree(gtif);
  }
  if (defn.Model == ModelTypeGeographic)
    r.epsg = defn.GCS > 0 ? defn.GCS : 4326;
  else
    r.epsg = defn.PCS;
  return r;
}

std::vector<uint8_t> ringMask(const std::string& path, int32_t width, int32_t height,
                              double originX, double originY, double pixelSizeX,
                              double pixelSizeY) {
  const size_t w = static_cast<size_t>(std::max(width, 0));
  const size_t h = static_cast<size_t>(std::max(height, 0));
  std::vector<uint8_t> mask(w * h, 1);
  if (path.empty()) return mask;
  std::vector<RingVertex> ring = readRing(path);
  if (ring.size() < 3) return mask;
  for (RingVertex& v : ring) {
    v.x = (v.x - originX) / pixelSizeX;
    v.y = (originY - v.y) / pixelSizeY;
  }
  std::fill(mask.begin(), mask.end(), 0);
  std::vector<double> crossings;
  for (size_t row = 0; row < h; ++row) {
    ringCrossings(ring, static_cast<double>(row) + 0.5, crossings);
    uint8_t* line = mask.data() + row * w;
    for (size_t i = 0; i + 1 < crossings.size(); i += 2) {
      const auto [first, end] = centreSpan(crossings[i], crossings[i + 1], 0, static_cast<int64_t>(w));
      if (first < end) std::fill(line + first, line + end, 1);
    }
  }
  return mask;
}

void writeRgba(const std::string&, int32_t, int32_t, std::span<const uint8_t>, int32_t, double,
               double, double, double) {
  throw std::runtime_error("not implemented yet");
}

}  // namespace skylay
