#pragma once
#include <cstdint>

namespace skylay {

// What a photo's samples for a block's pixels read: the decoded photo (rows of stride
// bytes, RGB; the pixels of a window of it whose first pixel is (x0, y0), which holds every
// sample's pixels), its size and clamps, the decode factor (invFactor = 1 / factor when that is exact,
// else 0), the photo's block tables (full-resolution projections and vignetting, indexed
// by block pixel), the linear-light table and the photo's gains.
struct PhotoShading {
  const uint8_t* pixels;
  int32_t x0, y0;
  int32_t width, height;
  int32_t stride;
  float colMax, rowMax;
  float invFactor, factor;
  const double* us;
  const double* vs;
  const double* vigs;
  const float* toLinear;  // 1024 entries
  double gain[3];
};

// Whether the renderer uses sampleContributions8: the processor runs it and bestTableIsa
// is Avx2.
bool sampleContributionsSupported();

// For the block pixels at[0 .. 7] with weights weight[0 .. 7]: what each adds to its
// pixel's linear-light sum, out[channel][lane] = float(toLinear(sample) * weight *
// vignetting * gain), with exactly the operations of the one-sample path (the sample
// position, the bilinear sample, the table index). False (and out untouched) when a
// sample falls on the photo's last square of pixels (or, in a photo one pixel wide or high,
// past its last column or row), whose eight-byte reads would pass the photo's end: the
// one-sample path takes it. The photo must hold fewer than 2^31 - 8 bytes. unit gets the sRGB table index of each
// channel (0 ... 4095) that a pixel with this sample alone, at weight 1, takes:
// int(out * 4095 + 0.5), clamped.
bool sampleContributions8(const PhotoShading& s, const int32_t at[8], const double weight[8], float out[3][8],
                          int32_t unit[3][8]);

// sampleContributions8 at weight 1 for all eight pixels, giving unit alone.
bool sampleUnits8(const PhotoShading& s, const int32_t at[8], int32_t unit[3][8]);

}  // namespace skylay
