/*
 * Cuts a square of ground out of a GeoTIFF and writes it as a JPEG. runCrop turns the centre and
 * side into two geographic corners, converts these to the file's projection and rounds them
 * outward to a pixel window. readWindow fills the part of a zeroed canvas that lies on the image,
 * tile by tile or strip by strip. The canvas is then box-averaged to the output size and encoded,
 * so areas off the image or undecodable come out black.
 */
#include "tools/crop_command.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/command_line.h"
#include "core/output_files.h"
#include "geo/geotiff_georef.h"
#include "geo/jpeg_codec.h"
#include "geo/wgs84_transform.h"

namespace skylay {

namespace {

constexpr double kMetresPerDegree = 111320;
constexpr double kPi = 3.141592653589793;

const char* kPrints =
    "<tif>: <width>x<height> EPSG:<code> pixel <pixel size>\n"
    "pixels <x0>,<y0> <w>x<h>    the pixel window cut (it may reach past the image)";

// The range test comes before the cast because converting NaN or an out-of-range double to int32_t
// is undefined. Callers pass values already floored or ceiled, so the cast drops no fraction.
int32_t toPixel(double value) {
  if (!std::isfinite(value) || value < std::numeric_limits<int32_t>::min() ||
      value > std::numeric_limits<int32_t>::max())
    throw std::runtime_error("crop window out of range");
  return static_cast<int32_t>(value);
}

// Reads the window (xa, ya)-(xb, yb) of the open file's full-resolution image into the
// canvas of w pixels across, whose pixel (0, 0) is image pixel (x0, y0). The window is read
// one input tile (or strip) at a time, so that one that cannot be decoded stays empty
// instead of showing what the reader last decoded; returns how many could not be read.
int64_t readWindow(TIFF* tif, int32_t x0, int32_t y0, int32_t xa, int32_t ya, int32_t xb,
                   int32_t yb, int32_t w, std::vector<uint32_t>& canvas) {
  char message[1024] = {0};
  TIFFRGBAImage img;
  // The 1 asks libtiff to stop at a decoding error, which makes TIFFRGBAImageGet report failure
  // for that block.
  if (!TIFFRGBAImageOK(tif, message) || !TIFFRGBAImageBegin(&img, tif, 1, message))
    throw std::runtime_error(message);
  uint32_t stepX = 0, stepY = 0;
  if (TIFFIsTiled(tif)) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &stepX);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &stepY);
  } else {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &stepY);
  }
  // A strip spans the whole width; missing sizes read the window as one block.
  const uint64_t spanX = stepX ? stepX : uint64_t(xb);
  // The spans are 64-bit because the default rows per strip is the largest uint32_t, and by +
  // spanY would wrap in 32 bits.
  const uint64_t spanY = stepY ? stepY : uint64_t(yb);
  // Begin sets a bottom-left origin, so this must follow it; otherwise the rows of each block
  // would arrive upside down.
  img.req_orientation = ORIENTATION_TOPLEFT;
  std::vector<uint32_t> block;
  int64_t damaged = 0;
  // Starts at the tile boundary at or above ya: with ya = 700 and spanY = 512, by is 512 and the
  // first block covers rows 700 to 1023. The casts need xa and ya to be non-negative, which the
  // caller's clamping ensures.
  for (uint64_t by = uint64_t(ya) / spanY * spanY; by < uint64_t(yb); by += spanY) {
    const uint64_t r0 = std::max(by, uint64_t(ya)), r1 = std::min(by + spanY, uint64_t(yb));
    for (uint64_t bx = uint64_t(xa) / spanX * spanX; bx < uint64_t(xb); bx += spanX) {
      const uint64_t c0 = std::max(bx, uint64_t(xa)), c1 = std::min(bx + spanX, uint64_t(xb));
      const uint32_t bw = uint32_t(c1 - c0), bh = uint32_t(r1 - r0);
      block.assign(size_t(bw) * bh, 0);
      img.row_offset = int(r0);
      img.col_offset = int(c0);
      if (!TIFFRGBAImageGet(&img, block.data(), bw, bh)) {
        ++damaged;  // the canvas stays empty there
        continue;
      }
      // Block rows move to their place relative to the window's origin, which may be negative:
      // with x0 = -30, image column 0 lands in canvas column 30.
      for (uint32_t r = 0; r < bh; ++r)
        std::copy_n(block.data() + size_t(r) * bw, bw,
                    canvas.data() + size_t(int64_t(r0) - y0 + r) * size_t(w) + size_t(int64_t(c0) - x0));
    }
  }
  TIFFRGBAImageEnd(&img);
  return damaged;
}

}  // namespace

