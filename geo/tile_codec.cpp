/*
 * Turns raw tiles into predicted zlib streams and back. Encoding writes the predictor's result row
 * by row to a work buffer and compresses that; decoding inflates and then undoes the predictor
 * steps in the opposite order. The buffers and libdeflate objects are reused from call to call, so
 * an encoder or decoder must not be shared by threads at the same time; the thread-local accessors
 * give each thread its own.
 */
#include "geo/tile_codec.h"

#include <libdeflate.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

namespace skylay {

namespace {

static_assert(std::endian::native == std::endian::little, "the float byte planes assume little-endian");

// b[i] -= b[i - stride] from the end of the row back, as the TIFF predictors do.
void differenceRow(uint8_t* row, size_t bytes, size_t stride) {
  // Going backwards keeps row[i - stride] unchanged until it has been used. With stride 1, 10 12
  // 15 becomes 10 2 3; a forward pass would subtract bytes that are already differences. The first
  // stride bytes stay as they are, and differences wrap modulo 256.
  for (size_t i = bytes; i-- > stride;) row[i] = static_cast<uint8_t>(row[i] - row[i - stride]);
}

// differenceRow of a copy: out is in with each byte less the one stride before it. Reading
// and writing apart lets the compiler run it many bytes at a time.
void differenceRowInto(const uint8_t* __restrict in, uint8_t* __restrict out, size_t bytes, size_t stride) {
  // The first pixel has nothing before it and is copied; the minimum covers a row shorter than one
  // pixel.
  const size_t head = std::min(stride, bytes);
  for (size_t i = 0; i < head; ++i) out[i] = in[i];
  size_t i = head;
#ifdef __SSE2__
  // Sixteen differences at a time, wrapping modulo 256 like the scalar loop that finishes the row.
  // Both operands come from in, so a stride below 16 still sees the original bytes.
  for (; i + 16 <= bytes; i += 16) {
    const __m128i now = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i - stride));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_sub_epi8(now, before));
  }
#endif
  for (; i < bytes; ++i) out[i] = static_cast<uint8_t>(in[i] - in[i - stride]);
}

// The floating-point predictor first splits a row into byte planes, most significant
// byte first (the TIFF byte order of this predictor on a little-endian machine).
void shuffleFloatRow(const uint8_t* in, uint8_t* out, size_t bytes) {
  const size_t values = bytes / 4;
  // Byte b of value v goes to plane 3 - b. With two floats in 8 bytes, the top bytes in[3] and
  // in[7] land at out[0] and out[1].
  for (size_t v = 0; v < values; ++v)
    for (size_t b = 0; b < 4; ++b) out[(3 - b) * values + v] = in[4 * v + b];
}

void accumulateRow(uint8_t* row, size_t bytes, size_t stride) {
  // Runs forward because each byte needs its predecessor already restored: 10 2 3 becomes 10 12 15
  // again.
  for (size_t i = stride; i < bytes; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - stride]);
}

void unshuffleFloatRow(const uint8_t* in, uint8_t* out, size_t bytes) {
  const size_t values = bytes / 4;
  for (size_t v = 0; v < values; ++v)
    for (size_t b = 0; b < 4; ++b) out[4 * v + b] = in[(3 - b) * values + v];
}

}  // namespace

TileEncoder::TileEncoder(int level) : level_(level) {
  if (level < kMinDeflateLevel || level > kMaxDeflateLevel)
    throw std::invalid_argument("Deflate level must be 1 to 12");
  compressor_ = libdeflate_alloc_compressor(level);
  if (!compressor_) throw std::bad_alloc();
}

TileEncoder::~TileEncoder() { libdeflate_free_compressor(compressor_); }

std::span<const uint8_t> TileEncoder::encode(const void* tile, size_t bytes, size_t rowBytes,
                                             int samples, TilePredictor predictor) {
  const uint8_t* in = static_cast<const uint8_t*>(tile);
  // The predictor's result goes here, so the caller's tile is never modified.
  work_.resize(bytes);
  const size_t stride = static_cast<size_t>(samples);
  if (predictor == TilePredictor::Float32) {
    for (size_t at = 0; at + rowBytes <= bytes; at += rowBytes) {
      // The planes come first, so that the differences are taken between bytes of neighbouring
      // values and not between the bytes of one float.
      shuffleFloatRow(in + at, work_.data() + at, rowBytes);
      differenceRow(work_.data() + at, rowBytes, stride);
    }
  } else {
    size_t at = 0;
    for (; at + rowBytes <= bytes; at += rowBytes) differenceRowInto(in + at, work_.data() + at, rowBytes, stride);
    std::memcpy(work_.data() + at, in + at, bytes - at);  // a part row stays as it is
  }
  // The bound is the largest output for this input size, so the buffer always has room; libdeflate
  // would return 0 if it had not.
  out_.resize(libdeflate_zlib_compress_bound(compressor_, bytes));
  const size_t size =
      libdeflate_zlib_compress(compressor_, work_.data(), bytes, out_.data(), out_.size());
  if (size == 0) throw std::runtime_error("tile compression failed");
  return {out_.data(), size};
}

TileDecoder::TileDecoder() : decompressor_(libdeflate_alloc_decompressor()) {
  if (!decompressor_) throw std::bad_alloc();
}

TileDecoder::~TileDecoder() { libdeflate_free_decompressor(decompressor_); }

bool TileDecoder::decode(std::span<const uint8_t> stored, void* out, size_t bytes, size_t rowBytes,
                         int samples, TilePredictor predictor) {
  const bool shuffled = predictor == TilePredictor::Float32;
  // Byte tiles inflate straight into out and are restored in place. Float tiles need a buffer of
  // their own, because reordering the planes cannot read and write the same row.
  if (shuffled) work_.resize(bytes);
  uint8_t* target = shuffled ? work_.data() : static_cast<uint8_t*>(out);
  size_t got = 0;
  // Because got is passed, libdeflate also reports success for a stream shorter than the tile, so
  // the length is compared as well; a longer stream fails for lack of space. After a false return,
  // out may already be partly overwritten.
  if (libdeflate_zlib_decompress(decompressor_, stored.data(), stored.size(), target, bytes, &got) !=
          LIBDEFLATE_SUCCESS ||
      got != bytes)
    return false;
  for (size_t at = 0; at + rowBytes <= bytes; at += rowBytes) {
    accumulateRow(target + at, rowBytes, static_cast<size_t>(samples));
    if (shuffled) unshuffleFloatRow(target + at, static_cast<uint8_t*>(out) + at, rowBytes);
  }
  return true;
}

TileDecoder& threadTileDecoder() {
  thread_local TileDecoder decoder;
  return decoder;
}

TileEncoder& threadTileEncoder(int level) {
  // Indexed by the level itself, so slot 0 stays empty and the range check has to come before the
  // lookup. An encoder is made at a thread's first use of its level and lives until the thread
  // ends.
  thread_local std::array<std::unique_ptr<TileEncoder>, kMaxDeflateLevel + 1> encoders;
  if (level < kMinDeflateLevel || level > kMaxDeflateLevel)
    throw std::invalid_argument("Deflate level must be 1 to 12");
  auto& encoder = encoders[static_cast<size_t>(level)];
  if (!encoder) encoder = std::make_unique<TileEncoder>(level);
  return *encoder;
}

}  // namespace skylay
