#include "geo/jpeg_codec.h"

#include <turbojpeg.h>

// jpeglib.h needs size_t and FILE declared first.
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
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

// The file's bytes, for a decode at 1/factor.
std::vector<unsigned char> readJpegFile(const std::string& path, int32_t factor) {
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
  return data;
}

// Refuses a header whose size is beyond maxPixels or beyond what the file's bytes describe.
void checkClaim(int64_t width, int64_t height, size_t fileBytes, int64_t maxPixels, const std::string& path) {
  const int64_t claimed = width * height;
  const int64_t bytes = static_cast<int64_t>(fileBytes);
  if (claimed > maxPixels ||
      (claimed > kAlwaysAllowedPixels && claimed / kMaxPixelsPerByte > bytes))
    throw std::runtime_error("bad JPEG " + path);
}

// The libjpeg decoder, for the windowed decode. Its errors jump back to the step that
// called it (no C++ object lives in those steps), and a warning fails the decode as it
// fails TurboJPEG's.
class WindowDecoder {
 public:
  WindowDecoder() {
    std::memset(&info_, 0, sizeof info_);
    info_.err = jpeg_std_error(&errors_.manager);
    errors_.manager.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<Errors*>(c->err)->jump, 1); };
    errors_.manager.emit_message = [](j_common_ptr c, int level) {
      if (level < 0) reinterpret_cast<Errors*>(c->err)->warned = true;
    };
  }
  ~WindowDecoder() {
    if (created_) jpeg_destroy_decompress(&info_);
  }
  WindowDecoder(const WindowDecoder&) = delete;
  WindowDecoder& operator=(const WindowDecoder&) = delete;

  // Reads the header and sets TurboJPEG's choices for an RGB decode with the accurate DCT
  // at 1/factor; false for a file the decoder refuses. (A warning fails the decode.)
  bool header(const unsigned char* data, size_t size, int32_t factor) {
    if (setjmp(errors_.jump)) return false;
    jpeg_create_decompress(&info_);
    created_ = true;
    jpeg_mem_src(&info_, data, static_cast<unsigned long>(size));
    jpeg_read_header(&info_, TRUE);
    info_.out_color_space = JCS_EXT_RGB;
    info_.dct_method = JDCT_ISLOW;
    info_.scale_num = 1;
    info_.scale_denom = static_cast<unsigned int>(factor);
    jpeg_calc_output_dimensions(&info_);
    return true;
  }

  // The kinds of image whose windowed decode is shown to match the whole decode: colour in
  // YCbCr whose chroma planes are subsampled by at most two either way (4:2:0, 4:2:2, 4:4:0
  // and 4:4:4), the chroma planes alike.
  bool windowable() const {
    if (info_.num_components != 3 || info_.jpeg_color_space != JCS_YCbCr) return false;
    const jpeg_component_info* c = info_.comp_info;
    return c[0].h_samp_factor <= 2 && c[0].v_samp_factor <= 2 && c[1].h_samp_factor == 1 &&
           c[1].v_samp_factor == 1 && c[2].h_samp_factor == 1 && c[2].v_samp_factor == 1;
  }

  int64_t imageWidth() const { return info_.image_width; }
  int64_t imageHeight() const { return info_.image_height; }
  int32_t width() const { return static_cast<int32_t>(info_.output_width); }
  int32_t height() const { return static_cast<int32_t>(info_.output_height); }

  // Decodes the window w (inside the image) into out (w's rows, 3 bytes a pixel), with
  // scratch room for kRows rows of the whole width; false on any error or warning.
  static constexpr int kRows = 16;
  bool decode(const PixelWindow& w, uint8_t* out, uint8_t* scratch) {
    if (setjmp(errors_.jump)) return false;
    jpeg_start_decompress(&info_);
    // The decoder's crop and skip change the pixels next to their own edges (the chroma
    // upsampling has no neighbour there): they stay a margin away from the window.
    constexpr int32_t kMargin = 16;
    JDIMENSION x = static_cast<JDIMENSION>(std::max(0, w.x0 - kMargin));
    JDIMENSION across = static_cast<JDIMENSION>(std::min(width(), w.x1 + kMargin)) - x;
    if (x > 0 || across < info_.output_width) jpeg_crop_scanline(&info_, &x, &across);
    // Whole rows of iMCUs are skipped, from the first row: the skip's plainest case.
    const int32_t group = info_.max_v_samp_factor * info_.min_DCT_scaled_size;
    const int32_t skip = std::max(0, w.y0 - kMargin) / group * group;
    if (skip > 0 && jpeg_skip_scanlines(&info_, static_cast<JDIMENSION>(skip)) != static_cast<JDIMENSION>(skip))
      return false;
    const size_t rowBytes = static_cast<size_t>(across) * 3;
    const size_t outBytes = static_cast<size_t>(w.x1 - w.x0) * 3;
    const size_t offset = static_cast<size_t>(w.x0 - static_cast<int32_t>(x)) * 3;
    JSAMPROW rows[kRows];
    for (int k = 0; k < kRows; ++k) rows[k] = scratch + static_cast<size_t>(k) * rowBytes;
    while (static_cast<int32_t>(info_.output_scanline) < w.y1) {
      const int32_t first = static_cast<int32_t>(info_.output_scanline);
      const JDIMENSION want = static_cast<JDIMENSION>(std::min(kRows, w.y1 - first));
      const int32_t got = static_cast<int32_t>(jpeg_read_scanlines(&info_, rows, want));
      if (got <= 0) return false;
      for (int32_t k = 0; k < got; ++k) {
        const int32_t r = first + k;
        if (r >= w.y0)
          std::memcpy(out + static_cast<size_t>(r - w.y0) * outBytes, rows[k] + offset, outBytes);
      }
    }
    // The rows below the window are never decoded.
    jpeg_abort_decompress(&info_);
    return !errors_.warned;
  }

 private:
  struct Errors {
    jpeg_error_mgr manager;  // first: the library's pointer to it is one to Errors
    std::jmp_buf jump;
    bool warned = false;
  };
  jpeg_decompress_struct info_;
  Errors errors_;
  bool created_ = false;
};

