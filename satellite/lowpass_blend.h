#pragma once
#include <complex>
#include <span>
#include <string>
#include <vector>

namespace skylay {

// Fixed tile sizes of the super-resolution network: 128 x 128 in, 512 x 512 out.
constexpr int kLowResTile = 128;
constexpr int kHighResTile = 512;
constexpr size_t kLowResBand = size_t(kLowResTile) * kLowResTile;
constexpr size_t kHighResBand = size_t(kHighResTile) * kHighResTile;

// Reads a 512 x 512 little-endian float32 weight file in the centred layout (zero frequency
// at row 256, column 256) and returns it in transform order (zero frequency at (0, 0)).
// Bytes after the first 1048576 are ignored. Throws "bad mask file " + path when the file
// is missing or shorter, or holds a weight outside [0, 1] (NaN and infinities included).
std::vector<float> readLowpassMask(const std::string& path);

// Bicubic 4x enlargement (Keys kernel, a = -0.75, clamped edges), horizontal pass first:
// `in` holds 128 x 128 floats, `out` receives 512 x 512.
void upscaleBicubic4(std::span<const float> in, std::span<float> out);

// In-place 512-point radix-2 transform; the inverse is scaled by 1/512.
void fft512(std::complex<float>* a, bool inverse);
// In-place 2-D transform of a row-major 512 x 512 array: rows, then columns.
void fft2d(std::complex<float>* a, bool inverse);

// Work arrays of the blend, allocated once and reused for every tile and band.
struct BlendBuffers {
  std::vector<std::complex<float>> spectrum = std::vector<std::complex<float>>(kHighResBand);
  std::vector<float> band = std::vector<float>(kHighResBand);
};

// Keeps the network band where the mask is 0 and the bicubic enlargement of `input` where
// it is 1, mixing the two spectra in between. `network` (512 x 512) is clamped to >= 0 in
// place (NaN -> 0). Returns the blended band, which lives in `buffers` until the next call.
std::span<const float> restoreLowFrequencies(std::span<float> network,
                                             std::span<const float> input,
                                             std::span<const float> mask, BlendBuffers& buffers);

}  // namespace skylay
