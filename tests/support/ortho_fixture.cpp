/*
 * Writes a square RGBA GeoTIFF tile by tile, row by row, asking the caller's paint function for
 * each pixel inside the image and reusing one tile buffer throughout.
 */
#include "support/ortho_fixture.h"

#include <algorithm>
#include <vector>

#include "geo/georef.h"
#include "geo/geotiff_writer.h"

namespace skylay::test {

void writeTestOrtho(const std::string& path, int size, int tile, int32_t epsg, double left, double top,
                    double pixel, const std::function<void(int x, int y, uint8_t* p)>& paint) {
  GeoTiffWriter writer(path, size, size, GeoTiffWriter::Rgba8, tile, Georef{epsg, 0, 0}, left, top, pixel);
  std::vector<uint8_t> buffer(static_cast<size_t>(tile) * tile * 4);
  for (int ty = 0; ty * tile < size; ++ty)
    for (int tx = 0; tx * tile < size; ++tx) {
      // Clearing drops the previous tile's pixels, which would otherwise show in the padding: with
      // size 100 and tile 64, the second column paints only 36 pixels per row.
      std::fill(buffer.begin(), buffer.end(), 0);
      for (int r = 0; r < tile && ty * tile + r < size; ++r)
        for (int c = 0; c < tile && tx * tile + c < size; ++c)
          paint(tx * tile + c, ty * tile + r, &buffer[4 * (static_cast<size_t>(r) * tile + c)]);
      writer.writeTile(tx, ty, buffer.data());
    }
  writer.close();
}

}  // namespace skylay::test