int runCrop(int argc, char** argv) {
  std::string path, outPath;
  double lon = 0, lat = 0, sizeM = 0;
  int32_t outPx = 1000;
  CommandLine cl("crop",
                 "Cuts a square of ground, given by its centre in longitude and latitude and its side in "
                 "metres, out of a GeoTIFF's full-resolution image into a JPEG. The part of the square "
                 "outside the image is black.");
  cl.arg("tif", path, "the GeoTIFF to read (an orthophoto of ortho, or any RGB or RGBA GeoTIFF)")
      .arg("lon", lon, "longitude of the centre, WGS 84 degrees", Range::between(-180, 180))
      .arg("lat", lat, "latitude of the centre, WGS 84 degrees", Range::between(-90, 90))
      .arg("size_m", sizeM, "side of the square on the ground, metres")
      .arg("out.jpg", outPath, "the JPEG to write (quality 92)")
      .arg("out_px", outPx, "width of the JPEG in pixels; the height follows the square",
           Range::between(1, 65500))
      .optional()
      .section("prints", kPrints)
      .section("example", "skylay crop site/map_ortho.tif 14.5 46.05 40 site/centre.jpg 800");
  if (const auto status = cl.parse(argc, argv)) return *status;
  refuseOverwrite(outPath, {path});

  GeoTiffFile file(path);
  const GeoTiffGeoref g = readGeoTiffGeoref(file.get(), path);
  std::cout << path << ": " << g.width << "x" << g.height << " EPSG:" << g.epsg << " pixel "
            << g.pixelSizeX << "\n";

  // Half the side in degrees; a degree of longitude shrinks with the cosine of the latitude, so at
  // 60 degrees dlon is twice dlat.
  const double dlat = sizeM * 0.5 / kMetresPerDegree;
  const double dlon = sizeM * 0.5 / (std::cos(lat * kPi / 180) * kMetresPerDegree);
  // A is the north-west corner and B the south-east one. Only these two are converted, in place,
  // and the window is the upright pixel box they span.
  double eastA = lon - dlon, northA = lat + dlat;
  double eastB = lon + dlon, northB = lat - dlat;
  {
    Wgs84Transform toFile(g.epsg, Wgs84Transform::Direction::ToProjected);
    toFile.convert(eastA, northA);
    toFile.convert(eastB, northB);
  }
  const double cA = g.column(eastA), cB = g.column(eastB);
  const double rA = g.row(northA), rB = g.row(northB);
  // Rounding outward keeps partly covered pixels: columns 100.3 and 140.6 give x0 = 100, x1 = 141
  // and a width of 41.
  const int32_t x0 = toPixel(std::floor(std::min(cA, cB)));
  const int32_t y0 = toPixel(std::floor(std::min(rA, rB)));
  const int32_t x1 = toPixel(std::ceil(std::max(cA, cB)));
  const int32_t y1 = toPixel(std::ceil(std::max(rA, rB)));
  // The difference of two int32_t values may not fit in 32 bits, so it is taken in 64 and checked
  // before narrowing.
  const int64_t w64 = static_cast<int64_t>(x1) - x0;
  const int64_t h64 = static_cast<int64_t>(y1) - y0;
  if (w64 > std::numeric_limits<int32_t>::max() || h64 > std::numeric_limits<int32_t>::max())
    throw std::runtime_error("crop window out of range");
  const int32_t w = static_cast<int32_t>(w64);
  const int32_t h = static_cast<int32_t>(h64);
  std::cout << "pixels " << x0 << "," << y0 << " " << w << "x" << h << "\n";
  // A window without pixels has nothing to resample from.
  if (w <= 0 || h <= 0) throw std::runtime_error("the crop window has no pixels");

  std::vector<uint32_t> canvas(static_cast<size_t>(w) * static_cast<size_t>(h), 0);
  // The part of the window on the image. If it is empty, nothing is read and the JPEG is entirely
  // black.
  const int32_t xa = std::max(x0, 0), xb = std::min(g.width, x1);
  const int32_t ya = std::max(y0, 0), yb = std::min(g.height, y1);
  // Asked now because the handle is closed before the message below needs the answer.
  const bool tiled = TIFFIsTiled(file.get());
  const int64_t damaged =
      xa < xb && ya < yb ? readWindow(file.get(), x0, y0, xa, ya, xb, yb, w, canvas) : 0;
  file.close();
  if (damaged)
    std::cout << damaged << (tiled ? " input tiles" : " input strips")
              << " could not be read and are empty\n";

  const int32_t outW = outPx;
  // Keeps the window's proportions: 41x40 at 1000 pixels across gives 976 rows. A very flat window
  // still gets one row.
  const int32_t outH = static_cast<int32_t>(
      std::max<long>(1, std::lround(static_cast<double>(h) * outPx / static_cast<double>(w))));
  std::vector<uint8_t> rgb(static_cast<size_t>(outW) * static_cast<size_t>(outH) * 3);
  for (int32_t j = 0; j < outH; ++j) {
    // Output row j averages window rows r0 to r1 - 1. When enlarging, both quotients can be equal,
    // so r1 is raised to take at least one row, which repeats pixels; r0 stays below h, so this
    // never runs past the canvas.
    const int64_t r0 = static_cast<int64_t>(j) * h / outH;
    const int64_t r1 = std::max(static_cast<int64_t>(j + 1) * h / outH, r0 + 1);
    for (int32_t i = 0; i < outW; ++i) {
      const int64_t c0 = static_cast<int64_t>(i) * w / outW;
      const int64_t c1 = std::max(static_cast<int64_t>(i + 1) * w / outW, c0 + 1);
      double sum[3] = {0, 0, 0};
      for (int64_t r = r0; r < r1; ++r) {
        const uint32_t* row = canvas.data() + r * w;
        for (int64_t c = c0; c < c1; ++c) {
          const uint32_t p = row[c];
          // Alpha is ignored and empty canvas pixels count as black, so output pixels straddling
          // the image's edge darken.
          sum[0] += TIFFGetR(p);
          sum[1] += TIFFGetG(p);
          sum[2] += TIFFGetB(p);
        }
      }
      const double n = static_cast<double>((r1 - r0) * (c1 - c0));
      uint8_t* out = rgb.data() + (static_cast<size_t>(j) * outW + i) * 3;
      // The cast truncates: a mean of 127.9 is stored as 127.
      for (int k = 0; k < 3; ++k) out[k] = static_cast<uint8_t>(sum[k] / n);
    }
  }
  PendingOutputs outputs;
  // The commit follows the finished write, so an exception from writeJpeg skips it.
  writeJpeg(outputs.add(outPath), outW, outH, rgb.data(), 92);
  outputs.commit();
  return 0;
}

}  // namespace skylay
