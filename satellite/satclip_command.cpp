/*
 * Turns an 8-bit image into RGBA by keeping or dropping whole pixels. The raster is read in full,
 * a mask of the same size is built from the optional ring, and one pass copies the kept colours
 * into a zeroed buffer. That buffer is written with the source's georeferencing, and the output is
 * committed last.
 */
#include "satellite/satclip_command.h"

#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/command_line.h"
#include "core/output_files.h"
#include "satellite/raster_io.h"

namespace skylay {

int runSatClip(int argc, char** argv) {
  std::string in, out, ringPath;
  CommandLine cl("satclip",
                 "Turns an 8-bit RGB satellite GeoTIFF into an RGBA GeoTIFF on the same pixel grid, "
                 "transparent outside an optional polygon and where a fourth band is 0.");
  cl.arg("in.tif", in,
         "8-bit GeoTIFF with at least 3 bands (red, green, blue), stripped and pixel-interleaved; a "
         "fourth band of 0 marks no data")
      .arg("out.tif", out, "the RGBA GeoTIFF to write (tiles of 512, with overviews)")
      .arg("ring.txt", ringPath, "polygon in the raster's own coordinates (below)")
      .optional()
      .defaultText("the whole image")
      .section("files", kSatelliteRingFile)
      .section("prints", "satclip <width>x<height> done")
      .section("example", "skylay satclip scene.tif scene_rgba.tif field_utm.txt");
  // A status from the parser ends the command here, before any raster is read.
  if (const auto status = cl.parse(argc, argv)) return *status;
  refuseOverwrite(out, {in, ringPath});

  const Raster r = readRaster(in);
  // The loop below takes one byte per sample and reads three of them, so other depths or fewer
  // bands can't go through it.
  if (r.bitsPerSample != 8 || r.samplesPerPixel < 3)
    throw std::runtime_error("expected an 8-bit RGB image");
  const std::vector<uint8_t> mask = ringMask(ringPath, r.width, r.height, r.originX, r.originY,
                                             r.pixelSizeX, r.pixelSizeY);

  const size_t pixels = static_cast<size_t>(r.width) * static_cast<size_t>(r.height);
  const size_t spp = static_cast<size_t>(r.samplesPerPixel);
  // The fourth band, when there is one, only decides keep or drop; alpha is 255 or 0.
  const bool hasKeepBand = spp >= 4;
  // Dropped pixels are never written, so they stay 0, 0, 0, 0: transparent, with no colour left
  // behind.
  std::vector<uint8_t> rgba(pixels * 4, 0);
  const uint8_t* src = r.data.data();
  uint8_t* dst = rgba.data();
  // The source advances by its own band count, so a fifth or later band is skipped.
  for (size_t i = 0; i < pixels; ++i, src += spp, dst += 4) {
    // A pixel inside the ring with a fourth band of 0 is dropped; with 7 there it is kept at alpha
    // 255, not 7.
    if (!mask[i] || (hasKeepBand && src[3] == 0)) continue;
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
    dst[3] = 255;
  }

  PendingOutputs outputs;
  writeRgba(outputs.add(out), r.width, r.height, rgba, r.epsg, r.originX, r.originY, r.pixelSizeX,
            r.pixelSizeY);
  // Reached only when writeRgba has returned normally; if it throws, nothing is committed.
  outputs.commit();
  std::cout << "satclip " << r.width << "x" << r.height << " done\n";
  return 0;
}

}  // namespace skylay
