/*
 * Opens, moves and closes a TIFF handle so that one object at a time holds it. The throwing
 * constructor delegates to tryOpen, and the opener is kept beside the handle because close has to
 * pick the library call that matches it.
 */
#include "geo/tiff_file.h"

#include <geotiff/xtiffio.h>
#include <tiffio.h>

#include <stdexcept>
#include <utility>

namespace skylay {

GeoTiffFile GeoTiffFile::tryOpen(const std::string& path, const char* mode, Opener opener) {
  GeoTiffFile f;
  f.path_ = path;
  f.opener_ = opener;
  f.tif_ = opener == GeoTiff ? XTIFFOpen(path.c_str(), mode) : TIFFOpen(path.c_str(), mode);
  return f;
}

GeoTiffFile::GeoTiffFile(const std::string& path, const char* mode, Opener opener)
    : GeoTiffFile(tryOpen(path, mode, opener)) {
  if (!tif_) throw std::runtime_error("cannot open " + path);
}

GeoTiffFile::~GeoTiffFile() { close(); }

GeoTiffFile::GeoTiffFile(GeoTiffFile&& other) noexcept
    : tif_(std::exchange(other.tif_, nullptr)), opener_(other.opener_), path_(std::move(other.path_)) {}

GeoTiffFile& GeoTiffFile::operator=(GeoTiffFile&& other) noexcept {
  if (this != &other) {
    close();
    tif_ = std::exchange(other.tif_, nullptr);
    opener_ = other.opener_;
    path_ = std::move(other.path_);
  }
  return *this;
}

void GeoTiffFile::close() {
  if (!tif_) return;
  // The member is cleared before the library call, so a second close, or the destructor after one,
  // finds null and returns.
  TIFF* tif = std::exchange(tif_, nullptr);
  if (opener_ == GeoTiff)
    XTIFFClose(tif);
  else
    TIFFClose(tif);
}

}  // namespace skylay