// storage sized to bytes: in place where it has the room, else a fresh buffer (growing it
// would copy its old contents first).
std::vector<uint8_t> reuse(std::vector<uint8_t> storage, size_t bytes) {
  if (storage.capacity() < bytes) storage = std::vector<uint8_t>();
  storage.resize(bytes);
  return storage;
}

// decodeJpeg of the file's bytes.
RgbImage decodeWhole(const std::vector<unsigned char>& data, int32_t factor, std::vector<uint8_t> storage,
                     int64_t maxPixels, const std::string& path) {
  TjHandle tj(tjInitDecompress());
  if (!tj.handle) throw std::runtime_error("JPEG decode failed " + path);
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (data.empty() ||
      tjDecompressHeader3(tj.handle, data.data(), data.size(), &width, &height, &subsamp,
                          &colorspace) != 0)
    throw std::runtime_error("bad JPEG " + path);
  checkClaim(width, height, data.size(), maxPixels, path);

  RgbImage image;
  image.width = (width + factor - 1) / factor;
  image.height = (height + factor - 1) / factor;
  if (image.width <= 0 || image.height <= 0)
    throw std::runtime_error("JPEG decode failed " + path);
  // Every byte is the decoder's to write: a recycled buffer keeps its old contents until then.
  image.pixels = reuse(std::move(storage), static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3);
  // A warning (a truncated file, say) also gives -1 here: such an image is not trusted.
  if (tjDecompress2(tj.handle, data.data(), data.size(), image.pixels.data(), image.width, 0,
                    image.height, TJPF_RGB, TJFLAG_ACCURATEDCT) != 0)
    throw std::runtime_error("JPEG decode failed " + path);
  return image;
}

}  // namespace

RgbImage decodeJpeg(const std::string& path, int32_t factor, int64_t maxPixels) {
  return decodeJpeg(path, factor, std::vector<uint8_t>(), maxPixels);
}

RgbImage decodeJpeg(const std::string& path, int32_t factor, std::vector<uint8_t> storage, int64_t maxPixels) {
  return decodeWhole(readJpegFile(path, factor), factor, std::move(storage), maxPixels, path);
}

RgbWindow decodeJpegWindow(const std::string& path, int32_t factor, const PixelWindow& wanted,
                           std::vector<uint8_t> storage, int64_t maxPixels) {
  const std::vector<unsigned char> data = readJpegFile(path, factor);
  WindowDecoder decoder;
  if (data.empty() || !decoder.header(data.data(), data.size(), factor)) throw std::runtime_error("bad JPEG " + path);
  checkClaim(decoder.imageWidth(), decoder.imageHeight(), data.size(), maxPixels, path);
  RgbWindow out;
  out.fullWidth = decoder.width();
  out.fullHeight = decoder.height();
  const PixelWindow w{std::clamp(wanted.x0, 0, out.fullWidth), std::clamp(wanted.y0, 0, out.fullHeight),
                      std::clamp(wanted.x1, 0, out.fullWidth), std::clamp(wanted.y1, 0, out.fullHeight)};
  const bool whole = w.x0 == 0 && w.y0 == 0 && w.x1 == out.fullWidth && w.y1 == out.fullHeight;
  if (whole || w.x1 <= w.x0 || w.y1 <= w.y0 || !decoder.windowable()) {
    static_cast<RgbImage&>(out) = decodeWhole(data, factor, std::move(storage), maxPixels, path);
    out.window = PixelWindow{0, 0, out.width, out.height};
    return out;
  }
  out.width = w.x1 - w.x0;
  out.height = w.y1 - w.y0;
  out.pixels = reuse(std::move(storage), static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 3);
  std::vector<uint8_t> scratch(static_cast<size_t>(out.fullWidth) * 3 * WindowDecoder::kRows);
  if (!decoder.decode(w, out.pixels.data(), scratch.data())) throw std::runtime_error("JPEG decode failed " + path);
  out.window = w;
  return out;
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
