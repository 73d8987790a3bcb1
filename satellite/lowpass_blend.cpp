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
// so computing it once gives the same values as recomputing it per block. Real and imaginary
// parts apart; the stage of half-length h occupies [h, 2h).
struct Twiddles {
  alignas(16) float re[2][kN];
  alignas(16) float im[2][kN];
};

const Twiddles& twiddles() {
  static const Twiddles table = [] {
    Twiddles t{};
    for (int dir = 0; dir < 2; ++dir) {
      for (int len = 2; len <= kN; len <<= 1) {
        double angle = (dir == 0 ? -2.0 : 2.0) * std::numbers::pi / len;
        Complex wlen(static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)));
        Complex w(1.0f, 0.0f);
        for (int j = 0; j < len / 2; ++j) {
          t.re[dir][len / 2 + j] = w.real();
          t.im[dir][len / 2 + j] = w.imag();
          // Spelled out: a compiler may fold a constant std::complex product with correct
          // rounding, which would give other factors than the product computed at run time.
          w = Complex(w.real() * wlen.real() - w.imag() * wlen.imag(),
                      w.real() * wlen.imag() + w.imag() * wlen.real());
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

// One 512-point transform held as real and imaginary parts apart.
struct SplitBuffer {
  alignas(16) float re[kN];
  alignas(16) float im[kN];
};

// One butterfly with the ordinary complex product (the library's handling of inf and NaN).
inline void butterfly(float* lr, float* li, float* hr, float* hi, float wr, float wi) {
  Complex u(*lr, *li);
  Complex v = Complex(*hr, *hi) * Complex(wr, wi);
  Complex sum = u + v, diff = u - v;
  *lr = sum.real(), *li = sum.imag();
  *hr = diff.real(), *hi = diff.imag();
}

using Vec4 = float __attribute__((vector_size(16)));

inline Vec4 load4(const float* p) {
  Vec4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(float* p, Vec4 v) { std::memcpy(p, &v, sizeof v); }

// One of the two shortest stages (half 1 or 2) of fftSplit, four butterflies at a time.
// The shuffles are constants so that both GCC and clang take __builtin_shufflevector.
template <int half>
void shortStage(float* re, float* im, const float* twr, const float* twi) {
  static_assert(half == 1 || half == 2);
  const Vec4 wr = half == 1 ? Vec4{twr[1], twr[1], twr[1], twr[1]}
                            : Vec4{twr[2], twr[3], twr[2], twr[3]};
  const Vec4 wi = half == 1 ? Vec4{twi[1], twi[1], twi[1], twi[1]}
                            : Vec4{twi[2], twi[3], twi[2], twi[3]};
  auto low = [](Vec4 a, Vec4 b) {
    if constexpr (half == 1) return __builtin_shufflevector(a, b, 0, 2, 4, 6);
    else return __builtin_shufflevector(a, b, 0, 1, 4, 5);
  };
  auto high = [](Vec4 a, Vec4 b) {
    if constexpr (half == 1) return __builtin_shufflevector(a, b, 1, 3, 5, 7);
    else return __builtin_shufflevector(a, b, 2, 3, 6, 7);
  };
  // From the sums s and differences d back to element order.
  auto backA = [](Vec4 s, Vec4 d) {
    if constexpr (half == 1) return __builtin_shufflevector(s, d, 0, 4, 1, 5);
    else return __builtin_shufflevector(s, d, 0, 1, 4, 5);
  };
  auto backB = [](Vec4 s, Vec4 d) {
    if constexpr (half == 1) return __builtin_shufflevector(s, d, 2, 6, 3, 7);
    else return __builtin_shufflevector(s, d, 2, 3, 6, 7);
  };
  for (int i = 0; i < kN; i += 8) {
    Vec4 ra = load4(re + i), rb = load4(re + i + 4);
    Vec4 ia = load4(im + i), ib = load4(im + i + 4);
    Vec4 ur = low(ra, rb), ui = low(ia, ib);
    Vec4 xr = high(ra, rb), xi = high(ia, ib);
    Vec4 vr = xr * wr - xi * wi;
    Vec4 vi = xr * wi + xi * wr;
    auto bothNan = (vr != vr) & (vi != vi);
    if (bothNan[0] | bothNan[1] | bothNan[2] | bothNan[3]) {
      for (int b = i; b < i + 8; b += 2 * half)
        for (int j = 0; j < half; ++j)
          butterfly(re + b + j, im + b + j, re + b + j + half, im + b + j + half,
                    twr[half + j], twi[half + j]);
      continue;
    }
    Vec4 sr = ur + vr, si = ui + vi, dr = ur - vr, di = ui - vi;
    store4(re + i, backA(sr, dr));
    store4(re + i + 4, backB(sr, dr));
    store4(im + i, backA(si, di));
    store4(im + i + 4, backB(si, di));
  }
}

// The radix-2 transform on split parts. Four butterflies at a time compute the same
// single-precision operations as the scalar complex product (no fused multiply-add); a
// product whose both parts come out NaN is redone by the library's product, as it would.
void fftSplit(float* re, float* im, bool inverse) {
  for (auto [i, j] : bitReversalSwaps()) {
    std::swap(re[i], re[j]);
    std::swap(im[i], im[j]);
  }
  const Twiddles& tw = twiddles();
  const float* twr = tw.re[inverse ? 1 : 0];
  const float* twi = tw.im[inverse ? 1 : 0];
  // The two shortest stages pair elements inside each group of 8: gather the low and the
  // high halves of four butterflies into vectors, then put them back.
  shortStage<1>(re, im, twr, twi);
  shortStage<2>(re, im, twr, twi);
  for (int half = 4; half < kN; half <<= 1) {
    for (int i = 0; i < kN; i += 2 * half) {
      float* lr = re + i;
      float* li = im + i;
      float* hr = lr + half;
      float* hi = li + half;
      for (int j = 0; j < half; j += 4) {
        Vec4 xr = load4(hr + j), xi = load4(hi + j);
        Vec4 wr = load4(twr + half + j), wi = load4(twi + half + j);
        Vec4 vr = xr * wr - xi * wi;
        Vec4 vi = xr * wi + xi * wr;
        auto bothNan = (vr != vr) & (vi != vi);
        if (bothNan[0] | bothNan[1] | bothNan[2] | bothNan[3]) {
          for (int k = 0; k < 4; ++k)
            butterfly(lr + j + k, li + j + k, hr + j + k, hi + j + k, twr[half + j + k],
                      twi[half + j + k]);
          continue;
        }
        Vec4 ur = load4(lr + j), ui = load4(li + j);
        store4(lr + j, ur + vr);
        store4(li + j, ui + vi);
        store4(hr + j, ur - vr);
        store4(hi + j, ui - vi);
      }
    }
  }
  if (inverse) {
    const float scale = 1.0f / 512.0f;
    for (int i = 0; i < kN; ++i) re[i] *= scale, im[i] *= scale;
  }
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
    throw std::runtime_error("bad mask file " + path);
  // A weight outside [0, 1] (or NaN) would amplify or poison every tile of the output.
  for (float v : file)
    if (!(v >= 0.0f && v <= 1.0f)) throw std::runtime_error("bad mask file " + path);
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
  SplitBuffer b;
  for (int i = 0; i < kN; ++i) b.re[i] = a[i].real(), b.im[i] = a[i].imag();
  fftSplit(b.re, b.im, inverse);
  for (int i = 0; i < kN; ++i) a[i] = Complex(b.re[i], b.im[i]);
}

void fft2d(Complex* a, bool inverse) {
  std::vector<SplitBuffer> columns(kColumnBatch);
  for (int r = 0; r < kN; ++r) {
    Complex* row = a + size_t(r) * kN;
    SplitBuffer& b = columns[0];
    for (int i = 0; i < kN; ++i) b.re[i] = row[i].real(), b.im[i] = row[i].imag();
    fftSplit(b.re, b.im, inverse);
    for (int i = 0; i < kN; ++i) row[i] = Complex(b.re[i], b.im[i]);
  }
  for (int c0 = 0; c0 < kN; c0 += kColumnBatch) {
    for (int r = 0; r < kN; ++r) {
      const Complex* src = a + size_t(r) * kN + c0;
      for (int k = 0; k < kColumnBatch; ++k) {
        columns[k].re[r] = src[k].real();
        columns[k].im[r] = src[k].imag();
      }
    }
    for (SplitBuffer& b : columns) fftSplit(b.re, b.im, inverse);
    for (int r = 0; r < kN; ++r) {
      Complex* dst = a + size_t(r) * kN + c0;
      for (int k = 0; k < kColumnBatch; ++k) dst[k] = Complex(columns[k].re[r], columns[k].im[r]);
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
