/*
 * Reduces decoded rasters to short strings that tests can compare. TIFF directories are unpacked
 * one at a time into a plain row-by-row buffer, JPEGs go through the program's decoder, and both
 * end in the same hash and text format. Read failures come back as an empty result, not as an
 * exception from libtiff or the decoder.
 */
#include "support/raster_digest.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>

#include "geo/jpeg_codec.h"

namespace skylay::test {

namespace {

uint64_t fnv1a(const uint8_t* p, size_t n, uint64_t h = 1469598103934665603ull) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// Size and bytes per pixel stand beside the hash because the hash sees only a run of bytes: a 2x3
// and a 3x2 image with equal bytes still differ in the text.
std::string digest(uint32_t w, uint32_t h, uint32_t pixelBytes, const std::vector<uint8_t>& px) {
  char text[96];
  std::snprintf(text, sizeof text, "%ux%ux%u:%016llx", w, h, pixelBytes,
                static_cast<unsigned long long>(fnv1a(px.data(), px.size())));
  return text;
}

}  // namespace

bool readTiffDirectory(TIFF* tif, uint32_t& w, uint32_t& h, uint16_t& spp, uint16_t& bps,
                       std::vector<uint8_t>& out) {
  w = h = 0;
  spp = 1;
  bps = 8;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  const uint32_t pixelBytes = spp * (bps / 8u);
  const size_t rowBytes = static_cast<size_t>(w) * pixelBytes;
  // Callers may pass the same vector for each directory; assign resizes it and clears what the
  // last one left.
  out.assign(rowBytes * h, 0);
  if (TIFFIsTiled(tif)) {
    uint32_t tw = 0, th = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize(tif)));
    for (uint32_t y = 0; y < h; y += th)
      for (uint32_t x = 0; x < w; x += tw) {
        if (TIFFReadTile(tif, tile.data(), x, y, 0, 0) < 0) return false;
        // Edge tiles are stored at full size, so only the part inside the image is copied: with w
        // = 300 and tw = 256, the tile at x = 256 gives 44 pixels per row, while source rows stay
        // tw pixels apart.
        const size_t bytes = static_cast<size_t>(std::min(tw, w - x)) * pixelBytes;
        for (uint32_t r = 0; r < th && y + r < h; ++r)
          std::copy_n(&tile[static_cast<size_t>(r) * tw * pixelBytes], bytes,
                      &out[(static_cast<size_t>(y) + r) * rowBytes + static_cast<size_t>(x) * pixelBytes]);
      }
  } else {
    for (uint32_t y = 0; y < h; ++y)
      if (TIFFReadScanline(tif, &out[static_cast<size_t>(y) * rowBytes], y, 0) < 0) return false;
  }
  return true;
}

std::vector<std::string> tiffDigests(const std::string& path) {
  std::vector<std::string> result;
  // This setting is process-wide and stays in force after the function returns.
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return result;
  std::vector<uint8_t> pixels;
  do {
    uint32_t w = 0, h = 0;
    uint16_t spp = 0, bps = 0;
    if (!readTiffDirectory(tif, w, h, spp, bps, pixels)) {
      // One unreadable directory discards the digests already gathered, so a caller never gets a
      // partial list; break still reaches TIFFClose.
      result.clear();
      break;
    }
    result.push_back(digest(w, h, spp * (bps / 8u), pixels));
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return result;
}

std::string jpegDigest(const std::string& path) {
  try {
    const RgbImage img = decodeJpeg(path, 1);
    return digest(static_cast<uint32_t>(img.width), static_cast<uint32_t>(img.height), 3, img.pixels);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace skylay::test
