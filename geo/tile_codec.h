#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct libdeflate_compressor;
struct libdeflate_decompressor;

namespace skylay {

// TIFF predictors of the layouts we write: horizontal differencing of bytes (8-bit
// samples) and the floating-point predictor (32-bit float samples).
enum class TilePredictor { Horizontal8, Float32 };

// libdeflate's compression levels: 1 is the fastest, 12 gives the smallest output.
constexpr int kMinDeflateLevel = 1;
constexpr int kMaxDeflateLevel = 12;
// Level 1 is the default: on real orthophoto tiles (bench_deflate) it compresses 3.4 times
// as fast as level 6 for a file 1.7 % larger (4.4 times, 14 % on the synthetic sample);
// level 12 gives files 7 % (sample: 26 %) smaller than level 1 at 18 (60) times the time.
constexpr int kDefaultDeflateLevel = 1;

// Compresses one tile exactly as a TIFF stores it under Deflate: the predictor applied
// to each row, then a zlib stream at the encoder's level. Lets worker threads compress
// their own tiles so that a file's lock only covers the write of the finished bytes.
class TileEncoder {
 public:
  // Throws std::invalid_argument for a level outside kMinDeflateLevel ... kMaxDeflateLevel.
  explicit TileEncoder(int level = kDefaultDeflateLevel);
  ~TileEncoder();
  TileEncoder(const TileEncoder&) = delete;
  TileEncoder& operator=(const TileEncoder&) = delete;

  // tile: `bytes` bytes in rows of rowBytes; samples: samples per pixel. The result
  // stays valid until the next call.
  std::span<const uint8_t> encode(const void* tile, size_t bytes, size_t rowBytes, int samples,
                                  TilePredictor predictor);
  int level() const { return level_; }

 private:
  int level_;
  libdeflate_compressor* compressor_ = nullptr;
  std::vector<uint8_t> work_;
  std::vector<uint8_t> out_;
};

// The reverse of TileEncoder: inflates a stored tile and undoes its predictor.
class TileDecoder {
 public:
  TileDecoder();
  ~TileDecoder();
  TileDecoder(const TileDecoder&) = delete;
  TileDecoder& operator=(const TileDecoder&) = delete;

  // Fills exactly `bytes` bytes of out; false when the data is damaged or short.
  bool decode(std::span<const uint8_t> stored, void* out, size_t bytes, size_t rowBytes,
              int samples, TilePredictor predictor);

 private:
  libdeflate_decompressor* decompressor_ = nullptr;
  std::vector<uint8_t> work_;
};

// The calling thread's own encoder (one per level) and decoder.
TileEncoder& threadTileEncoder(int level = kDefaultDeflateLevel);
TileDecoder& threadTileDecoder();

}  // namespace skylay
