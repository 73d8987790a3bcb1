#include "geo/jpeg_codec.h"

#include <turbojpeg.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace skylay {

namespace {

struct TjHandle {
  tjhandle handle;
  explicit TjHandle(tjhandle h) : handle(h) {}
  ~TjHandle() {
    if (handle) tjDestroy(handle);
  }
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
};

struct TjBuffer {
  unsigned char* data = nullptr;
  ~TjBuffer() {
    if (data) tjFree(data);
  }
};

// Pixels per stored byte beyond which a header is taken for a lie. Even a uniform image
// needs a few bits per 8 x 8 block with Huffman coding (about 100-300 pixels per byte);
// only arithmetic-coded blank images go further, and they would still decode when small.
constexpr int64_t kMaxPixelsPerByte = 4096;
// Below this nothing is refused for its ratio: such an image harms no one.
constexpr int64_t kAlwaysAllowedPixels = int64_t{4096} * 4096;

}  // namespace

RgbImage decodeJpeg(const std::string& path, int32_t factor, int64_t maxPixels) {
  return decodeJpeg(path, factor, std::vector<uint8_t>(), maxPixels);
}

RgbImage decodeJpeg(const std::string& path, int32_t factor, std::vector<uint8_t> storage, int64_t maxPixels) {
  // The size comes from the file system: a directory opens as a stream but has no size.
  std::ifstream in(path, std::ios::binary);
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (!in.good() || error) throw std::runtime_error("cannot open " + path);
  // Other factors would make the decoder pick a scale that does not match the buffer.
  if (factor != 1 && factor != 2 && factor != 4 && factor != 8)
    throw std::runtime_error("bad JPEG scale factor " + std::to_string(factor));
  std::vector<unsigned char> data(static_cast<size_t>(size));
  if (!data.empty()) in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(in.gcount()));

  TjHandle tj(tjInitDecompress());
  if (!tj.handle) throw std::runtime_error("JPEG decode failed " + path);
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (data.empty() ||
      tjDecompressHeader3(tj.handle, data.data(), data.size(), &width, &height, &subsamp,
                          &colorspace) != 0)
    throw std::runtime_error("bad JPEG " + path);
  const int64_t claimed = int64_t{width} * height;
  const int64_t bytes = static_cast<int64_t>(data.size());
  if (claimed > maxPixels ||
      (claimed > kAlwaysAllowedPixels && claimed / kMaxPixelsPerByte > bytes))
    throw std::runtime_error("bad JPEG " + path);

  RgbImage image;
  image.width = (width + factor - 1) / factor;
  image.height = (height + factor - 1) / factor;
  if (image.width <= 0 || image.height <= 0)
    throw std::runtime_error("JPEG decode failed " + path);
  // Every byte is the decoder's to write: a recycled buffer keeps its old contents until then.
  image.pixels = std::move(storage);
  image.pixels.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3);
  // A warning (a truncated file, say) also gives -1 here: such an image is not trusted.
  if (tjDecompress2(tj.handle, data.data(), data.size(), image.pixels.data(), image.width, 0,
                    image.height, TJPF_RGB, TJFLAG_ACCURATEDCT) != 0)
    throw std::runtime_error("JPEG decode failed " + path);
  return image;
}

void writeJpeg(const std::string& path, int32_t width, int32_t height, const uint8_t* rgb,
               int32_t quality) {
  TjBuffer out;
  unsigned long outSize = 0;
  {
    TjHandle tj(tjInitCompress());
    if (!tj.handle || width <= 0 || height <= 0 || !rgb ||
        tjCompress2(tj.handle, rgb, width, 0, height, TJPF_RGB, &out.data, &outSize, TJSAMP_420,
                    quality, 0) != 0)
      throw std::runtime_error("JPEG encode failed");
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (file.good()) {
    file.write(reinterpret_cast<const char*>(out.data), static_cast<std::streamsize>(outSize));
    file.close();
  }
  if (!file.good()) throw std::runtime_error("cannot create " + path);
}

}  // namespace skylay
