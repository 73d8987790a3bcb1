/*
 * Decodes a PNG file to RGBA in libpng's two steps, header first and pixels second, and sets width
 * and height only once both have succeeded.
 */
#include "support/png_fixture.h"

#include <png.h>

#include <stdexcept>

namespace skylay::test {

std::vector<uint8_t> readTestPng(const std::string& path, int32_t& width, int32_t& height,
                                 bool* hadAlpha) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str()))
    throw std::runtime_error("test png: cannot read " + path);
  if (hadAlpha) *hadAlpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  // Replaces the file's own format, so alpha has to be read before this, and PNG_IMAGE_SIZE, which
  // depends on the format, after it.
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    throw std::runtime_error("test png: cannot decode " + path);
  }
  width = static_cast<int32_t>(image.width);
  height = static_cast<int32_t>(image.height);
  return pixels;
}

}  // namespace skylay::test
