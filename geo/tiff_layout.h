#pragma once
#include <cstdint>

struct tiff;

namespace skylay {

// The sample layout and coding of the current directory of an open TIFF, with libtiff's
// defaults for tags that are absent (tile sizes and image size stay 0 then).
struct TiffLayout {
  uint32_t width = 0, height = 0;
  bool tiled = false;
  uint32_t tileWidth = 0, tileLength = 0;
  uint16_t samples = 0, bits = 0, planar = 0, format = 0, compression = 0, predictor = 0;

  // Interleaved 8-bit unsigned RGBA.
  bool contiguousRgba8() const;
  // Deflate (either tag value) with horizontal byte differencing: the program's own coding.
  bool deflateWithPredictor() const;
};

TiffLayout readTiffLayout(tiff* tif);

}  // namespace skylay
