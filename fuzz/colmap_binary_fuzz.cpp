// libFuzzer target: a binary COLMAP model (cameras.bin, images.bin, points3D.bin) through the
// reader's own parser. The first four bytes give the lengths of the first two files; the rest
// of the input is the third.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "model/colmap_binary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);
  const size_t a = std::min<size_t>(data[0] | data[1] << 8, rest.size());
  const std::string_view cameras = rest.substr(0, a);
  rest.remove_prefix(a);
  const size_t b = std::min<size_t>(data[2] | data[3] << 8, rest.size());
  const std::string_view images = rest.substr(0, b);
  rest.remove_prefix(b);
  try {
    skylay::parseColmapBinary(cameras, images, rest, "fuzz", skylay::Tracks::Keep);
  } catch (const std::runtime_error&) {  // damaged files and unsupported cameras are refused
  }
  return 0;
}
