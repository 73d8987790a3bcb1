#include "web/png_writer.h"

#include <png.h>

#include <csetjmp>
#include <stdexcept>

namespace skylay {

namespace {

void appendBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  bool failed = false;
  try {
    out->insert(out->end(), data, data + length);
  } catch (...) {
    failed = true;  // no exception may cross libpng's C frames
  }
  if (failed) png_error(png, "out of memory");
}

// Failures become our one-line message rather than libpng's lines on stderr.
void quietError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void quietWarning(png_structp, png_const_charp) {}

void noFlush(png_structp) {}

// libpng reports errors by longjmp; this frame holds no object with a destructor, so
// the jump skips nothing that needs unwinding. Returns false on failure.
bool encode(png_structp png, png_infop info, const uint8_t* pixels, int32_t width,
            int32_t height, int32_t channels, std::vector<uint8_t>* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, appendBytes, noFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // One fixed filter and a low zlib level: photo tiles gain little from the adaptive
  // filter search or the slow levels, and encoding is most of the time of a tile.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  const size_t stride = static_cast<size_t>(width) * channels;
  for (int32_t r = 0; r < height; ++r)
    png_write_row(png, const_cast<png_bytep>(pixels + r * stride));
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

void encodePng(const uint8_t* pixels, int32_t width, int32_t height, int32_t channels,
               std::vector<uint8_t>& out) {
  if (width <= 0 || height <= 0 || (channels != 3 && channels != 4))
    throw std::runtime_error("PNG encode failed");
  out.clear();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, quietError, quietWarning);
  if (!png) throw std::runtime_error("PNG encode failed");
  png_infop info = png_create_info_struct(png);
  const bool ok = info && encode(png, info, pixels, width, height, channels, &out);
  png_destroy_write_struct(&png, info ? &info : nullptr);
  if (!ok) throw std::runtime_error("PNG encode failed");
}

}  // namespace skylay
