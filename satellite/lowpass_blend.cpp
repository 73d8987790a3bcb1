#include "satellite/lowpass_blend.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace skylay {

namespace {

constexpr int kN = kHighResTile;
constexpr size_t kMaskBytes = kHighResBand * sizeof(float);
// Columns transformed together, so that one pass over the rows fills several buffers.
constexpr int kColumnBatch = 8;

using Complex = std::complex<float>;

// The twiddle factors of every stage, advanced by repeated single-precision multiplication
// from 1 exactly as the butterfly loop would; every block of a stage sees the same sequence,
// so computing it once gives the same values as recomputing it per block.
struct Twiddles {
  // Stage with half-length h starts at offset h - 1 (h = 1, 2, 4, ..., 256).
  std::array<Complex, kN - 1> forward;
  std::array<Complex, kN - 1> inverse;
};

const Twiddles& twiddles() {
  static const Twiddles table = [] {
    Twiddles t;
    for (int dir = 0; dir < 2; ++dir) {
      auto& out = dir == 0 ? t.forward : t.inverse;
      for (int len = 2; len <= kN; len <<= 1) {
        double angle = (dir == 0 ? -2.0 : 2.0) * std::numbers::pi / len;
        Complex wlen(static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)));
        Complex w(1.0f, 0.0f);
        for (int j = 0; j < len / 2; ++j) {
          out[len / 2 - 1 + j] = w;
          w = w * wlen;
        }
      }
    }
    return t;
  }();
  return table;
}

// Bit-reversal permutation pairs (i < j) of 512 indices.
const std::vector<std::pair<int, int>>& bitReversalSwaps() {
  static const std::vector<std::pair<int, int>> swaps = [] {
    std::vector<std::pair<int, int>> s;
    for (int i = 1, j = 0; i < kN; ++i) {
      int bit = kN >> 1;
      for (; j & bit; bit >>= 1) j ^= bit;
      j ^= bit;
      if (i < j) s.emplace_back(i, j);
    }
    return s;
  }();
  return swaps;
}

// Keys' cubic convolution kernel with a = -0.75.
float keys(float x) {
  x = std::fabs(x);
  if (x <= 1.0f) return ((1.25f * x - 2.25f) * x) * x + 1.0f;
  if (x < 2.0f) return ((-0.75f * x + 3.75f) * x - 6.0f) * x + 3.0f;
  return 0.0f;
}

// The four taps of one output position: first input index (before clamping) and weights.
struct Taps {
  int first;
  float w[4];
};

const std::array<Taps, kN>& bicubicTaps() {
  static const std::array<Taps, kN> taps = [] {
    std::array<Taps, kN> out{};
    for (int i = 0; i < kN; ++i) {
      float s = (static_cast<float>(i) + 0.5f) * 0.25f - 0.5f;
      float f = std::floor(s);
      float t = s - f;
      out[i].first = static_cast<int>(f) - 1;
      out[i].w[0] = keys(t + 1.0f);
      out[i].w[1] = keys(t);
      out[i].w[2] = keys(1.0f - t);
      out[i].w[3] = keys(2.0f - t);
    }
    return out;
  }();
  return taps;
}

int clampIndex(int i) { return std::clamp(i, 0, kLowResTile - 1); }

}  // namespace

std::vector<float> readLowpassMask(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> file(kHighResBand);
  if (!in || !in.read(reinterpret_cast<char*>(file.data()), kMaskBytes))
    throw std::runtime_error("bad mask file");
  std::vector<float> mask(kHighResBand);
  for (int r = 0; r < kN; ++r)
    for (int c = 0; c < kN; ++c)
      mask[size_t(r ^ 256) * kN + size_t(c ^ 256)] = file[size_t(r) * kN + size_t(c)];
  return mask;
}

void upscaleBicubic4(std::span<const float> in, std::span<float> out) {
  const auto& taps = bicubicTaps();
  std::vector<float> mid(size_t(kLowResTile) * kN);
  for (int r = 0; r < kLowResTile; ++r) {
    const float* row = in.data() + size_t(r) * kLowResTile;
    float* dst = mid.data() + size_t(r) * kN;
    for (int i = 0; i < kN; ++i) {
      const Taps& t = taps[i];
      float v = 0.0f;
      for (int k = 0; k < 4; ++k) v += row[clampIndex(t.first + k)] * t.w[k];
      dst[i] = v;
    }
  }
  for (int j = 0; j < kN; ++j) {
    const Taps& t = taps[j];
    const float* rows[4];
    for (int k = 0; k < 4; ++k) rows[k] = mid.data() + size_t(clampIndex(t.first + k)) * kN;
    float* dst = out.data() + size_t(j) * kN;
    for (int c = 0; c < kN; ++c) {
      float v = 0.0f;
      for (int k = 0; k < 4; ++k) v += rows[k][c] * t.w[k];
      dst[c] = v;
    }
  }
}

void fft512(Complex* a, bool inverse) {
  for (auto [i, j] : bitReversalSwaps()) std::swap(a[i], a[j]);
  const auto& tw = inverse ? twiddles().inverse : twiddles().forward;
  for (int half = 1; half < kN; half <<= 1) {
    const Complex* w = tw.data() + (half - 1);
    for (int i = 0; i < kN; i += 2 * half) {
      Complex* lo = a + i;
      Complex* hi = lo + half;
      for (int j = 0; j < half; ++j) {
        Complex u = lo[j];
        Complex v = hi[j] * w[j];
        lo[j] = u + v;
        hi[j] = u - v;
      }
    }
  }
  if (inverse) {
    const float scale = 1.0f / 512.0f;
    for (int i = 0; i < kN; ++i) a[i] *= scale;
  }
}

void fft2d(Complex* a, bool inverse) {
  for (int r = 0; r < kN; ++r) fft512(a + size_t(r) * kN, inverse);
  std::vector<Complex> columns(size_t(kColumnBatch) * kN);
  for (int c0 = 0; c0 < kN; c0 += kColumnBatch) {
    for (int r = 0; r < kN; ++r) {
      const Complex* src = a + size_t(r) * kN + c0;
      for (int k = 0; k < kColumnBatch; ++k) columns[size_t(k) * kN + r] = src[k];
    }
    for (int k = 0; k < kColumnBatch; ++k) fft512(columns.data() + size_t(k) * kN, inverse);
    for (int r = 0; r < kN; ++r) {
      Complex* dst = a + size_t(r) * kN + c0;
      for (int k = 0; k < kColumnBatch; ++k) dst[k] = columns[size_t(k) * kN + r];
    }
  }
}

std::span<const float> restoreLowFrequencies(std::span<float> network,
                                             std::span<const float> input,
                                             std::span<const float> mask, BlendBuffers& buffers) {
  // max(v, 0) with NaN taken as missing.
  for (float& v : network) v = v > 0.0f ? v : 0.0f;
  float* band = buffers.band.data();
  Complex* spectrum = buffers.spectrum.data();
  upscaleBicubic4(input, buffers.band);
  for (size_t i = 0; i < kHighResBand; ++i) spectrum[i] = Complex(band[i] - network[i], 0.0f);
  fft2d(spectrum, false);
  for (size_t i = 0; i < kHighResBand; ++i)
    spectrum[i] = Complex(spectrum[i].real() * mask[i], spectrum[i].imag() * mask[i]);
  fft2d(spectrum, true);
  for (size_t i = 0; i < kHighResBand; ++i) band[i] = network[i] + spectrum[i].real();
  return buffers.band;
}

}  // namespace skylay
