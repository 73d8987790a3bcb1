#include "satellite/satclip_command.h"

#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/output_files.h"
#include "satellite/raster_io.h"

namespace skylay {

int runSatClip(int argc, char** argv) {
  if (argc <= 2) {
    std::cerr << "usage: skylay satclip <in.tif> <out.tif> [ring.txt]\n";
    return 2;
  }
  const std::string in = argv[1];
  const std::string out = argv[2];
  const std::string ringPath = argc > 3 ? argv[3] : "";
  refuseOverwrite(out, {in, ringPath});

  const Raster r = readRaster(in);
  if (r.bitsPerSample != 8 || r.samplesPerPixel < 3)
    throw std::runtime_error("expected an 8-bit RGB image");
  const std::vector<uint8_t> mask = ringMask(ringPath, r.width, r.height, r.originX, r.originY,
                                             r.pixelSizeX, r.pixelSizeY);

  const size_t pixels = static_cast<size_t>(r.width) * static_cast<size_t>(r.height);
  const size_t spp = static_cast<size_t>(r.samplesPerPixel);
  // The fourth band, when there is one, only decides keep or drop; alpha is 255 or 0.
  const bool hasKeepBand = spp >= 4;
  std::vector<uint8_t> rgba(pixels * 4, 0);
  const uint8_t* src = r.data.data();
  uint8_t* dst = rgba.data();
  for (size_t i = 0; i < pixels; ++i, src += spp, dst += 4) {
    if (!mask[i] || (hasKeepBand && src[3] == 0)) continue;
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
    dst[3] = 255;
  }

  PendingOutputs outputs;
  writeRgba(outputs.add(out), r.width, r.height, rgba, r.epsg, r.originX, r.originY, r.pixelSizeX,
            r.pixelSizeY);
  outputs.commit();
  std::cout << "satclip " << r.width << "x" << r.height << " done\n";
  return 0;
}

}  // namespace skylay
