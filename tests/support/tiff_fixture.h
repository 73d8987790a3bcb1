#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace skylay::test {

// A small GeoTIFF for tests, written directly with libtiff and libgeotiff (not with the
// program's writer) so that readers are checked against an independent file.
struct TestTiff {
  int32_t width = 64;
  int32_t height = 48;
  int32_t samples = 4;         // samples per pixel (1, 3, 4, ...)
  int32_t bits = 8;            // 8, 16 or 32 bits per sample
  bool isFloat = false;        // sample format IEEE float (with bits 32)
  int32_t tileSize = 0;        // 0: stripped; otherwise square tiles of this size
  int32_t rowsPerStrip = 8;    // for stripped files
  uint16_t compression = 8;    // 1 none, 8 Deflate, ...
  bool alpha = true;           // a 4th (2nd) sample is unassociated alpha, else unspecified
  // Georeferencing; each part can be left out.
  bool withScale = true;
  bool withTiepoint = true;
  bool withGeoKeys = true;
  double pixelSizeX = 1;
  double pixelSizeY = 1;
  double tieI = 0, tieJ = 0;   // raster position of the tiepoint
  double tieX = 500000, tieY = 5000000;
  int32_t epsg = 32633;        // 4326 writes a geographic model
  bool pixelIsPoint = false;
  std::string nodata;          // GDAL nodata text; empty: none
};

// Writes `t` to path with `pixels` as the whole image: width x height pixels, samples
// interleaved, each sample bits / 8 bytes in native byte order. Throws on failure.
void writeTestTiff(const std::string& path, const TestTiff& t, const std::vector<uint8_t>& pixels);

// A classic little-endian TIFF of one PackBits strip of `stripBytes` bytes, from its tags
// alone (SHORT or LONG values; StripOffsets and StripByteCounts are added), so that headers
// no TIFF writer would produce can be tried.
std::string handMadeTiff(std::vector<std::pair<uint16_t, uint32_t>> tags, size_t stripBytes);

// Deterministic patterns of width x height pixels.
std::vector<uint8_t> patternRgba(int32_t width, int32_t height, bool opaque = true);
std::vector<uint8_t> patternRgb(int32_t width, int32_t height);
std::vector<uint8_t> patternFloat(int32_t width, int32_t height, int32_t samples = 1);

// Overwrites the stored bytes of the given tiles of a tiled TIFF with 0xff, so that they
// can no longer be decoded. Throws on failure.
void damageTiles(const std::string& path, const std::vector<uint32_t>& tiles);

// Writes a JPEG with TurboJPEG directly (4:4:4 or 4:2:0 as asked). Throws on failure.
void writeTestJpeg(const std::string& path, int32_t width, int32_t height,
                   const std::vector<uint8_t>& rgb, int32_t quality = 95, bool subsample = false);

// Decodes a JPEG with TurboJPEG directly into packed RGB; sets width and height.
std::vector<uint8_t> readTestJpeg(const std::string& path, int32_t& width, int32_t& height);

// The JPEG bytes with their frame header (SOF0) claiming width x height pixels. Throws
// when there is no SOF0 marker.
std::string withJpegSize(std::string jpeg, uint16_t width, uint16_t height);

// Reads the whole first directory of a tiled or stripped TIFF as interleaved samples.
std::vector<uint8_t> readTestTiff(const std::string& path, int32_t& width, int32_t& height,
                                  int32_t& samples, int32_t& bits);

// One line per directory: its size, samples and a digest of its decoded pixels (libtiff).
std::vector<std::string> levelDigests(const std::string& path);

// Whether GDAL's COG validator can run here (Debian's python3-gdal).
bool haveCogValidator();
// What GDAL's COG validator (full check) finds wrong with the file; empty when it passes.
std::string cogProblems(const std::string& path);
// The same for several files at once, one line per file with errors.
std::string cogProblems(const std::vector<std::string>& paths);
// GDAL's checksum lines of every band and overview ("Checksum=...", "Overviews checksum: ...").
std::vector<std::string> gdalChecksums(const std::string& path);

}  // namespace skylay::test

#define SKIP_WITHOUT_COG_VALIDATOR()                                                  \
  do {                                                                                \
    if (!skylay::test::haveCogValidator()) GTEST_SKIP() << "no GDAL COG validator"; \
  } while (0)
