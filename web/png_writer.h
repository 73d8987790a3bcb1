#pragma once
#include <cstdint>
#include <vector>

namespace skylay {

// Encodes width x height packed 8-bit pixels with 3 (RGB) or 4 (RGBA) channels as a PNG
// into `out` (replaced). Safe to call from many threads at once. Throws
// "PNG encode failed" when libpng reports an error.
void encodePng(const uint8_t* pixels, int32_t width, int32_t height, int32_t channels,
               std::vector<uint8_t>& out);

}  // namespace skylay
