// libFuzzer target: a photo's windowed decode (decodeJpegWindow). The first four bytes pick
// the scale factor and the window, the rest is the JPEG file. Where the whole decode also
// succeeds, the window must hold exactly its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.h"
#include "geo/jpeg_codec.h"

using namespace skylay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int32_t factor = 1 << (data[0] & 3);
  // Corners as fractions of the decoded size, in 1/16 steps (past the edges too).
  const auto part = [](uint8_t b) { return static_cast<int32_t>(b & 31) - 8; };
  const std::string path =
      fuzz::writeScratch("photo.jpg", std::string_view(reinterpret_cast<const char*>(data) + 4, size - 4));
  constexpr int64_t kMaxPixels = 2048 * 2048;
  RgbImage whole;
  bool wholeOk = true;
  try {
    whole = decodeJpeg(path, factor, kMaxPixels);
  } catch (const std::runtime_error&) {
    wholeOk = false;
  }
  const int32_t w = wholeOk ? whole.width : 64, h = wholeOk ? whole.height : 64;
  const int32_t x0 = part(data[1]) * w / 16, y0 = part(data[2]) * h / 16;
  const int32_t x1 = x0 + (1 + (data[3] & 15)) * w / 16, y1 = y0 + (1 + (data[3] >> 4)) * h / 16;
  RgbWindow got;
  try {
    got = decodeJpegWindow(path, factor, PixelWindow{x0, y0, x1, y1}, {}, kMaxPixels);
  } catch (const std::runtime_error&) {
    return 0;
  }
  const PixelWindow& b = got.window;
  if (b.x0 < 0 || b.y0 < 0 || b.x1 > got.fullWidth || b.y1 > got.fullHeight || got.width != b.x1 - b.x0 ||
      got.height != b.y1 - b.y0 || got.pixels.size() != size_t(got.width) * got.height * 3)
    std::abort();
  if (!wholeOk) return 0;
  if (got.fullWidth != whole.width || got.fullHeight != whole.height) std::abort();
  for (int32_t r = 0; r < got.height; ++r)
    if (std::memcmp(got.pixels.data() + size_t(r) * got.width * 3,
                    whole.pixels.data() + (size_t(r + b.y0) * whole.width + b.x0) * 3, size_t(got.width) * 3) != 0)
      std::abort();
  return 0;
}
