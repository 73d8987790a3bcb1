/*
 * Fills tables for a block of ground points, one double per point in rows of kBlock: a key for how
 * obliquely a photo sees the point, the pixel it projects to, and the gain that undoes vignetting
 * at given pixels. The public fill functions at the end pick a four-lane AVX2 loop or the portable
 * two-lane one, and cameras with rational distortion go through projectPoint instead. The two- and
 * four-lane versions repeat the same expressions in the same order, so a change to one has to be
 * made in the other to keep their results equal.
 */
#include "ortho/block_tables.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SKYLAY_X86 1
#endif

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace skylay {

namespace {

// Two lanes of doubles (one SSE2 register), the portable path.
typedef double V2 __attribute__((vector_size(16)));
// Comparing two V2 values gives this type: a lane is all ones where the comparison holds and 0
// where it does not, which is what select2 relies on.
typedef int64_t M2 __attribute__((vector_size(16)));

// Copying through memcpy puts no alignment demand on p, so any even or odd element of a table may
// be the start.
V2 load2(const double* p) {
  V2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void store2(double* p, V2 v) { std::memcpy(p, &v, sizeof v); }

V2 sqrt2(V2 a) {
#ifdef __SSE2__
  __m128d m;
  std::memcpy(&m, &a, sizeof m);
  m = _mm_sqrt_pd(m);
  std::memcpy(&a, &m, sizeof a);
  return a;
#else
  return V2{std::sqrt(a[0]), std::sqrt(a[1])};
#endif
}

// mask ? a : b, lane by lane, for a comparison's mask.
V2 select2(M2 mask, V2 a, V2 b) {
  M2 ia, ib;
  std::memcpy(&ia, &a, sizeof ia);
  std::memcpy(&ib, &b, sizeof ib);
  // Works on the raw bits, so a NaN in the lane that is not chosen cannot leak into the result,
  // and a chosen NaN is kept as it is.
  const M2 r = (ia & mask) | (ib & ~mask);
  V2 out;
  std::memcpy(&out, &r, sizeof out);
  return out;
}

// The vector loops hold only k1, k2, p1 and p2, so a camera for which this is true must not reach
// them.
bool rational(const Camera& cam) { return cam.k3 != 0 || cam.k4 != 0 || cam.k5 != 0 || cam.k6 != 0; }

// FULL_OPENCV's rational terms go through projectPoint itself, pixel by pixel.
void projectEach(const BlockPoints& b, const Camera& cam, const Image& img, double* us, double* vs) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int32_t r = 0; r < b.rows; ++r)
    for (int32_t c = 0; c < kBlock; ++c) {
      const int at = r * kBlock + c;
      const auto uv = projectPoint(cam, img, Vec3{b.xs[c], b.ys[r], b.heights[at]});
      // NaN in both tables marks a point that has no pixel; the vector loops store the same
      // marker.
      us[at] = uv ? uv->u : nan;
      vs[at] = uv ? uv->v : nan;
    }
}

// The key is horizontal distance over height difference, the tangent of the viewing angle from the
// vertical. A camera 100 m above a point and 50 m to the side gives 0.5. A GPS-placed photo gets 1
// more, so directly overhead it scores like a reconstructed one at 45 degrees.
void fillKeys2(const BlockPoints& b, const Vec3& C, bool gpsPlaced, double* out) {
  const V2 big = {1e9, 1e9};
  for (int32_t r = 0; r < b.rows; ++r) {
    const double y = b.ys[r];
    for (int32_t c = 0; c < kBlock; c += 2) {
      const V2 x = load2(b.xs + c);
      const V2 h = load2(b.heights + r * kBlock + c);
      const V2 rise = C.z - h;
      const V2 dx = C.x - x;
      const double dy = C.y - y;
      // The quotient is computed for both lanes and dropped where the camera is not more than 1 m
      // above the point. A NaN height fails the comparison as well and gets 1e9.
      V2 k = select2(rise > 1.0, sqrt2(dx * dx + dy * dy) / rise, big);
      if (gpsPlaced) k += 1.0;
      store2(out + r * kBlock + c, k);
    }
  }
}

// projectPoint, lane by lane in its own order of operations.
void fillProjection2(const BlockPoints& b, const Camera& cam, const Image& img, double* us, double* vs) {
  const auto& R = img.R;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const V2 none = {nan, nan};
  for (int32_t r = 0; r < b.rows; ++r) {
    const double Y = b.ys[r];
    for (int32_t c = 0; c < kBlock; c += 2) {
      const V2 X = load2(b.xs + c);
      const V2 Z = load2(b.heights + r * kBlock + c);
      const V2 zc = R[2][0] * X + R[2][1] * Y + R[2][2] * Z + img.t.z;
      const V2 xc = R[0][0] * X + R[0][1] * Y + R[0][2] * Z + img.t.x;
      const V2 yc = R[1][0] * X + R[1][1] * Y + R[1][2] * Z + img.t.y;
      // zc may be 0 or negative here; there is no branch per lane, and the select at the end
      // discards such results.
      const V2 x = xc / zc;
      const V2 y = yc / zc;
      const V2 r2 = x * x + y * y;
      // Factoring out r2 would be equal on paper but round differently, and the results would
      // drift from projectPoint's.
      const V2 radial = 1 + cam.k1 * r2 + cam.k2 * r2 * r2;
      const V2 xd = x * radial + 2 * cam.p1 * x * y + cam.p2 * (r2 + 2 * x * x);
      const V2 yd = y * radial + cam.p1 * (r2 + 2 * y * y) + 2 * cam.p2 * x * y;
      // The same depth limit as projectPoint. A NaN height makes zc NaN, which fails the test and
      // also yields the NaN marker.
      const M2 front = zc > 1e-6;
      store2(us + r * kBlock + c, select2(front, cam.fx * xd + cam.cx, none));
      store2(vs + r * kBlock + c, select2(front, cam.fy * yd + cam.cy, none));
    }
  }
}

// The gain is 1 / poly, with poly held at 0.2 or more so that it never exceeds 5. With k1 = -0.3,
// k2 = k3 = 0 and r2 = 1, poly is 0.7 and the gain about 1.43.
void fillVignetting2(const double* us, const double* vs, int32_t rows, const Vignetting& g, double* out) {
  const V2 floor = {0.2, 0.2};
  for (int32_t at = 0; at < rows * kBlock; at += 2) {
    const V2 du = load2(us + at) - g.cx, dv = load2(vs + at) - g.cy;
    const V2 r2 = (du * du + dv * dv) / g.halfDiagonal2;
    const V2 poly = 1.0 + g.k1 * r2 + g.k2 * r2 * r2 + g.k3 * r2 * r2 * r2;
    // A NaN pixel gives a NaN poly, for which poly < 0.2 is false, so the gain stays NaN instead
    // of becoming 5.
    store2(out + at, 1.0 / select2(poly < 0.2, floor, poly));
  }
}

#ifdef SKYLAY_X86
// The same four lanes at a time. Only AVX2 is enabled here, not FMA: the compiler cannot
// fuse a multiply and an add into one rounding.
#define SKYLAY_AVX2 __attribute__((target("avx2")))
typedef double V4 __attribute__((vector_size(32)));
typedef int64_t M4 __attribute__((vector_size(32)));

// These helpers carry the same target attribute as the loops that call them, so they can be
// inlined there. Code that may run without AVX2 must not call them.
SKYLAY_AVX2 inline V4 load4(const double* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

SKYLAY_AVX2 inline void store4(double* p, V4 v) { std::memcpy(p, &v, sizeof v); }

SKYLAY_AVX2 inline V4 sqrt4(V4 a) {
  __m256d m;
  std::memcpy(&m, &a, sizeof m);
  m = _mm256_sqrt_pd(m);
  std::memcpy(&a, &m, sizeof a);
  return a;
}

SKYLAY_AVX2 inline V4 select4(M4 mask, V4 a, V4 b) {
  M4 ia, ib;
  std::memcpy(&ia, &a, sizeof ia);
  std::memcpy(&ib, &b, sizeof ib);
  const M4 r = (ia & mask) | (ib & ~mask);
  V4 out;
  std::memcpy(&out, &r, sizeof out);
  return out;
}

SKYLAY_AVX2 void fillKeys4(const BlockPoints& b, const Vec3& C, bool gpsPlaced, double* out) {
  const V4 big = {1e9, 1e9, 1e9, 1e9};
  for (int32_t r = 0; r < b.rows; ++r) {
    const double y = b.ys[r];
    // Each step loads and stores four values, so kBlock has to be a multiple of 4; otherwise the
    // last step would run past the end of the row.
    for (int32_t c = 0; c < kBlock; c += 4) {
      const V4 x = load4(b.xs + c);
      const V4 h = load4(b.heights + r * kBlock + c);
      const V4 rise = C.z - h;
      const V4 dx = C.x - x;
      const double dy = C.y - y;
      V4 k = select4(rise > 1.0, sqrt4(dx * dx + dy * dy) / rise, big);
      if (gpsPlaced) k += 1.0;
      store4(out + r * kBlock + c, k);
    }
  }
}

SKYLAY_AVX2 void fillProjection4(const BlockPoints& b, const Camera& cam, const Image& img, double* us,
                                 double* vs) {
  const auto& R = img.R;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const V4 none = {nan, nan, nan, nan};
  for (int32_t r = 0; r < b.rows; ++r) {
    const double Y = b.ys[r];
    for (int32_t c = 0; c < kBlock; c += 4) {
      const V4 X = load4(b.xs + c);
      const V4 Z = load4(b.heights + r * kBlock + c);
      const V4 zc = R[2][0] * X + R[2][1] * Y + R[2][2] * Z + img.t.z;
      const V4 xc = R[0][0] * X + R[0][1] * Y + R[0][2] * Z + img.t.x;
      const V4 yc = R[1][0] * X + R[1][1] * Y + R[1][2] * Z + img.t.y;
      const V4 x = xc / zc;
      const V4 y = yc / zc;
      const V4 r2 = x * x + y * y;
      const V4 radial = 1 + cam.k1 * r2 + cam.k2 * r2 * r2;
      const V4 xd = x * radial + 2 * cam.p1 * x * y + cam.p2 * (r2 + 2 * x * x);
      const V4 yd = y * radial + cam.p1 * (r2 + 2 * y * y) + 2 * cam.p2 * x * y;
      const M4 front = zc > 1e-6;
      store4(us + r * kBlock + c, select4(front, cam.fx * xd + cam.cx, none));
      store4(vs + r * kBlock + c, select4(front, cam.fy * yd + cam.cy, none));
    }
  }
}

SKYLAY_AVX2 void fillVignetting4(const double* us, const double* vs, int32_t rows, const Vignetting& g,
                                 double* out) {
  const V4 floor = {0.2, 0.2, 0.2, 0.2};
  // No value depends on the row, so the table is walked as one flat array of rows * kBlock
  // entries.
  for (int32_t at = 0; at < rows * kBlock; at += 4) {
    const V4 du = load4(us + at) - g.cx, dv = load4(vs + at) - g.cy;
    const V4 r2 = (du * du + dv * dv) / g.halfDiagonal2;
    const V4 poly = 1.0 + g.k1 * r2 + g.k2 * r2 * r2 + g.k3 * r2 * r2 * r2;
    store4(out + at, 1.0 / select4(poly < 0.2, floor, poly));
  }
}
#endif

}  // namespace

bool avx2Supported() {
#ifdef SKYLAY_X86
  // The processor is asked once, on the first call; the fill functions can then repeat this check
  // for each block at little cost.
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
#else
  return false;
#endif
}

TableIsa bestTableIsa() {
  // SKYLAY_MAX_ISA=baseline keeps the renderer to the portable code, as on a processor
  // without AVX2: the tests compare both paths' pixels on one machine.
  static const TableIsa isa = [] {
    // Read on the first call only, so changing the variable later has no effect. A value other
    // than exactly "baseline" is ignored.
    const char* limit = std::getenv("SKYLAY_MAX_ISA");
    if (limit && std::strcmp(limit, "baseline") == 0) return TableIsa::Baseline;
    return avx2Supported() ? TableIsa::Avx2 : TableIsa::Baseline;
  }();
  return isa;
}

void fillKeys(const BlockPoints& block, const Vec3& C, bool gpsPlaced, double* out, TableIsa isa) {
#ifdef SKYLAY_X86
  // The processor is checked even when the caller asks for Avx2: without support the call falls
  // through to the two-lane loop instead of hitting an illegal instruction.
  if (isa == TableIsa::Avx2 && avx2Supported()) return fillKeys4(block, C, gpsPlaced, out);
#endif
  (void)isa;
  fillKeys2(block, C, gpsPlaced, out);
}

void fillProjection(const BlockPoints& block, const Camera& cam, const Image& img, double* us, double* vs,
                    TableIsa isa) {
  // Has to come before the choice of instruction set, since it applies to both vector loops.
  if (rational(cam)) return projectEach(block, cam, img, us, vs);
#ifdef SKYLAY_X86
  if (isa == TableIsa::Avx2 && avx2Supported()) return fillProjection4(block, cam, img, us, vs);
#endif
  (void)isa;
  fillProjection2(block, cam, img, us, vs);
}

void fillVignetting(const double* us, const double* vs, int32_t rows, const Vignetting& vig, double* out,
                    TableIsa isa) {
#ifdef SKYLAY_X86
  if (isa == TableIsa::Avx2 && avx2Supported()) return fillVignetting4(us, vs, rows, vig, out);
#endif
  (void)isa;
  fillVignetting2(us, vs, rows, vig, out);
}

}  // namespace skylay
