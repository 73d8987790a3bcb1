#include "satellite/raster_io.h"

#include <stdexcept>

namespace skylay {

Raster readRaster(const std::string&) { throw std::runtime_error("not implemented yet"); }

std::vector<uint8_t> ringMask(const std::string&, int32_t, int32_t, double, double, double,
                              double) {
  throw std::runtime_error("not implemented yet");
}

void writeRgba(const std::string&, int32_t, int32_t, std::span<const uint8_t>, int32_t, double,
               double, double, double) {
  throw std::runtime_error("not implemented yet");
}

}  // namespace skylay
