#pragma once
#include <cstdint>
#include <string>

struct tiff;

namespace skylay {

// The GeoTIFF and GDAL tags the program reads and writes, by name.
namespace tiff_tags {
inline constexpr uint32_t kModelPixelScale = 33550;
inline constexpr uint32_t kModelTiepoint = 33922;
inline constexpr uint32_t kGeoKeyDirectory = 34735;
inline constexpr uint32_t kGeoDoubleParams = 34736;
inline constexpr uint32_t kGeoAsciiParams = 34737;
inline constexpr uint32_t kGdalNoData = 42113;
}  // namespace tiff_tags

// The program's one owner of an open TIFF: opened through libgeotiff (XTIFFOpen, so the
// GeoTIFF tags are known) unless asked for a plain libtiff open, and closed on destruction
// with the matching close.
class GeoTiffFile {
 public:
  enum Opener { GeoTiff, PlainTiff };

  GeoTiffFile() = default;
  // Throws "cannot open " + path.
  explicit GeoTiffFile(const std::string& path, const char* mode = "r", Opener opener = GeoTiff);
  // Empty (get() is null) when the file cannot be opened.
  static GeoTiffFile tryOpen(const std::string& path, const char* mode = "r", Opener opener = GeoTiff);
  ~GeoTiffFile();
  GeoTiffFile(const GeoTiffFile&) = delete;
  GeoTiffFile& operator=(const GeoTiffFile&) = delete;
  GeoTiffFile(GeoTiffFile&& other) noexcept;
  GeoTiffFile& operator=(GeoTiffFile&& other) noexcept;

  tiff* get() const { return tif_; }
  const std::string& path() const { return path_; }
  void close();

 private:
  tiff* tif_ = nullptr;
  Opener opener_ = GeoTiff;
  std::string path_;
};

}  // namespace skylay
