#include "ortho/sample_contributions.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SKYLAY_X86 1
#endif

#include <cstring>

#include "ortho/block_tables.h"

namespace skylay {

bool sampleContributionsSupported() { return bestTableIsa() == TableIsa::Avx2; }

#ifdef SKYLAY_X86
namespace {

// Only AVX2 is enabled, not FMA: no multiply and add can fuse into one rounding.
#define SKYLAY_AVX2 __attribute__((target("avx2")))

// std::clamp(v, lo, hi) lane by lane, signed zeros included.
SKYLAY_AVX2 inline __m256 clamp8(__m256 v, __m256 lo, __m256 hi) {
  v = _mm256_blendv_ps(v, lo, _mm256_cmp_ps(v, lo, _CMP_LT_OQ));
  return _mm256_blendv_ps(v, hi, _mm256_cmp_ps(hi, v, _CMP_LT_OQ));
}

SKYLAY_AVX2 inline __m256 join(__m128 lo, __m128 hi) { return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1); }

// The sample position in the decoded photo of full-resolution coordinates (8 lanes of
// doubles in two halves): (float(u) + 0.5) / factor - 0.5.
SKYLAY_AVX2 inline __m256 position(__m256d lo, __m256d hi, const PhotoShading& s) {
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 p = _mm256_add_ps(join(_mm256_cvtpd_ps(lo), _mm256_cvtpd_ps(hi)), half);
  const __m256 q = s.invFactor > 0 ? _mm256_mul_ps(p, _mm256_set1_ps(s.invFactor))
                                   : _mm256_div_ps(p, _mm256_set1_ps(s.factor));
  return _mm256_sub_ps(q, half);
}

SKYLAY_AVX2 inline __m256 channel(__m256i word, int shift) {
  return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(word, shift), _mm256_set1_epi32(255)));
}

// A block table's entries at the eight pixels, in two halves: plain loads for a run of
// neighbouring pixels (the common case), else gathers. (The masked gathers: the plain
// ones leave their source register undefined, which g++ 12 warns about.)
SKYLAY_AVX2 inline void table8(const double* t, const int32_t at[8], bool run, __m256d& lo, __m256d& hi) {
  if (run) {
    lo = _mm256_loadu_pd(t + at[0]);
    hi = _mm256_loadu_pd(t + at[0] + 4);
    return;
  }
  const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  lo = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), t, _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), all, 8);
  hi = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), t, _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 4)), all,
                                8);
}

// The low four bytes of each 64-bit lane of x (lanes 0, 1, 4, 5) and y (2, 3, 6, 7), in
// lane order.
SKYLAY_AVX2 inline __m256i lows(__m256i x, __m256i y) {
  return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(x), _mm256_castsi256_ps(y), _MM_SHUFFLE(2, 0, 2, 0)));
}

// The four bytes at each of the eight offsets (left) and the four three bytes further on
// (right): one eight-byte load per offset covers both. Loads one by one: the gather
// instruction is slower than plain loads on the processors this runs on.
SKYLAY_AVX2 inline void pairs8(const uint8_t* base, const int32_t off[8], int32_t delta, __m256i& left,
                               __m256i& right) {
  const auto word = [&](int k) {
    long long w;
    std::memcpy(&w, base + off[k] + delta, sizeof w);
    return w;
  };
  // Offsets 0, 1, 4, 5 and 2, 3, 6, 7: the shuffle below then puts lane k at k.
  const __m256i a = _mm256_set_epi64x(word(5), word(4), word(1), word(0));
  const __m256i b = _mm256_set_epi64x(word(7), word(6), word(3), word(2));
  left = lows(a, b);
  right = lows(_mm256_srli_epi64(a, 24), _mm256_srli_epi64(b, 24));
}

