/*
 * Checks how the low frequencies of a coarse band are put back into a network's fine band: reading
 * the mask, enlarging 128 x 128 to 512 x 512, the FFT and the blend that joins them. Expected
 * values come from a kernel formula, a directly summed transform and a plain radix-2 loop. The
 * blend tests use masks whose result is known in advance: all zero, all one, and a single weight
 * at zero frequency. Random input is seeded, so a failure repeats.
 */
#include "satellite/lowpass_blend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>

#include "support/test_support.h"

namespace skylay {
namespace {

using Complex = std::complex<float>;

std::vector<float> randomBand(size_t n, unsigned seed, float lo = 0.0f, float hi = 1.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

std::string maskFileBytes(const std::vector<float>& centred) {
  return std::string(reinterpret_cast<const char*>(centred.data()), centred.size() * sizeof(float));
}

// Keys kernel evaluated independently of the code under test.
double keysRef(double x) {
  // Both pieces are 0 at x = 1 and the outer one is 0 again at x = 2, so the kernel is continuous.
  // keysRef(0) is 1, so a sample that is hit exactly keeps its value.
  x = std::fabs(x);
  if (x <= 1) return (1.25 * x - 2.25) * x * x + 1;
  if (x < 2) return ((-0.75 * x + 3.75) * x - 6) * x + 3;
  return 0;
}

TEST(LowpassMask, SwapsQuadrantsAndIgnoresTrailingBytes) {
  test::TempDir dir;
  std::vector<float> centred(kHighResBand);
  // Weights in [0, 1] that still tell every position apart.
  auto weight = [](size_t i) { return static_cast<float>(i) / (kHighResBand - 1); };
  for (size_t i = 0; i < centred.size(); ++i) centred[i] = weight(i);
  test::writeFile(dir.file("long.f32"), maskFileBytes(centred) + "x");
  auto mask = readLowpassMask(dir.file("long.f32"));
  ASSERT_EQ(mask.size(), kHighResBand);
  // Zero frequency (file 256, 256) moves to (0, 0).
  EXPECT_EQ(mask[0], weight(256 * 512 + 256));
  // The zero at file position (0, 0) lands here, since each index moves by 256 modulo 512. On the
  // next line row 3 comes from 259, and column 510 from 510 + 256 - 512 = 254.
  EXPECT_EQ(mask[size_t(256) * 512 + 256], 0.0f);
  EXPECT_EQ(mask[size_t(3) * 512 + 510], weight(259 * 512 + 254));
}

TEST(LowpassMask, ShortMissingOrOutOfRangeFileFails) {
  test::TempDir dir;
  test::writeFile(dir.file("short.f32"), std::string(kHighResBand * 4 - 1, '\0'));
  std::vector<std::string> paths = {dir.file("short.f32"), dir.file("missing.f32"), dir.path().string()};
  // One bad weight anywhere spoils the file; the ends 0 and 1 themselves are fine.
  const float bad[] = {std::nanf(""), std::numeric_limits<float>::infinity(), -1e-7f, 1.0000001f};
  for (size_t k = 0; k < std::size(bad); ++k) {
    std::vector<float> centred(kHighResBand, k % 2 ? 1.0f : 0.0f);
    // The bad weight lands at 0, 77777, 155554 and 233331, over a background of 0 or 1 in turn, so
    // checking just the start of the file is not enough.
    centred[(k * 77777) % kHighResBand] = bad[k];
    paths.push_back(dir.file("bad" + std::to_string(k) + ".f32"));
    test::writeFile(paths.back(), maskFileBytes(centred));
  }
  for (const std::string& path : paths) {
    try {
      readLowpassMask(path);
      ADD_FAILURE() << "no failure for " << path;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "bad mask file " + path);
    }
  }
}

TEST(Bicubic, ConstantBandStaysConstant) {
  std::vector<float> in(kLowResBand, 0.2f), out(kHighResBand);
  upscaleBicubic4(in, out);
  for (float v : out) ASSERT_NEAR(v, 0.2f, 1e-6f);
}

TEST(Bicubic, EdgeColumnsClampTaps) {
  // Rows are identical, so the vertical pass leaves each column's value as it is.
  std::vector<float> in(kLowResBand, 0.0f), out(kHighResBand);
  // With the 1s in column 1 alone, an output value equals the weight of the tap that reads that
  // column. For column 0 that is keysRef(1.375), about -0.11, so negative overshoot must survive.
  for (int r = 0; r < kLowResTile; ++r) in[size_t(r) * kLowResTile + 1] = 1.0f;
  upscaleBicubic4(in, out);
  // Column 0: s = -0.375, taps 0, 0, 0, 1 with t = 0.625; only the last one sees the 1.
  EXPECT_NEAR(out[0], keysRef(2 - 0.625), 1e-6);
  // Column 2: s = 0.125, f = 0, taps -1 (clamped to 0), 0, 1, 2.
  EXPECT_NEAR(out[2], keysRef(1 - 0.125), 1e-6);
  for (int r = 0; r < kLowResTile; ++r) {
    in[size_t(r) * kLowResTile + 1] = 0.0f;
    in[size_t(r) * kLowResTile + 127] = 1.0f;
  }
  // The two clamped taps read column 127 as well, so three weights add up to about 1.11; the
  // result must not be clipped to 1.
  upscaleBicubic4(in, out);
  // Column 511: s = 127.375, taps 126, 127, 127, 127 with t = 0.375.
  EXPECT_NEAR(out[size_t(300) * 512 + 511], keysRef(0.375) + keysRef(0.625) + keysRef(1.625), 1e-6);
}

TEST(Fft512, ImpulseGivesOnesAndMatchesDirectTransform) {
  std::vector<Complex> a(512);
  a[0] = 1.0f;
  fft512(a.data(), false);
  for (const Complex& v : a) {
    ASSERT_EQ(v.real(), 1.0f);
    ASSERT_EQ(v.imag(), 0.0f);
  }
  // Sign conventions: forward uses e^{-2 pi i k n / N}, inverse e^{+...} / N.
  auto re = randomBand(512, 1, -1, 1), im = randomBand(512, 2, -1, 1);
  for (bool inverse : {false, true}) {
    for (int i = 0; i < 512; ++i) a[i] = Complex(re[i], im[i]);
    fft512(a.data(), inverse);
    for (int k : {0, 1, 7, 255, 256, 511}) {
      std::complex<double> sum = 0;
      for (int n = 0; n < 512; ++n) {
        double ang = (inverse ? 2 : -2) * std::numbers::pi * k * n / 512;
        sum += std::complex<double>(re[n], im[n]) * std::polar(1.0, ang);
      }
      if (inverse) sum /= 512.0;
      // The inverse divides by 512, so its tolerance shrinks by the same factor.
      EXPECT_NEAR(a[k].real(), sum.real(), 2e-4 * (inverse ? 1.0 / 512 : 1.0)) << k;
      EXPECT_NEAR(a[k].imag(), sum.imag(), 2e-4 * (inverse ? 1.0 / 512 : 1.0)) << k;
    }
  }
}

// The transform exactly as described: bit reversal, then stages whose twiddle factor is
// advanced by repeated single-precision products (spelled out, so that no compile-time
// folding changes them), one complex butterfly at a time.
void referenceFft512(Complex* a, bool inverse) {
  // j is i with its nine bits reversed, kept up to date by adding 1 from the top bit down: i = 1,
  // 2, 3 gives j = 256, 128, 384. The test i < j swaps each pair once; without it a second swap
  // would undo the first.
  for (int i = 1, j = 0; i < 512; ++i) {
    int bit = 256;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (int len = 2; len <= 512; len <<= 1) {
    double angle = (inverse ? 2 : -2) * std::numbers::pi / len;
    Complex wlen(float(std::cos(angle)), float(std::sin(angle)));
    for (int i = 0; i < 512; i += len) {
      Complex w(1, 0);
      for (int j = 0; j < len / 2; ++j) {
        Complex u = a[i + j], v = a[i + j + len / 2] * w;
        a[i + j] = u + v;
        a[i + j + len / 2] = u - v;
        // Rounding error builds up in w from product to product and is part of what is compared:
        // twiddles taken straight from cos and sin could differ in their last bits.
        w = Complex(w.real() * wlen.real() - w.imag() * wlen.imag(),
                    w.real() * wlen.imag() + w.imag() * wlen.real());
      }
    }
  }
  if (inverse)
    for (int i = 0; i < 512; ++i) a[i] *= 1.0f / 512;
}

// Comparing bytes tells -0.0 from 0.0, which == does not. NaNs match whatever their payload, as ==
// would reject a NaN even against itself.
bool sameFloat(float a, float b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, 4) == 0; }

TEST(Fft512, SameOperationsAsThePlainRadix2Loop) {
  auto re = randomBand(512, 8, -1, 1), im = randomBand(512, 9, -1, 1);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  for (int withSpecials = 0; withSpecials < 2; ++withSpecials) {
    for (bool inverse : {false, true}) {
      std::vector<Complex> a(512), ref(512);
      for (int i = 0; i < 512; ++i) a[i] = Complex(re[i], im[i]);
      // The second round plants infinities, a NaN and a negative zero, where reordered or
      // simplified arithmetic can give another result even if it agrees on ordinary numbers.
      if (withSpecials) {
        a[3] = Complex(inf, 0);
        a[100] = Complex(nan, 1);
        a[301] = Complex(inf, -inf);
        a[77] = Complex(-0.0f, -0.0f);
      }
      ref = a;
      fft512(a.data(), inverse);
      referenceFft512(ref.data(), inverse);
      for (int i = 0; i < 512; ++i) {
        ASSERT_TRUE(sameFloat(a[i].real(), ref[i].real())) << i << " " << a[i] << " " << ref[i];
        ASSERT_TRUE(sameFloat(a[i].imag(), ref[i].imag())) << i << " " << a[i] << " " << ref[i];
      }
    }
  }
}

TEST(Fft, ForwardThenInverseRoundTrips) {
  auto re = randomBand(kHighResBand, 3), im = randomBand(kHighResBand, 4);
  std::vector<Complex> a(kHighResBand);
  for (size_t i = 0; i < a.size(); ++i) a[i] = Complex(re[i], im[i]);
  std::vector<Complex> row(a.begin(), a.begin() + 512);
  fft512(row.data(), false);
  fft512(row.data(), true);
  for (int i = 0; i < 512; ++i) ASSERT_NEAR(row[i].real(), re[i], 1e-5f);
  fft2d(a.data(), false);
  // The 2-D zero frequency is the plain sum.
  double sum = 0;
  for (float v : re) sum += v;
  EXPECT_NEAR(a[0].real(), sum, 1e-4 * sum);
  fft2d(a.data(), true);
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_NEAR(a[i].real(), re[i], 1e-5f) << i;
    ASSERT_NEAR(a[i].imag(), im[i], 1e-5f) << i;
  }
}

// Common start of the blend tests. The network band reaches down to -0.2 and has a NaN at 10 and a
// negative at 11, so each test also meets the clamping to 0. The mask is in transform order.
struct BlendCase {
  std::vector<float> network, input, mask;
  BlendBuffers buffers;
  BlendCase() : network(randomBand(kHighResBand, 5, -0.2f, 1.0f)), input(randomBand(kLowResBand, 6)),
                mask(kHighResBand, 0.0f) {
    network[10] = std::numeric_limits<float>::quiet_NaN();
    network[11] = -0.1f;
  }
};

TEST(RestoreLowFrequencies, ZeroMaskKeepsClampedNetworkBand) {
  BlendCase c;
  // The blend clamps the network band in place, so the original has to be copied first.
  auto original = c.network;
  auto out = restoreLowFrequencies(c.network, c.input, c.mask, c.buffers);
  for (size_t i = 0; i < kHighResBand; ++i) {
    // NaN > 0 is false, so NaN becomes 0 along with the negatives. The match is exact: with a zero
    // mask no rounding from the transforms may reach the output.
    float clamped = original[i] > 0 ? original[i] : 0.0f;
    ASSERT_EQ(out[i], clamped) << i;
    ASSERT_EQ(c.network[i], clamped) << i;
  }
}

TEST(RestoreLowFrequencies, FullMaskGivesEnlargement) {
  BlendCase c;
  std::fill(c.mask.begin(), c.mask.end(), 1.0f);
  std::vector<float> expected(kHighResBand);
  upscaleBicubic4(c.input, expected);
  auto out = restoreLowFrequencies(c.network, c.input, c.mask, c.buffers);
  for (size_t i = 0; i < kHighResBand; ++i) ASSERT_NEAR(out[i], expected[i], 1e-5f) << i;
  // Same buffers on a second call: nothing of the first call leaks into it.
  std::vector<float> input2(kLowResBand, 0.2f);
  auto network2 = randomBand(kHighResBand, 7);
  out = restoreLowFrequencies(network2, input2, c.mask, c.buffers);
  for (size_t i = 0; i < kHighResBand; ++i) ASSERT_NEAR(out[i], 0.2f, 1e-5f) << i;
}

TEST(RestoreLowFrequencies, DcOnlyMaskAddsMeanDifference) {
  BlendCase c;
  c.mask[0] = 1.0f;  // transform order: file position (256, 256)
  std::vector<float> enlarged(kHighResBand);
  upscaleBicubic4(c.input, enlarged);
  double mean = 0;
  // Passing zero frequency alone reduces the difference of the two bands to its mean. That mean
  // needs the clamped network band, as the raw NaN at 10 would turn the sum into NaN.
  for (size_t i = 0; i < kHighResBand; ++i)
    mean += enlarged[i] - (c.network[i] > 0 ? c.network[i] : 0.0f);
  mean /= double(kHighResBand);
  auto original = c.network;
  auto out = restoreLowFrequencies(c.network, c.input, c.mask, c.buffers);
  for (size_t i = 0; i < kHighResBand; ++i) {
    float clamped = original[i] > 0 ? original[i] : 0.0f;
    ASSERT_NEAR(out[i], clamped + mean, 1e-5) << i;
  }
}

}  // namespace
}  // namespace skylay
