#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace skylay {

// A decoded 8-bit RGB image: width x height pixels, R, G, B per pixel, rows top to
// bottom, no row padding.
struct RgbImage {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;
};

// The most pixels a photo may have: room above the largest drone cameras (100-150 MP).
inline constexpr int64_t kMaxPhotoPixels = 200'000'000;

// Decodes the JPEG at path at 1/factor of its size (factor 1, 2, 4 or 8; sizes round up).
// Safe to call from many threads at once. Throws "cannot open " / "bad JPEG " /
// "JPEG decode failed " + path. A header that claims more than maxPixels (at full size), or
// far more pixels than the file's bytes could describe, is a "bad JPEG": nothing is
// allocated for it.
RgbImage decodeJpeg(const std::string& path, int32_t factor = 1,
                    int64_t maxPixels = kMaxPhotoPixels);

// decodeJpeg into the bytes of `storage`, a buffer of an earlier image: where it already
// holds as many bytes as the image needs, none is cleared or allocated before the decoder
// writes them.
RgbImage decodeJpeg(const std::string& path, int32_t factor, std::vector<uint8_t> storage,
                    int64_t maxPixels = kMaxPhotoPixels);

// A rectangle of an image's pixels: columns [x0, x1), rows [y0, y1).
struct PixelWindow {
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Part of a decoded image: the image's own pixels are those of `window` in an image of
// fullWidth x fullHeight.
struct RgbWindow : RgbImage {
  PixelWindow window;
  int32_t fullWidth = 0, fullHeight = 0;
  bool whole() const { return window.x0 == 0 && window.y0 == 0 && window.x1 == fullWidth && window.y1 == fullHeight; }
};

// decodeJpeg of only the pixels inside `wanted` of the image at 1/factor, clipped to the
// image, every byte as the whole decode has it. The decoder stops after the window's last
// row and works only on its columns (and a margin, which keeps the edges of the decoder's
// own crop out of the result). Images of a kind the windowed decoder is not proven on, and
// windows that cover the whole image, are decoded whole, and the result's window says so.
// A file damaged below the window's last row may decode here where the whole decode fails.
RgbWindow decodeJpegWindow(const std::string& path, int32_t factor, const PixelWindow& wanted,
                           std::vector<uint8_t> storage, int64_t maxPixels = kMaxPhotoPixels);

// Encodes width x height packed RGB pixels with 4:2:0 subsampling at the given quality
// (1-100). Throws "JPEG encode failed" or "cannot create " + path.
void writeJpeg(const std::string& path, int32_t width, int32_t height, const uint8_t* rgb,
               int32_t quality);

}  // namespace skylay