// kAlone: every weight is 1 and only unit is wanted (weight and out are not read or
// written); toLinear * 1 is toLinear itself, so that multiplication is left out.
template <bool kAlone>
SKYLAY_AVX2 bool contributions8(const PhotoShading& s, const int32_t at[8], const double weight[8], float out[3][8],
                                int32_t unit[3][8]) {
  bool run = true;
  for (int k = 1; k < 8; ++k) run &= at[k] == at[0] + k;
  __m256d uLo, uHi, vLo, vHi;
  table8(s.us, at, run, uLo, uHi);
  table8(s.vs, at, run, vLo, vHi);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 col = clamp8(position(uLo, uHi, s), zero, _mm256_set1_ps(s.colMax));
  const __m256 row = clamp8(position(vLo, vHi, s), zero, _mm256_set1_ps(s.rowMax));
  const __m256i j = _mm256_cvttps_epi32(col);
  const __m256i i = _mm256_cvttps_epi32(row);
  // The last column or row, or the last square (whose eight-byte reads would pass the end).
  const __m256i w2 = _mm256_set1_epi32(s.width - 2), h2 = _mm256_set1_epi32(s.height - 2);
  const __m256i edge = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpgt_epi32(j, w2), _mm256_cmpgt_epi32(i, h2)),
      _mm256_and_si256(_mm256_cmpeq_epi32(j, w2), _mm256_cmpeq_epi32(i, h2)));
  if (!_mm256_testz_si256(edge, edge)) return false;

  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 fu = _mm256_sub_ps(col, _mm256_cvtepi32_ps(j));
  const __m256 fv = _mm256_sub_ps(row, _mm256_cvtepi32_ps(i));
  const __m256 gu = _mm256_sub_ps(one, fu), gv = _mm256_sub_ps(one, fv);
  const __m256i stride = _mm256_set1_epi32(s.stride);
  const __m256i three = _mm256_set1_epi32(3);
  const __m256i off = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(i, _mm256_set1_epi32(s.y0)), stride),
                                       _mm256_mullo_epi32(_mm256_sub_epi32(j, _mm256_set1_epi32(s.x0)), three));
  alignas(32) int32_t offs[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(offs), off);
  __m256i w00, w01, w10, w11;
  pairs8(s.pixels, offs, 0, w00, w01);
  pairs8(s.pixels, offs, s.stride, w10, w11);

  __m256d gLo, gHi;
  table8(s.vigs, at, run, gLo, gHi);
  __m256d wLo = _mm256_set1_pd(1.0), wHi = wLo;
  if constexpr (!kAlone) wLo = _mm256_loadu_pd(weight), wHi = _mm256_loadu_pd(weight + 4);
  for (int ch = 0; ch < 3; ++ch) {
    const int shift = 8 * ch;
    const __m256 top = _mm256_add_ps(_mm256_mul_ps(channel(w00, shift), gu), _mm256_mul_ps(channel(w01, shift), fu));
    const __m256 bottom =
        _mm256_add_ps(_mm256_mul_ps(channel(w10, shift), gu), _mm256_mul_ps(channel(w11, shift), fu));
    const __m256 sample = _mm256_add_ps(_mm256_mul_ps(top, gv), _mm256_mul_ps(bottom, fv));
    __m256i li = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(sample, _mm256_set1_ps(4.0117645f)),
                                                   _mm256_set1_ps(0.5f)));
    li = _mm256_min_epu32(li, _mm256_set1_epi32(1023));
    alignas(32) int32_t lis[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lis), li);
    const float* t = s.toLinear;
    const __m256 lin = _mm256_setr_ps(t[lis[0]], t[lis[1]], t[lis[2]], t[lis[3]], t[lis[4]], t[lis[5]], t[lis[6]], t[lis[7]]);
    // toLinear times weight, vignetting and gain, in that order, in double.
    const __m256d gain = _mm256_set1_pd(s.gain[ch]);
    __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(lin));
    __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(lin, 1));
    if constexpr (!kAlone) {
      lo = _mm256_mul_pd(lo, wLo);
      hi = _mm256_mul_pd(hi, wHi);
    }
    lo = _mm256_mul_pd(_mm256_mul_pd(lo, gLo), gain);
    hi = _mm256_mul_pd(_mm256_mul_pd(hi, gHi), gain);
    const __m256 c = join(_mm256_cvtpd_ps(lo), _mm256_cvtpd_ps(hi));
    if constexpr (!kAlone) _mm256_storeu_ps(out[ch], c);
    // A pixel's sum starts at zero; alone at weight 1 it is its own mean.
    const __m256 mean = _mm256_add_ps(zero, c);
    __m256i si = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(mean, _mm256_set1_ps(4095.0f)), _mm256_set1_ps(0.5f)));
    si = _mm256_min_epi32(_mm256_max_epi32(si, _mm256_setzero_si256()), _mm256_set1_epi32(4095));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(unit[ch]), si);
  }
  return true;
}

}  // namespace
#endif

bool sampleContributions8(const PhotoShading& s, const int32_t at[8], const double weight[8], float out[3][8],
                          int32_t unit[3][8]) {
#ifdef SKYLAY_X86
  if (avx2Supported()) return contributions8<false>(s, at, weight, out, unit);
#endif
  (void)s, (void)at, (void)weight, (void)out, (void)unit;
  return false;
}

bool sampleUnits8(const PhotoShading& s, const int32_t at[8], int32_t unit[3][8]) {
#ifdef SKYLAY_X86
  if (avx2Supported()) return contributions8<true>(s, at, nullptr, nullptr, unit);
#endif
  (void)s, (void)at, (void)unit;
  return false;
}

}  // namespace skylay
