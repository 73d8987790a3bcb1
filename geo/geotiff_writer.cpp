#include "geo/geotiff_writer.h"

#include <geotiff/geo_normalize.h>
#include <geotiff/geotiff.h>
#include <geotiff/geotiffio.h>
#include <geotiff/xtiffio.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "geo/tiff_file.h"
#include "geo/tile_codec.h"

namespace skylay {

namespace {

TIFFExtendProc previousExtender = nullptr;
std::once_flag extenderOnce;

void gdalTagExtender(TIFF* tif) {
  static const TIFFFieldInfo fields[] = {
      {tiff_tags::kGdalNoData, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_ASCII, FIELD_CUSTOM, 1, 0,
       const_cast<char*>("GDALNoDataValue")},
  };
  TIFFMergeFieldInfo(tif, fields, sizeof(fields) / sizeof(fields[0]));
  if (previousExtender) previousExtender(tif);
}

void setCommonFields(TIFF* tif, uint32_t width, uint32_t height, uint32_t tileSize,
                     int deflateLevel) {
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_TILEWIDTH, tileSize);
  TIFFSetField(tif, TIFFTAG_TILELENGTH, tileSize);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  // Only what libtiff itself compresses (overview directories) uses this.
  TIFFSetField(tif, TIFFTAG_ZIPQUALITY, deflateLevel);
}

void setRgbaSampleFields(TIFF* tif) {
  const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
}

}  // namespace

void installGdalTagExtender() {
  std::call_once(extenderOnce, [] { previousExtender = TIFFSetTagExtender(gdalTagExtender); });
}

void setRgbaTileFields(TIFF* tif, uint32_t width, uint32_t height, uint32_t tileSize,
                       bool reduced, int deflateLevel) {
  if (reduced) TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
  setCommonFields(tif, width, height, tileSize, deflateLevel);
  setRgbaSampleFields(tif);
}

GeoTiffWriter::GeoTiffWriter(const std::string& path, int32_t width, int32_t height, Kind kind,
                             int32_t tileSize, const Georef& georef, double left, double top,
                             double pixelSize, double nodata, double pixelSizeY, int deflateLevel)
    : kind_(kind == Rgba8 || kind == Float32x4 ? kind : Float32),
      pixelSizeY_(pixelSizeY),
      tileSize_(tileSize),
      deflateLevel_(deflateLevel) {
  installGdalTagExtender();
  if (deflateLevel < kMinDeflateLevel || deflateLevel > kMaxDeflateLevel)
    throw std::invalid_argument("Deflate level must be 1 to 12");
  if (width <= 0 || height <= 0 || tileSize <= 0)
    throw std::runtime_error("cannot create " + path);
  tif_ = XTIFFOpen(path.c_str(), "w8");
  if (!tif_) throw std::runtime_error("cannot create " + path);

  setCommonFields(tif_, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                  static_cast<uint32_t>(tileSize), deflateLevel);
  int64_t bytesPerPixel = 4;
  if (kind_ == Rgba8) {
    setRgbaSampleFields(tif_);
  } else {
    const bool four = kind_ == Float32x4;
    TIFFSetField(tif_, TIFFTAG_SAMPLESPERPIXEL, four ? 4 : 1);
    TIFFSetField(tif_, TIFFTAG_BITSPERSAMPLE, 32);
    TIFFSetField(tif_, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    if (four) {
      const uint16_t extra[] = {EXTRASAMPLE_UNSPECIFIED, EXTRASAMPLE_UNSPECIFIED,
                                EXTRASAMPLE_UNSPECIFIED};
      TIFFSetField(tif_, TIFFTAG_EXTRASAMPLES, 3, extra);
      bytesPerPixel = 16;
    }
    TIFFSetField(tif_, TIFFTAG_PREDICTOR, PREDICTOR_FLOATINGPOINT);
    char text[64];
    std::snprintf(text, sizeof text, "%f", nodata);
    TIFFSetField(tif_, tiff_tags::kGdalNoData, text);
  }
  tileBytes_ = static_cast<int64_t>(tileSize) * tileSize * bytesPerPixel;

  const double scale[3] = {pixelSize, pixelSizeY > 0 ? pixelSizeY : pixelSize, 0};
  const double tiepoint[6] = {0, 0, 0, left + georef.ox, top + georef.oy, 0};
  TIFFSetField(tif_, tiff_tags::kModelPixelScale, 3, scale);
  TIFFSetField(tif_, tiff_tags::kModelTiepoint, 6, tiepoint);

  GTIF* gtif = GTIFNew(tif_);
  if (gtif) {
    const bool geographic = georef.epsg == 4326;
    GTIFKeySet(gtif, GTModelTypeGeoKey, TYPE_SHORT, 1,
               geographic ? ModelTypeGeographic : ModelTypeProjected);
    GTIFKeySet(gtif, GTRasterTypeGeoKey, TYPE_SHORT, 1, RasterPixelIsArea);
    if (geographic)
      GTIFKeySet(gtif, GeographicTypeGeoKey, TYPE_SHORT, 1, 4326);
    else
      GTIFKeySet(gtif, ProjectedCSTypeGeoKey, TYPE_SHORT, 1, georef.epsg);
    GTIFWriteKeys(gtif);
    GTIFFree(gtif);
  }
}

GeoTiffWriter::~GeoTiffWriter() {
  // A writer destroyed while a failure unwinds leaves a partial file; nothing to report.
  try {
    close();
  } catch (...) {
  }
}

void GeoTiffWriter::writeTile(int32_t tx, int32_t ty, const void* data) {
  // Compressing here, outside the lock, lets the workers deflate their tiles side by side.
  const int samples = kind_ == Float32 ? 1 : 4;
  const std::span<const uint8_t> encoded = threadTileEncoder(deflateLevel_).encode(
      data, static_cast<size_t>(tileBytes_), static_cast<size_t>(tileBytes_ / tileSize_), samples,
      kind_ == Rgba8 ? TilePredictor::Horizontal8 : TilePredictor::Float32);
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (!tif_ || tx < 0 || ty < 0) throw std::runtime_error("TIFF tile write failed");
  const uint32_t x = static_cast<uint32_t>(tx) * tileSize_;
  const uint32_t y = static_cast<uint32_t>(ty) * tileSize_;
  if (!TIFFCheckTile(tif_, x, y, 0, 0)) throw std::runtime_error("TIFF tile write failed");
  if (TIFFWriteRawTile(tif_, TIFFComputeTile(tif_, x, y, 0, 0),
                       const_cast<uint8_t*>(encoded.data()),
                       static_cast<tmsize_t>(encoded.size())) < 0)
    throw std::runtime_error("TIFF tile write failed");
}

void GeoTiffWriter::writeOverview(int32_t width, int32_t height, const uint8_t* rgba) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  // The write check sets up tile offsets for a directory that got no tiles.
  if (!tif_ || !TIFFWriteCheck(tif_, 1, "writeOverview") || !TIFFWriteDirectory(tif_))
    throw std::runtime_error("TIFF directory write failed");
  setRgbaTileFields(tif_, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                    static_cast<uint32_t>(tileSize_), true, deflateLevel_);
  const size_t rowBytes = static_cast<size_t>(tileSize_) * 4;
  std::vector<uint8_t> buffer(rowBytes * tileSize_);
  for (int32_t y = 0; y < height; y += tileSize_) {
    for (int32_t x = 0; x < width; x += tileSize_) {
      std::fill(buffer.begin(), buffer.end(), 0);
      const int32_t rows = std::min(tileSize_, height - y);
      const size_t bytes = static_cast<size_t>(std::min(tileSize_, width - x)) * 4;
      for (int32_t r = 0; r < rows; ++r)
        std::copy_n(rgba + ((static_cast<size_t>(y) + r) * width + x) * 4, bytes,
                    buffer.data() + r * rowBytes);
      const uint32_t tile = TIFFComputeTile(tif_, x, y, 0, 0);
      if (TIFFWriteEncodedTile(tif_, tile, buffer.data(), static_cast<tmsize_t>(buffer.size())) < 0)
        throw std::runtime_error("TIFF overview write failed");
    }
  }
}

void GeoTiffWriter::close() {
  if (!tif_) return;
  TIFF* tif = tif_;
  tif_ = nullptr;
  // Sets up the tile offsets even when no tile was written: the file stays readable.
  const bool ok = TIFFWriteCheck(tif, 1, "close") && TIFFFlush(tif);
  XTIFFClose(tif);
  // A directory that did not reach the disk would leave a file that only looks complete.
  if (!ok) throw std::runtime_error("TIFF directory write failed");
}

}  // namespace skylay
