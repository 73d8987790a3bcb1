#include "ortho/tile_renderer.h"

#include <omp.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <utility>

#include "core/parallel.h"
#include "core/progress.h"
#include "ortho/block_tables.h"
#include "ortho/surface_model.h"
#include "ortho/tile_order.h"
#include "ortho/sample_contributions.h"

namespace skylay {

namespace {

// Two lanes of doubles: R and G of a sample in linear light.
typedef double V2 __attribute__((vector_size(16)));

// Four lanes of floats: a photo sample's R, G, B (and a spare lane) side by side, each
// channel with exactly the scalar operations.
typedef float V4f __attribute__((vector_size(16)));
typedef int32_t V4i __attribute__((vector_size(16)));

// Bytes p[0 .. 3] as floats.
V4f bytes4(const uint8_t* p) {
  uint32_t word;
  std::memcpy(&word, p, sizeof word);
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128();
  __m128i b = _mm_cvtsi32_si128(static_cast<int>(word));
  b = _mm_unpacklo_epi16(_mm_unpacklo_epi8(b, zero), zero);
  const __m128 f = _mm_cvtepi32_ps(b);
  V4f out;
  std::memcpy(&out, &f, sizeof out);
  return out;
#else
  const V4i v = {static_cast<int32_t>(word & 255), static_cast<int32_t>(word >> 8 & 255),
                 static_cast<int32_t>(word >> 16 & 255), static_cast<int32_t>(word >> 24)};
  return __builtin_convertvector(v, V4f);
#endif
}

// bilinearRgb with the three channels in one register; the spare lane holds a neighbour's
// value, never used. Reading four bytes of the image's last pixel would pass its end, so
// the last square of pixels (and a one-pixel-wide or -high image) keeps to the scalar code.
// What a sample needs of a decoded photo, worked out once per tile and photo. The photo
// may hold only a window of its pixels: width and height (and the clamps) are the whole
// decoded photo's, pixels and stride the window's, whose first pixel is (x0, y0).
struct PhotoView {
  const RgbImage* image = nullptr;
  const uint8_t* pixels = nullptr;
  int32_t width = 0, height = 0;
  size_t stride = 0;
  float colMax = 0, rowMax = 0;  // the clamps of bilinearRgb
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool whole = true;

  PhotoView() = default;
  explicit PhotoView(const RgbWindow& img)
      : image(&img),
        pixels(img.pixels.data()),
        width(img.fullWidth),
        height(img.fullHeight),
        stride(static_cast<size_t>(img.width) * 3),
        colMax(std::max(0.0f, static_cast<float>(img.fullWidth - 1.001))),
        rowMax(std::max(0.0f, static_cast<float>(img.fullHeight - 1.001))),
        x0(img.window.x0),
        y0(img.window.y0),
        x1(img.window.x1),
        y1(img.window.y1),
        whole(img.whole()) {}

  // Whether the sample at (col, row), before its clamps, reads only pixels the photo holds:
  // its square of four, and the two bytes past it that the kernel's eight-byte loads take.
  // The last column and row are read by the scalar code, which needs the whole photo.
  bool holds(float col, float row) const {
    if (whole) return true;
    const int j = static_cast<int>(std::clamp(col, 0.0f, colMax));
    const int i = static_cast<int>(std::clamp(row, 0.0f, rowMax));
    return j >= x0 && j + 3 <= x1 && i >= y0 && i + 2 <= y1;
  }
};

V4f sampleRgb(const PhotoView& img, float col, float row) {
  col = std::clamp(col, 0.0f, img.colMax);
  row = std::clamp(row, 0.0f, img.rowMax);
  const int j = static_cast<int>(col);
  const int i = static_cast<int>(row);
  const size_t stride = img.stride;
  if (j + 1 >= img.width || i + 1 >= img.height || (j + 2 == img.width && i + 2 == img.height)) {
    float out[3];
    bilinearRgb(*img.image, col, row, out);
    return V4f{out[0], out[1], out[2], 0};
  }
  const float fu = col - j;
  const float fv = row - i;
  const uint8_t* p00 = img.pixels + static_cast<size_t>(i - img.y0) * stride + static_cast<size_t>(j - img.x0) * 3;
  const V4f top = bytes4(p00) * (1 - fu) + bytes4(p00 + 3) * fu;
  const V4f bottom = bytes4(p00 + stride) * (1 - fu) + bytes4(p00 + stride + 3) * fu;
  return top * (1 - fv) + bottom * fv;
}

struct Candidate {
  int32_t index;  // into the model's images
  Vec3 centre;    // of the camera, kept here for the ranking's sake
  bool gpsPlaced;
  const Image* image;
  const Camera* camera;
  double halfDiagonal2;  // squared half diagonal of the full-resolution photo (vignetting)
  double uMax, vMax;     // the last columns and rows a projection may land on
  ImageCache::Photo photo;     // taken from the cache on first use
  PhotoView view;              // of photo, once it is there
  ImageCache::Future pending;  // while another thread decodes the photo
  bool wantWhole = false;      // a pixel's sample lies outside the photo's window
};

// A ranking entry; ordered by key, ties by candidate position.
struct Ranked {
  double key;
  int pos;
  bool operator<(const Ranked& o) const { return key < o.key || (key == o.key && pos < o.pos); }
  // Field by field: an entry stored moments before as a double and an int is read back
  // the same way, which the processor forwards from its stores at once (a whole-struct
  // copy would wait for them to reach the cache).
  void assign(const Ranked& o) {
    key = o.key;
    pos = o.pos;
  }
};

// 1 / cell when the grid's cell is a power of two, else 0: dividing by such a cell and
// multiplying by its inverse round alike, and the multiplication is far cheaper.
double exactInverse(double cell) {
  int exponent = 0;
  return std::frexp(cell, &exponent) == 0.5 ? 1.0 / cell : 0.0;
}

// sampleBilinear(g, x, y), with inverse = exactInverse(g.cell).
float sampleGrid(const Grid& g, double inverse, double x, double y) {
  if (!(inverse > 0)) return sampleBilinear(g, x, y);
  return sampleBilinear(g, bilinearAxis((x - g.x0) * inverse - 0.5, g.w),
                        bilinearAxis((g.y0 - y) * inverse - 0.5, g.h));
}

// The march of occludedAbove, for the points its quick tests leave undecided.
__attribute__((noinline)) bool marchOccluded(double x, double y, double h, double N, double rise, double step,
                                             const Vec3& C, const Grid& dsm, double inverse) {
  const double d = std::hypot(C.x - x, C.y - y);
  if (d < 0.05) return false;
  const double slope = rise / d;
  const double L = N / slope;
  if (step > L) return false;
  const double dx = (C.x - x) / d;
  const double dy = (C.y - y) / d;
  for (int k = 1;; ++k) {
    const double t = k * step;
    if (t > L) break;
    if (h + slope * t + 0.2 < sampleGrid(dsm, inverse, x + t * dx, y + t * dy)) return true;
  }
  return false;
}

// The highest cell near a point, for a march short enough to stay among those cells: a
// max filter of the surface model kReachCells cells wide either side, read at the point's
// cell. A march of length L reads cells at most ceil(L / cell) + 1 from that cell (the
// bilinear taps of its samples), so within reach = (kReachCells - 1.5) cells every one of
// them lies under the filter's window, with half a cell to spare for rounding.
constexpr int32_t kReachCells = 6;
struct NearMax {
  double top = 0;     // the filter at the point's cell
  double reach2 = 0;  // (reach in metres)^2; 0: no filter, every march is walked
};

// The occlusion test after its per-pixel part: N is the max-filtered surface above h at
// the point, already known to lie in [0.3, 15]; inverse = exactInverse(dsm.cell). Inline,
// since most calls end in its quick tests.
inline bool occludedAbove(double x, double y, double h, double N, const Vec3& C, const Grid& dsm,
                          double inverse, const NearMax& near = {}) {
  const double rise = C.z - h;
  if (rise <= 1) return false;
  const double step = dsm.cell * 0.5;
  // Most points need no march at all. With d2 = dx^2 + dy^2, within a few units in the
  // last place of hypot's square, a clear margin decides both tests below without hypot:
  // d < 0.05, and step > L = N d / rise, i.e. (step rise)^2 > N^2 d^2.
  const double dx = C.x - x, dy = C.y - y;
  const double d2 = dx * dx + dy * dy;
  const double sr = step * rise;
  if (d2 < 0.0025 * (1 - 1e-9) || sr * sr > N * N * d2 * (1 + 1e-9)) return false;
  // No march sample can stand above its sight line when the march stays within the near
  // filter's reach (L^2 = N^2 d^2 / rise^2) and the highest cell there lies below the sight
  // line's lowest sample, h + slope * step + 0.2 with slope = rise / d: a bilinear sample
  // never exceeds the largest cell it reads, and the sight line only rises along the march.
  const double above = near.top - h - 0.2 + 1e-6 * (1 + std::abs(h));
  if (N * N * d2 * (1 + 1e-9) < near.reach2 * rise * rise &&
      (above <= 0 || above * above * d2 * (1 + 1e-9) < sr * sr))
    return false;
  return marchOccluded(x, y, h, N, rise, step, C, dsm, inverse);
}

// Adds rows x cols finished pixels (px0 the first, stride pixels from one row to the next,
// at global row gr0 and column gc0) to the overview's cells. Every coloured pixel is opaque
// and the others are zero, so a cell's count is its sum of alpha over 255. A row's run of
// pixels within one cell is summed in registers, two pixels to a pair of 64-bit words
// whose 16-bit lanes hold a channel each (R, B and G, A).
void addToOverview(OverviewAccumulator& overview, const uint8_t* px0, size_t stride, int64_t gr0, int64_t gc0,
                   int32_t rows, int32_t cols) {
  constexpr uint64_t kLanes = 0x00FF00FF00FF00FFull;
  // A lane takes every other pixel: up to 257 of them fit its 16 bits.
  constexpr int32_t kRun = 512;
  // The factor is a power of two: cells by shifts, not two 64-bit divisions per row.
  const int shift = std::countr_zero(static_cast<uint32_t>(overview.factor));
  const auto lane = [](uint64_t v, int k) { return static_cast<uint32_t>(v >> (16 * k) & 0xFFFF); };
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* px = px0 + 4 * stride * static_cast<size_t>(r);
    uint32_t* cells = overview.sums.data() + 4 * static_cast<size_t>((gr0 + r) >> shift) * static_cast<size_t>(overview.width);
    for (int32_t c = 0; c < cols;) {
      const int64_t cell = (gc0 + c) >> shift;
      const int32_t end = static_cast<int32_t>(std::min<int64_t>({cols, ((cell + 1) << shift) - gc0, c + kRun}));
      uint64_t rb = 0, ga = 0;
      for (; c + 2 <= end; c += 2, px += 8) {
        uint64_t w;
        std::memcpy(&w, px, sizeof w);
        rb += w & kLanes;
        ga += w >> 8 & kLanes;
      }
      uint32_t sum[4] = {lane(rb, 0) + lane(rb, 2), lane(ga, 0) + lane(ga, 2), lane(rb, 1) + lane(rb, 3),
                         lane(ga, 1) + lane(ga, 3)};
      if (c < end) {
        for (int ch = 0; ch < 4; ++ch) sum[ch] += px[ch];
        ++c, px += 4;
      }
      uint32_t* out = cells + 4 * static_cast<size_t>(cell);
      out[0] += sum[0];
      out[1] += sum[1];
      out[2] += sum[2];
      out[3] += sum[3] / 255;
    }
  }
}

// Per-tile state reused for every block and pixel of the tile.
class TileWork {
  // A photo a pixel uses, and its weight.
  // Both are built in place, field by field: a copy of one assembled on the stack would
  // wait for its narrow stores to reach the cache before the wide load could read them.
  struct Use {
    int pos;
    int32_t at;  // the block pixel
    double weight;
    Use() = default;
    Use(int pos_, int32_t at_, double weight_) : pos(pos_), at(at_), weight(weight_) {}
  };
  // A pixel of the block to colour from uses_[first, end).
  struct Chosen {
    int at;
    int32_t r, c;
    uint32_t first, end;
    Chosen() = default;
    Chosen(int at_, int32_t r_, int32_t c_, uint32_t first_, uint32_t end_)
        : at(at_), r(r_), c(c_), first(first_), end(end_) {}
  };

 public:
  // The tile's pixels inside the orthophoto: rows x cols from global row gr0, column gc0.
  TileWork(const RenderScene& scene, ImageCache& cache, std::vector<Candidate>& candidates,
           int64_t gr0, int64_t gc0, int32_t rows, int32_t cols, OverviewAccumulator* overview, const Grid* nearMax)
      : s_(scene), cache_(cache), cands_(candidates), nearMax_(nearMax), overview_(overview), gr0_(gr0), gc0_(gc0) {
    if (nearMax) {
      const double reach = (kReachCells - 1.5) * scene.dsm.cell;
      near_.reach2 = reach * reach;
    }
    const size_t n = candidates.size();
    bounds_.resize(n);
    pending_.resize(n);
    ranked_.resize(n);
    keys_.resize(n * kBlockPixels);
    us_.resize(n * kBlockPixels);
    vs_.resize(n * kBlockPixels);
    keyStamp_.assign(n, 0);
    uvStamp_.assign(n, 0);
    holdStamp_.assign(n, 0);
    holds_.assign(n, 0);
    if (scene.radiometry.enabled) {
      vigs_.resize(n * kBlockPixels);
      vigStamp_.assign(n, 0);
    }
    // Pixel centres and the grid cells under them, once per column and per row; the
    // columns run on to whole blocks for the block tables' sake.
    xs_.resize(static_cast<size_t>((cols + kBlock - 1) / kBlock * kBlock));
    ys_.resize(static_cast<size_t>(rows));
    dsmCol_.resize(xs_.size()), coverCol_.resize(xs_.size()), maxCol_.resize(xs_.size());
    dsmRow_.resize(ys_.size()), coverRow_.resize(ys_.size()), maxRow_.resize(ys_.size());
    for (int32_t c = 0; c < static_cast<int32_t>(xs_.size()); ++c) {
      const double x = scene.minX + (gc0 + c + 0.5) * scene.gsd;
      xs_[c] = x;
      dsmCol_[c] = bilinearAxisX(scene.dsm, x);
      coverCol_[c] = bilinearAxisX(scene.coverage, x);
      maxCol_[c] = nearestColumn(scene.dsmMax, x);
    }
    for (int32_t r = 0; r < rows; ++r) {
      const double y = scene.maxY - (gr0 + r + 0.5) * scene.gsd;
      ys_[r] = y;
      dsmRow_[r] = bilinearAxisY(scene.dsm, y);
      coverRow_[r] = bilinearAxisY(scene.coverage, y);
      maxRow_[r] = nearestRow(scene.dsmMax, y);
    }
    // Each surface cell row the tile's samples read, interpolated along x once for every
    // column: a pixel's height is then the last of sampleBilinear's three steps. Only where
    // pixels are finer than cells: a coarse tile would read more cell rows than it has rows.
    int32_t top = 0, bottom = 0;  // the cell rows read
    if (!dsmRow_.empty()) {
      top = dsmRow_[0].first, bottom = dsmRow_[0].second;
      for (const BilinearAxis& a : dsmRow_) top = std::min(top, a.first), bottom = std::max(bottom, a.second);
    }
    if (!dsmRow_.empty() && scene.dsm.w > 0 && bottom - top < rows) {
      dsmTop_ = top;
      const size_t n = xs_.size();
      alongX_.resize(static_cast<size_t>(bottom - top + 1) * n);
      for (int32_t i = top; i <= bottom; ++i)
        for (size_t c = 0; c < n; ++c) {
          const BilinearAxis& col = dsmCol_[c];
          const double fu = col.frac;
          alongX_[static_cast<size_t>(i - top) * n + c] =
              scene.dsm.at(i, col.first) * (1 - fu) + scene.dsm.at(i, col.second) * fu;
        }
    }
    const int f = scene.decodeFactor;
    // Dividing by a power of two and multiplying by its inverse round alike.
    invFactor_ = f > 0 && (f & (f - 1)) == 0 ? 1.0f / static_cast<float>(f) : 0.0f;
    batched_ = scene.radiometry.enabled && sampleContributionsSupported();
  }

  // Renders the block of rows x cols tile pixels from (r0, c0) into the tile buffer,
  // starting at its pixel `from` (row-major within the block). Until wait() is called, a
  // pixel that needs a photo another thread is still decoding stops the block: the
  // result is the index of that pixel, to resume from later; -1 when the block is done.
  int block(int32_t r0, int32_t c0, int32_t rows, int32_t cols, int from, uint8_t* rgba) {
    const double* xs = xs_.data() + c0;
    const double* ys = ys_.data() + r0;
    // The coverage test once for the block where its cells decide it.
    float lo, hi;
    bilinearRange(s_.coverage, xs[0], xs[cols - 1], ys[rows - 1], ys[0], lo, hi);
    const double margin = s_.coverageMargin;
    const double slack = 1e-6 * std::max(1.0, std::abs(margin));
    if (lo > margin + slack) return -1;
    const bool allInside = hi < margin - slack;

    ++serial_;
    blockRows_ = rows;
    blockCols_ = cols;
    blockXs_ = xs;
    blockYs_ = ys;
    std::fill_n(heights_, kBlockPixels, 0.0);
    double hMin = std::numeric_limits<double>::infinity();
    bool any = false;
    const size_t across = xs_.size();
    for (int32_t r = 0; r < rows; ++r) {
      // sampleBilinear(s_.dsm, dsmCol_[c0 + c], dsmRow_[r0 + r]), from the rows along x
      // where the tile has them.
      const BilinearAxis& row = dsmRow_[r0 + r];
      const bool along = !alongX_.empty();
      const double* upper = along ? alongX_.data() + static_cast<size_t>(row.first - dsmTop_) * across + c0 : nullptr;
      const double* lower = along ? alongX_.data() + static_cast<size_t>(row.second - dsmTop_) * across + c0 : nullptr;
      const double fv = row.frac;
      for (int32_t c = 0; c < cols; ++c) {
        const int at = r * kBlock + c;
        if (!allInside &&
            !(margin >= sampleBilinear(s_.coverage, coverCol_[c0 + c], coverRow_[r0 + r]))) {
          covered_[at] = false;
          continue;
        }
        covered_[at] = true;
        any = true;
        const double h = along ? static_cast<float>(upper[c] * (1 - fv) + lower[c] * fv)
                               : sampleBilinear(s_.dsm, dsmCol_[c0 + c], row);
        heights_[at] = h;
        if (h < hMin) hMin = h;
      }
    }
    if (!any) return -1;
    rankBounds(xs[0], xs[cols - 1], ys[rows - 1], ys[0], hMin);

    // First the choice of photos and weights for each pixel, then the samples and colours of
    // all of them: the sampling's long chain of dependent steps then overlaps from pixel to
    // pixel instead of queueing behind each pixel's walk.
    uses_.clear();
    chosen_.clear();
    int sureCount = 0, pairCount = 0;
    int stop = -1;
    const int sure = from == 0 ? surePhoto() : -1;
    const Candidate* sureCand = sure >= 0 ? &cands_[static_cast<size_t>(sure)] : nullptr;
    const size_t sureBase = static_cast<size_t>(std::max(sure, 0)) * kBlockPixels;
    // With a seam the walk ends at the first photo when the next bound lies beyond its key
    // plus the seam, and the photo's own weight is 1 - 0 / seam = 1.
    const double seam = s_.seam > 0 ? s_.seam : 0;
    const bool pairs = s_.seam > 0 && bounds_.size() >= 2;
    // Row and column kept alongside i: no division per pixel. The max-filtered grids' rows
    // at the pixel's row are held here: the uses' stores would have them read anew.
    int32_t r = from / cols, c = from % cols;
    const int32_t* maxCols = maxCol_.data() + c0;
    const auto gridRow = [&](const Grid* g) {
      return g && r < rows ? g->data.data() + static_cast<size_t>(maxRow_[r0 + r]) * static_cast<size_t>(g->w) : nullptr;
    };
    const float* maxRow = gridRow(s_.occlusion ? &s_.dsmMax : nullptr);
    const float* nearRow = gridRow(nearMax_);
    for (int i = from; i < rows * cols; ++i, ++c) {
      if (c == cols) {
        c = 0;
        ++r;
        maxRow = gridRow(s_.occlusion ? &s_.dsmMax : nullptr);
        nearRow = gridRow(nearMax_);
      }
      const int at = r * kBlock + c;
      if (!covered_[at]) continue;
      const double h = heights_[at];
      // The max-filtered surface above the point, for the occlusion test.
      const double N = maxRow ? maxRow[maxCols[c]] - h : 0;
      if (nearRow) near_.top = nearRow[maxCols[c]];
      at_ = at;
      const uint32_t first = static_cast<uint32_t>(uses_.size());
      if (sureCand) {
        // The walk's first step, and its only one wherever the photo takes the pixel.
        const double u = us_[sureBase + static_cast<size_t>(at)], v = vs_[sureBase + static_cast<size_t>(at)];
        if (sureLimit_ > keys_[sureBase + static_cast<size_t>(at)] + seam && u >= 1 && u <= sureCand->uMax &&
            v >= 1 && v <= sureCand->vMax &&
            !(s_.occlusion && !(N < 0.3 || N > 15) &&
              occludedAbove(xs[c], ys[r], h, N, sureCand->image->C, s_.dsm, dsmInverse_, near_))) {
          if (batched_) {
            sureAt_[sureCount++] = static_cast<uint16_t>(at);
          } else {
            uses_.emplace_back(sure, at, 1.0);
            chosen_.emplace_back(at, r, c, first, first + 1);
          }
          continue;
        }
      }
      if (pairs) {
        const PairOutcome po = pairWalk(xs[c], ys[r], h, N);
        if (po.kind == PairOutcome::One) {
          chosen_.emplace_back(at, r, c, first, first + 1);
          continue;
        }
        if (po.kind == PairOutcome::Two && batched_) {
          pairAt_[pairCount] = static_cast<uint16_t>(at);
          pairAFirst_[pairCount] = po.aFirst;
          pairWeight_[pairCount++] = po.second;
          continue;
        }
        if (po.kind == PairOutcome::Two) {
          uses_.emplace_back(po.aFirst ? bounds_[0].pos : bounds_[1].pos, at, 1.0);
          uses_.emplace_back(po.aFirst ? bounds_[1].pos : bounds_[0].pos, at, po.second);
          chosen_.emplace_back(at, r, c, first, first + 2);
          continue;
        }
      }
      const Outcome o = choose(xs[c], ys[r], h, N);
      if (o == Outcome::Deferred) {
        uses_.resize(first);
        stop = i;
        break;
      }
      if (o == Outcome::Opaque) chosen_.emplace_back(at, r, c, first, static_cast<uint32_t>(uses_.size()));
    }

    const size_t ts = static_cast<size_t>(s_.tileSize);
    if (sureCount > 0) sureColours(sure, sureCount, r0, c0, rgba);
    if (pairCount > 0) pairColours(pairCount, r0, c0, rgba);
    if (batched_) contributions();
    for (const Chosen& p : chosen_) {
      uint8_t* px = rgba + 4 * (ts * (r0 + p.r) + c0 + p.c);
      at_ = p.at;
      const Use* use = uses_.data() + p.first;
      const Use* end = uses_.data() + p.end;
      if (batched_ && p.end - p.first == 1 && use->weight == 1) {
        // One photo at weight 1: its sample is the mean, its table indices already known.
        const auto& q = unit_[p.first];
        const Radiometry& rad = s_.radiometry;
        px[0] = rad.toSrgb[q[0]];
        px[1] = rad.toSrgb[q[1]];
        px[2] = rad.toSrgb[q[2]];
        px[3] = 255;
      } else if (batched_) {
        // The samples summed in the walk's order.
        V4f sum = {0, 0, 0, 0};
        double ws = 0;
        for (; use != end; ++use) {
          const float* add = contrib_[static_cast<size_t>(use - uses_.data())].data();
          sum += V4f{add[0], add[1], add[2], 0.0f};
          ws += use->weight;
        }
        finish(sum, ws, px);
      } else {
        shade(use, end, px);
      }
    }
    // A finished block goes into the overview while its pixels are still in the cache.
    if (stop < 0 && overview_)
      addToOverview(*overview_, rgba + 4 * (ts * r0 + c0), ts, gr0_ + r0, gc0_ + c0, rows, cols);
    return stop;
  }

  // From now on photos are waited for: no pixel is deferred any more.
  void wait() { waiting_ = true; }

  // Whether a photo the tile asked for is still being decoded by another thread.
  bool stillLoading() const {
    for (const Candidate& cand : cands_)
      if (cand.pending.valid() && cand.pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return true;
    return false;
  }

 private:
  // The exact ranking key of candidate pos for the block's pixel at_; the keys of all the
  // block's pixels are computed at once on first use.
  double key(int pos) {
    double* keys = keys_.data() + static_cast<size_t>(pos) * kBlockPixels;
    if (keyStamp_[pos] != serial_) {
      fillKeys(points(), cands_[pos].centre, cands_[pos].gpsPlaced, keys, isa_);
      keyStamp_[pos] = serial_;
    }
    return keys[at_];
  }

  // projectPoint of candidate pos at the block's pixel at_ (u is NaN behind the camera);
  // the whole block is projected at once on first use.
  void projection(int pos, double& u, double& v) {
    const size_t base = static_cast<size_t>(pos) * kBlockPixels;
    if (uvStamp_[pos] != serial_) {
      fillProjection(points(), *cands_[pos].camera, *cands_[pos].image, us_.data() + base, vs_.data() + base,
                     isa_);
      uvStamp_[pos] = serial_;
    }
    u = us_[base + at_];
    v = vs_[base + at_];
  }

  // The vignetting correction of candidate pos at the block's pixel at_, whose projection
  // is known; the whole block's at once on first use.
  double vignetting(int pos) {
    const size_t base = static_cast<size_t>(pos) * kBlockPixels;
    if (vigStamp_[pos] != serial_) {
      const Radiometry& rad = s_.radiometry;
      const Camera& cam = *cands_[pos].camera;
      fillVignetting(us_.data() + base, vs_.data() + base, blockRows_,
                     Vignetting{cam.cx, cam.cy, cands_[pos].halfDiagonal2, rad.k1, rad.k2, rad.k3},
                     vigs_.data() + base, isa_);
      vigStamp_[pos] = serial_;
    }
    return vigs_[base + at_];
  }

  // A lower bound of every candidate's key over the rectangle of pixel centres
  // [xa, xb] x [ya, yb] with surface heights of at least hMin, and the candidates in
  // ascending order of it. The operations are the key's own on the nearest point, which
  // rounding keeps monotonic; a small margin covers the rest.
  void rankBounds(double xa, double xb, double ya, double yb, double hMin) {
    const int n = static_cast<int>(cands_.size());
    for (int pos = 0; pos < n; ++pos) {
      const Image& img = *cands_[pos].image;
      const Vec3& C = img.C;
      const double dx = C.x < xa ? C.x - xa : (C.x > xb ? C.x - xb : 0.0);
      const double dy = C.y < ya ? C.y - ya : (C.y > yb ? C.y - yb : 0.0);
      const double rise = C.z - hMin;
      double bound = rise > 1 ? std::sqrt(dx * dx + dy * dy) / rise : 1e9;
      if (img.gpsPlaced) bound += 1;
      bound = bound * (1 - 1e-9) - 1e-12;
      // A bound that is not a number bounds nothing: rank that candidate first.
      bounds_[pos] = Ranked{std::isnan(bound) ? -std::numeric_limits<double>::infinity() : bound, pos};
    }
    std::sort(bounds_.begin(), bounds_.end());
  }

  BlockPoints points() const { return BlockPoints{blockXs_, blockYs_, heights_, blockRows_}; }

  // The candidate that every pixel's walk tries first (the first in bounds_), with its
  // photo at hand and its keys and projections filled, and in sureLimit_ what the second
  // candidate's bound must exceed, less the seam, for a pixel's walk to stop at it once its
  // photo takes the pixel. -1 when there is none.
  int surePhoto() {
    if (bounds_.empty() || !(s_.seam >= 0)) return -1;
    const int pos = bounds_[0].pos;
    if (!fetch(cands_[static_cast<size_t>(pos)])) return -1;
    at_ = 0;
    (void)key(pos);
    double u, v;
    projection(pos, u, v);
    // Its pixels are coloured without asking for the photo pixel by pixel.
    if (!cands_[static_cast<size_t>(pos)].view.whole && !holdsBlock(pos)) return -1;
    sureLimit_ = bounds_.size() > 1 ? bounds_[1].key : std::numeric_limits<double>::infinity();
    return pos;
  }

  enum class Outcome { Transparent, Opaque, Deferred };

  // What pairWalk found: the walk's outcome where it is plain without the ranking.
  struct PairOutcome {
    enum Kind { Unknown, One, Two } kind = Unknown;
    bool aFirst = false;  // Two: bounds_[0]'s candidate comes first (at weight 1)
    double second = 0;    // Two: the weight of the other
  };

  // The walk for ground point (x, y, h) of the block's pixel at_ where its outcome is plain
  // without the ranking: the two candidates first by the block's bounds (p before q in
  // ranking order) rank first for the pixel, and no other can come within the seam of p,
  // so the walk takes p at weight 1 and, where q lies within the seam and passes, q after
  // it. One: p alone, appended to uses_ as the walk would; Two: both, appended by the
  // caller. Unknown, with nothing appended, where that does not hold, p itself is out of
  // frame or occluded, or a photo is still being decoded: the walk then decides.
  PairOutcome pairWalk(double x, double y, double h, double N) {
    const int a = bounds_[0].pos, b = bounds_[1].pos;
    const double ka = key(a), kb = key(b);
    const double third = bounds_.size() > 2 ? bounds_[2].key : std::numeric_limits<double>::infinity();
    // Every other candidate's key is at least its bound, hence at least the third bound.
    if (!(ka < third && kb < third)) return {};
    const bool aFirst = ka < kb || (ka == kb && a < b);
    const int p = aFirst ? a : b, q = aFirst ? b : a;
    const double kp = aFirst ? ka : kb, kq = aFirst ? kb : ka;
    const double seam = s_.seam;
    // (An infinite first key gives the walk a weight that is not a number: left to it.)
    if (!std::isfinite(kp) || !(third > kp + seam)) return {};
    const bool occlusionOn = s_.occlusion && !(N < 0.3 || N > 15);
    if (!passes(p, x, y, h, N, occlusionOn)) return {};
    if (!photo(p)) return {};
    if (!(kq > kp + seam) && passes(q, x, y, h, N, occlusionOn)) {
      const double wq = 1 - (kq - kp) / seam;
      if (wq > 0) {
        if (!photo(q)) return {};
        return {PairOutcome::Two, aFirst, wq};
      }
    }
    // The walk's weight of its first photo, 1 - 0 / seam.
    uses_.emplace_back(p, at_, 1.0);
    return {PairOutcome::One, aFirst, 0};
  }

  // Whether candidate pos's photo sees the ground point (x, y, h) of the block's pixel at_:
  // inside its frame and, where the test applies, not occluded (the walk's two tests).
  bool passes(int pos, double x, double y, double h, double N, bool occlusionOn) {
    const Candidate& cand = cands_[pos];
    double u, v;
    projection(pos, u, v);  // NaN behind the camera fails the test below
    if (!(u >= 1 && u <= cand.uMax && v >= 1 && v <= cand.vMax)) return false;
    return !(occlusionOn && occludedAbove(x, y, h, N, cand.image->C, s_.dsm, dsmInverse_, near_));
  }

  // Chooses the photos and weights of ground point (x, y, h), appended to uses_ in the
  // walk's order. Opaque: at least one photo is used; Deferred: a photo it needs is still
  // being decoded by another thread, and what it appended is to be dropped.
  Outcome choose(double x, double y, double h, double N) {
    pendingCount_ = 0;
    rankedCount_ = 0;
    next_ = 0;

    // The occlusion march can only block a view where the max-filtered surface stands
    // 0.3 m to 15 m above the point; elsewhere no photo is occluded and a second walk
    // without the test would repeat the first.
    const bool occlusionOn = s_.occlusion && !(N < 0.3 || N > 15);

    double ws = 0;
    if (!walk(x, y, h, occlusionOn, N, ws)) return Outcome::Deferred;
    // A point that every photo sees only through an obstacle is still filled.
    if (ws == 0 && occlusionOn && !walk(x, y, h, false, N, ws)) return Outcome::Deferred;
    return ws > 0 ? Outcome::Opaque : Outcome::Transparent;
  }

  // What the kernel needs of candidate pos's photo and block tables, its vignetting table
  // filled for the block.
  PhotoShading shading(size_t pos) {
    const Radiometry& rad = s_.radiometry;
    const Candidate& cand = cands_[pos];
    at_ = 0;
    (void)vignetting(static_cast<int>(pos));
    const size_t base = pos * kBlockPixels;
    const auto& gain = rad.gains[cand.index];
    return PhotoShading{cand.view.pixels, cand.view.x0, cand.view.y0, cand.view.width, cand.view.height,
                        static_cast<int32_t>(cand.view.stride),
                        cand.view.colMax, cand.view.rowMax, invFactor_, static_cast<float>(s_.decodeFactor),
                        us_.data() + base, vs_.data() + base, vigs_.data() + base, rad.toLinear.data(),
                        {gain[0], gain[1], gain[2]}};
  }

  // Whether the photo's bytes can be addressed by the kernel's 32-bit offsets.
  static bool fitsKernel(const PhotoView& view) {
    return view.stride * static_cast<size_t>(view.height) < (1u << 31) - 8;
  }

  // The colours of the block pixels sureAt_[0, count), each taken from candidate sure alone
  // at weight 1: the pixel is the sRGB of that one sample, eight at a time.
  void sureColours(int sure, int count, int32_t r0, int32_t c0, uint8_t* rgba) {
    const Radiometry& rad = s_.radiometry;
    const size_t ts = static_cast<size_t>(s_.tileSize);
    const PhotoShading ps = shading(static_cast<size_t>(sure));
    const bool fits = fitsKernel(cands_[static_cast<size_t>(sure)].view);
    for (int k = 0; k < count; k += 8) {
      const int n = std::min(8, count - k);
      int32_t at[8];
      for (int l = 0; l < 8; ++l) at[l] = sureAt_[k + std::min(l, n - 1)];  // spare lanes repeat the last
      int32_t unit[3][8];
      const bool done = fits && sampleUnits8(ps, at, unit);
      for (int l = 0; l < n; ++l) {
        const int32_t r = at[l] / kBlock, c = at[l] % kBlock;
        uint8_t* px = rgba + 4 * (ts * static_cast<size_t>(r0 + r) + static_cast<size_t>(c0 + c));
        if (done) {
          px[0] = rad.toSrgb[unit[0][l]];
          px[1] = rad.toSrgb[unit[1][l]];
          px[2] = rad.toSrgb[unit[2][l]];
          px[3] = 255;
        } else {
          at_ = at[l];
          finish(V4f{0, 0, 0, 0} + contribution(Use(sure, at[l], 1.0)), 1.0, px);
        }
      }
    }
  }

  // The colours of the block pixels pairAt_[0, count), each from the block's first two
  // candidates by bound: the one first in its walk at weight 1, the other at pairWeight_.
  // Both are sampled eight pixels at a time; a pixel's sum of the two and of the weights
  // is the walk's (a sum of two non-negative terms does not depend on their order). Eight
  // that the kernel leaves to the edge path go on as uses, in the walk's order, for
  // contributions() and the pixel loop that follow.
  void pairColours(int count, int32_t r0, int32_t c0, uint8_t* rgba) {
    const size_t ts = static_cast<size_t>(s_.tileSize);
    const int a = bounds_[0].pos, b = bounds_[1].pos;
    const PhotoShading sa = shading(static_cast<size_t>(a)), sb = shading(static_cast<size_t>(b));
    const bool fits = fitsKernel(cands_[static_cast<size_t>(a)].view) && fitsKernel(cands_[static_cast<size_t>(b)].view);
    for (int k = 0; k < count; k += 8) {
      const int n = std::min(8, count - k);
      int32_t at[8];
      double wa[8], wb[8];
      for (int l = 0; l < 8; ++l) {
        const int e = k + std::min(l, n - 1);  // spare lanes repeat the last
        at[l] = pairAt_[e];
        wa[l] = pairAFirst_[e] ? 1.0 : pairWeight_[e];
        wb[l] = pairAFirst_[e] ? pairWeight_[e] : 1.0;
      }
      float outA[3][8], outB[3][8];
      int32_t unit[3][8];
      if (!fits || !sampleContributions8(sa, at, wa, outA, unit) || !sampleContributions8(sb, at, wb, outB, unit)) {
        for (int l = 0; l < n; ++l) {
          const uint32_t first = static_cast<uint32_t>(uses_.size());
          const bool aFirst = pairAFirst_[k + l];
          uses_.emplace_back(aFirst ? a : b, at[l], 1.0);
          uses_.emplace_back(aFirst ? b : a, at[l], pairWeight_[k + l]);
          chosen_.emplace_back(at[l], at[l] / kBlock, at[l] % kBlock, first, first + 2);
        }
        continue;
      }
      for (int l = 0; l < n; ++l) {
        const int32_t r = at[l] / kBlock, c = at[l] % kBlock;
        uint8_t* px = rgba + 4 * (ts * static_cast<size_t>(r0 + r) + static_cast<size_t>(c0 + c));
        const V4f sum = V4f{outA[0][l], outA[1][l], outA[2][l], 0.0f} + V4f{outB[0][l], outB[1][l], outB[2][l], 0.0f};
        finish(sum, 1.0 + pairWeight_[k + l], px);
      }
    }
  }

  // What every use of the block adds to its pixel (contrib_), and the sRGB indices of each
  // use alone at weight 1 (unit_): eight uses of a photo at a time, and one at a time where
  // a sample falls on the photo's last square of pixels.
  void contributions() {
    const size_t n = cands_.size();
    contrib_.resize(uses_.size());
    unit_.resize(uses_.size());
    // The uses grouped by photo, in their order within each photo: the photos in order of
    // first use, then a pass over the uses per photo (a block rarely names more than two).
    // Most blocks name one, whose uses are a group as they stand.
    grouped_.resize(uses_.size() + 1);  // the scan below writes one past its group
    groupStart_.resize(n);
    photos_.clear();
    bool single = true;
    for (const Use& u : uses_) single &= u.pos == uses_[0].pos;
    if (single) {
      if (!uses_.empty()) {
        photos_.push_back(uses_[0].pos);
        groupStart_[static_cast<size_t>(uses_[0].pos)] = 0;
      }
      for (uint32_t k = 0; k < uses_.size(); ++k) grouped_[k] = k;
    } else {
      ++groupSerial_;
      groupSeen_.resize(n, 0);
      for (const Use& u : uses_)
        if (groupSeen_[static_cast<size_t>(u.pos)] != groupSerial_) {
          groupSeen_[static_cast<size_t>(u.pos)] = groupSerial_;
          photos_.push_back(u.pos);
        }
      uint32_t* out = grouped_.data();
      for (const int pos : photos_) {
        groupStart_[static_cast<size_t>(pos)] = static_cast<uint32_t>(out - grouped_.data());
        for (uint32_t k = 0; k < uses_.size(); ++k) {
          *out = k;
          out += uses_[k].pos == pos;
        }
      }
    }
    for (size_t g = 0; g < photos_.size(); ++g) {
      const size_t pos = static_cast<size_t>(photos_[g]);
      const uint32_t first = groupStart_[pos];
      const uint32_t end = g + 1 < photos_.size() ? groupStart_[static_cast<size_t>(photos_[g + 1])]
                                                  : static_cast<uint32_t>(uses_.size());
      const PhotoShading ps = shading(pos);
      const bool fits = fitsKernel(cands_[pos].view);
      for (uint32_t k = first; k < end; k += 8) {
        const uint32_t count = std::min<uint32_t>(8, end - k);
        // Lanes past count repeat the last use; their results are dropped.
        int32_t at[8];
        double weight[8];
        for (uint32_t l = 0; l < 8; ++l) {
          const Use& u = uses_[grouped_[k + std::min(l, count - 1)]];
          at[l] = u.at;
          weight[l] = u.weight;
        }
        float out[3][8];
        int32_t unit[3][8];
        if (fits && sampleContributions8(ps, at, weight, out, unit)) {
          for (uint32_t l = 0; l < count; ++l) {
            const uint32_t u = grouped_[k + l];
            contrib_[u] = {out[0][l], out[1][l], out[2][l]};
            unit_[u] = {static_cast<uint16_t>(unit[0][l]), static_cast<uint16_t>(unit[1][l]),
                        static_cast<uint16_t>(unit[2][l])};
          }
        } else {
          for (uint32_t l = 0; l < count; ++l) {
            const Use& u = uses_[grouped_[k + l]];
            at_ = u.at;
            const V4f c = contribution(u);
            contrib_[grouped_[k + l]] = {c[0], c[1], c[2]};
            const V4i idx = __builtin_convertvector((V4f{0, 0, 0, 0} + c) * 4095.0f + 0.5f, V4i);
            unit_[grouped_[k + l]] = {static_cast<uint16_t>(std::clamp(idx[0], 0, 4095)),
                                      static_cast<uint16_t>(std::clamp(idx[1], 0, 4095)),
                                      static_cast<uint16_t>(std::clamp(idx[2], 0, 4095))};
          }
        }
      }
    }
  }

  // What use adds to the linear-light sum of the block's pixel at_ (radiometry enabled).
  V4f contribution(const Use& use) {
    const Radiometry& rad = s_.radiometry;
    const Candidate& cand = cands_[use.pos];
    const double weight = use.weight;
    const size_t base = static_cast<size_t>(use.pos) * kBlockPixels + static_cast<size_t>(at_);
    const V4f sample = samplePhoto(cand.view, us_[base], vs_[base]);
    const double vig = vignetting(use.pos);
    const auto& gain = rad.gains[cand.index];
    // linearIndex of each channel, four at a time. Its clamp to [0, 1023] changes
    // nothing here: a bilinear sample of bytes with weights in [0, 1] lies in [0, 255]
    // up to a few units in the last place, and 255.0001 * 4.0117645 + 0.5 < 1024. One
    // unsigned bound still keeps every read inside the table.
    const V4i idx = __builtin_convertvector(sample * 4.0117645f + 0.5f, V4i);
    const auto lin = [&](int ch) { return rad.toLinear[std::min(static_cast<uint32_t>(idx[ch]), 1023u)]; };
    // R and G in two lanes, B alone, each as toLinear * weight * vig * gain.
    V2 rg = {lin(0), lin(1)};
    rg = rg * weight * vig * V2{gain[0], gain[1]};
    const double b = lin(2) * weight * vig * gain[2];
    return V4f{static_cast<float>(rg[0]), static_cast<float>(rg[1]), static_cast<float>(b), 0.0f};
  }

  // The colour of the block's pixel at_ from its photos and weights [use, end), into
  // px[0..3]: the samples summed in the walk's order.
  void shade(const Use* use, const Use* end, uint8_t* px) {
    V4f sum = {0, 0, 0, 0};
    double ws = 0;
    for (; use != end; ++use) {
      if (!s_.radiometry.enabled) {
        const size_t base = static_cast<size_t>(use->pos) * kBlockPixels + static_cast<size_t>(at_);
        sum += static_cast<float>(use->weight) * samplePhoto(cands_[use->pos].view, us_[base], vs_[base]);
      } else {
        sum += contribution(*use);
      }
      ws += use->weight;
    }
    finish(sum, ws, px);
  }

  // The pixel px[0..3] from its sum of samples and of weights.
  void finish(const V4f& sum, double ws, uint8_t* px) const {
    const Radiometry& rad = s_.radiometry;
    // One photo of weight 1 is the common case, and dividing by 1 changes nothing.
    const bool unit = ws == 1;
    if (rad.enabled && unit) {
      // The mean is the sum itself (a float through a double and back is unchanged): the
      // table indices of the three channels at once.
      const V4i idx = __builtin_convertvector(sum * 4095.0f + 0.5f, V4i);
      for (int ch = 0; ch < 3; ++ch) px[ch] = rad.toSrgb[std::clamp(idx[ch], 0, 4095)];
    } else if (rad.enabled) {
      for (int ch = 0; ch < 3; ++ch) {
        const double mean = sum[ch] / ws;
        int idx = static_cast<int>(static_cast<float>(mean) * 4095.0f + 0.5f);
        px[ch] = rad.toSrgb[std::clamp(idx, 0, 4095)];
      }
    } else {
      for (int ch = 0; ch < 3; ++ch)
        px[ch] = static_cast<uint8_t>(
            std::clamp((unit ? static_cast<double>(sum[ch]) : sum[ch] / ws) + 0.5, 0.0, 255.0));
    }
    px[3] = 255;
  }

  // Whether candidate cand's photo (the whole of it, once wantWhole is set) is at hand, from
  // the tile's slot or the cache; false while another thread is still decoding it and the
  // tile does not wait yet. A window in use stays held until the whole photo replaces it:
  // the block's pixels chosen so far still read it.
  bool fetch(Candidate& cand) {
    while (!cand.photo || (cand.wantWhole && !cand.view.whole)) {
      ImageCache::Photo got;
      if (waiting_) {
        got = cache_.get(*cand.image, s_.decodeFactor, cand.wantWhole);
        cand.pending = {};
      } else if (cand.pending.valid()) {
        if (cand.pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
        got = cand.pending.get();
        cand.pending = {};
      } else {
        ImageCache::Lookup found = cache_.lookup(*cand.image, s_.decodeFactor, cand.wantWhole);
        cand.pending = std::move(found.pending);
        if (!found.photo) return false;
        got = std::move(found.photo);
      }
      cand.photo = std::move(got);
      cand.view = PhotoView(*cand.photo);
    }
    return true;
  }

  // Whether candidate pos's photo is at hand and holds the sample of the block's pixel at_,
  // whose projection is known. Where its window misses the sample, the whole photo is
  // asked for; false while that (or the photo) is being decoded, until wait().
  bool photo(int pos) {
    Candidate& cand = cands_[static_cast<size_t>(pos)];
    if (!fetch(cand)) return false;
    if (cand.view.whole || holdsBlock(pos)) return true;
    const size_t base = static_cast<size_t>(pos) * kBlockPixels + static_cast<size_t>(at_);
    float col, row;
    samplePosition(us_[base], vs_[base], col, row);
    if (cand.view.holds(col, row)) return true;
    cand.wantWhole = true;
    return fetch(cand);
  }

  // Whether candidate pos's photo holds the samples of all the block's covered pixels that
  // lie in its frame (its block tables filled); worked out once per block.
  bool holdsBlock(int pos) {
    if (holdStamp_[pos] == serial_) return holds_[pos];
    holdStamp_[pos] = serial_;
    const PhotoView& view = cands_[static_cast<size_t>(pos)].view;
    const double* us = us_.data() + static_cast<size_t>(pos) * kBlockPixels;
    const double* vs = vs_.data() + static_cast<size_t>(pos) * kBlockPixels;
    // The sample position only grows with u and v, so the extremes decide. All the block's
    // rows are taken, pixels the photo cannot take too (and NaN, behind the camera, left
    // out): a looser test, but one without branches.
    double uLo = std::numeric_limits<double>::infinity(), uHi = -uLo, vLo = uLo, vHi = -uLo;
    for (int at = 0; at < blockRows_ * kBlock; ++at) {
      const double u = us[at], v = vs[at];
      uLo = u < uLo ? u : uLo, uHi = u > uHi ? u : uHi, vLo = v < vLo ? v : vLo, vHi = v > vHi ? v : vHi;
    }
    float c0, r0, c1, r1;
    samplePosition(uLo, vLo, c0, r0);
    samplePosition(uHi, vHi, c1, r1);
    holds_[pos] = !(uLo <= uHi) || (view.holds(c0, r0) && view.holds(c1, r1));
    return holds_[pos];
  }

  // The k-th candidate in ascending (key, position) order, computing keys only as far as
  // the block's bounds require; false past the last candidate, and false when it is
  // certain to lie beyond limit (its key is then not needed).
  bool ranked(size_t k, double limit, Ranked& out) {
    const size_t n = bounds_.size();
    Ranked* pending = pending_.data();
    while (rankedCount_ <= k) {
      const bool none = pendingCount_ == 0;
      if ((next_ == n || bounds_[next_].key > limit) && (none || pending[pendingCount_ - 1].key > limit))
        return false;
      // pending_ is sorted descending: its last is the smallest computed key. It is next
      // in order once no uncomputed candidate can come before it.
      if (next_ < n && (none || !(pending[pendingCount_ - 1].key < bounds_[next_].key))) {
        const int pos = bounds_[next_++].pos;
        const Ranked e{key(pos), pos};
        size_t at = pendingCount_++;
        for (; at > 0 && pending[at - 1] < e; --at) pending[at].assign(pending[at - 1]);
        pending[at].assign(e);
        continue;
      }
      if (none) return false;
      ranked_[rankedCount_++].assign(pending[--pendingCount_]);
    }
    out.assign(ranked_[k]);
    return true;
  }

  // Appends the photos the walk accepts, with their weights, to uses_ and sums the weights
  // into ws; false when the pixel has to wait for a photo (see photo()).
  bool walk(double x, double y, double h, bool occlusionOn, double N, double& ws) {
    double best = -1;
    Ranked entry;
    const double none = std::numeric_limits<double>::infinity();
    for (size_t k = 0; ranked(k, best >= 0 ? best + s_.seam : none, entry); ++k) {
      const double key = entry.key;
      if (best >= 0 && key > best + s_.seam) break;
      if (!passes(entry.pos, x, y, h, N, occlusionOn)) continue;
      if (best < 0) best = key;
      double weight = 1;
      if (s_.seam > 0) {
        weight = 1 - (key - best) / s_.seam;
        if (weight <= 0) break;
      }
      if (!photo(entry.pos)) return false;
      uses_.emplace_back(entry.pos, at_, weight);
      ws += weight;
      if (s_.seam <= 0) break;
    }
    return true;
  }

  // Where full-resolution (u, v) is sampled in the decoded photo.
  void samplePosition(double u, double v, float& col, float& row) const {
    if (invFactor_ > 0) {
      col = (static_cast<float>(u) + 0.5f) * invFactor_ - 0.5f;
      row = (static_cast<float>(v) + 0.5f) * invFactor_ - 0.5f;
    } else {
      const float f = static_cast<float>(s_.decodeFactor);
      col = (static_cast<float>(u) + 0.5f) / f - 0.5f;
      row = (static_cast<float>(v) + 0.5f) / f - 0.5f;
    }
  }

  V4f samplePhoto(const PhotoView& img, double u, double v) const {
    float col, row;
    samplePosition(u, v, col, row);
    return sampleRgb(img, col, row);
  }

  const RenderScene& s_;
  ImageCache& cache_;
  std::vector<Use> uses_;        // the block's pixels' photos, pixel after pixel
  std::vector<Chosen> chosen_;   // the block's pixels that get a colour
  std::vector<Candidate>& cands_;
  const Grid* nearMax_;  // the near filter of the surface (NearMax), or none
  OverviewAccumulator* overview_;  // given the tile's finished blocks, if any
  int64_t gr0_, gc0_;              // the tile's first pixel in the orthophoto
  NearMax near_;         // at the block's pixel being chosen
  std::vector<Ranked> bounds_;   // (lower bound over the block, candidate), ascending
  std::vector<Ranked> pending_;  // keys computed but not yet ranked, descending
  std::vector<Ranked> ranked_;   // the pixel's candidates in order, as far as walked
  size_t pendingCount_ = 0, rankedCount_ = 0;
  size_t next_ = 0;              // first entry of bounds_ whose key is not computed
  std::vector<double> xs_, ys_;  // pixel centres of the tile's columns and rows
  std::vector<BilinearAxis> dsmCol_, dsmRow_, coverCol_, coverRow_;
  std::vector<double> alongX_;  // the surface's cell rows from dsmTop_ on, interpolated at each column
  int32_t dsmTop_ = 0;
  std::vector<int32_t> maxCol_, maxRow_;
  float invFactor_ = 0;  // 1 / decode factor when that is exact, else 0
  double dsmInverse_ = exactInverse(s_.dsm.cell);
  bool waiting_ = false;
  const TableIsa isa_ = bestTableIsa();
  // The block's uses' contributions, and the uses grouped by photo (contributions()).
  bool batched_ = false;  // set once the radiometry and the processor allow it
  std::vector<std::array<float, 3>> contrib_;
  std::vector<std::array<uint16_t, 3>> unit_;  // the sRGB indices of a use alone at weight 1
  std::vector<uint32_t> grouped_, groupStart_, groupSeen_;
  uint32_t groupSerial_ = 0;
  std::vector<int> photos_;  // the photos the block's uses name, in order of first use
  double heights_[kBlockPixels];
  bool covered_[kBlockPixels];
  uint16_t sureAt_[kBlockPixels];  // the block's pixels that take the sure photo alone
  // The block's pixels that take its first two candidates by bound (pairColours).
  uint16_t pairAt_[kBlockPixels];
  bool pairAFirst_[kBlockPixels];
  double pairWeight_[kBlockPixels];
  // Per candidate, the block's keys and projected pixels, valid where the stamp is the
  // block's serial.
  std::vector<double> keys_, us_, vs_, vigs_;
  std::vector<uint32_t> keyStamp_, uvStamp_, vigStamp_, holdStamp_;
  std::vector<uint8_t> holds_;  // holdsBlock's answer, where its stamp is the block's
  uint32_t serial_ = 0;
  double sureLimit_ = 0;  // see surePhoto
  int at_ = 0;  // the block's pixel being rendered
  int32_t blockRows_ = 0, blockCols_ = 0;
  const double* blockXs_ = nullptr;
  const double* blockYs_ = nullptr;
};

// Whether a photo's footprint touches tile k's whole rectangle on the ground (equality
// counts; edge tiles are taken at their full size).
bool touchesTile(const RenderScene& scene, int64_t k, const Footprint& fp) {
  const int32_t ts = scene.tileSize;
  const int32_t ty = static_cast<int32_t>(k / scene.tilesX);
  const int32_t tx = static_cast<int32_t>(k % scene.tilesX);
  const double x0 = scene.minX + tx * static_cast<double>(ts) * scene.gsd;
  const double x1 = x0 + ts * scene.gsd;
  const double y1 = scene.maxY - ty * static_cast<double>(ts) * scene.gsd;
  const double y0 = y1 - ts * scene.gsd;
  return x0 <= fp.maxX && x1 >= fp.minX && y0 <= fp.maxY && y1 >= fp.minY;
}

// The photos whose footprints touch each tile (tiles of the full grid, tilesX a row, the
// last row possibly short), ascending; found from each photo's range of tiles.
std::vector<std::vector<int32_t>> photosOfTiles(const RenderScene& scene) {
  std::vector<std::vector<int32_t>> lists(static_cast<size_t>(std::max(scene.tileCount, 0)));
  if (scene.tilesX <= 0) return lists;
  const int32_t tilesY = static_cast<int32_t>((scene.tileCount + scene.tilesX - 1) / scene.tilesX);
  const double span = scene.tileSize * scene.gsd;
  // A tile index near v (one to spare either side), clamped in double first.
  const auto tileNear = [](double v, int32_t n) {
    if (!(v > 0)) return 0;
    return v > n - 1 ? n - 1 : static_cast<int32_t>(v);
  };
  for (size_t p = 0; p < scene.footprints.size() && p < scene.model.images.size(); ++p) {
    const Footprint& fp = scene.footprints[p];
    const int32_t tx0 = tileNear((fp.minX - scene.minX) / span - 1, scene.tilesX);
    const int32_t tx1 = tileNear((fp.maxX - scene.minX) / span + 1, scene.tilesX);
    const int32_t ty0 = tileNear((scene.maxY - fp.maxY) / span - 1, tilesY);
    const int32_t ty1 = tileNear((scene.maxY - fp.minY) / span + 1, tilesY);
    for (int32_t ty = ty0; ty <= ty1; ++ty)
      for (int32_t tx = tx0; tx <= tx1; ++tx) {
        const int64_t k = static_cast<int64_t>(ty) * scene.tilesX + tx;
        if (k < scene.tileCount && touchesTile(scene, k, fp))
          lists[static_cast<size_t>(k)].push_back(static_cast<int32_t>(p));
      }
  }
  return lists;
}

// The part of each photo that its decode keeps, in pixels at the decode factor: what the
// ranking can give it. On a grid of points through every tile, each photo's key is worked
// out, and the best key among the photos whose frame holds the point and that see it past
// the surface. In a cell of four points a photo counts where its lowest key comes within
// the seam of the highest best key, and the cell's corners (padded by a step) join its
// window; cells outside the coverage count for nothing. Where a pixel still falls back to
// a photo outside its window (an occlusion's edge, a roof between the points), the
// renderer asks for that photo whole. Photos that no cell counts are decoded whole.
// The photos a tile's cells count are also those worth decoding ahead of it (most
// vertical first); the others are decoded if a pixel asks for them.
struct PhotoPlan {
  std::unordered_map<int32_t, PixelWindow> windows;  // by image id
  std::vector<std::vector<int32_t>> likely;          // by tile
};

PhotoPlan photoPlan(const RenderScene& scene, const std::vector<std::vector<int32_t>>& tilePhotos) {
  struct Box {
    double u0 = std::numeric_limits<double>::infinity(), u1 = -u0, v0 = u0, v1 = -u0, pad = 0;
    double key = std::numeric_limits<double>::infinity();  // the lowest in the counting cells
  };
  PhotoPlan plan;
  plan.likely.resize(tilePhotos.size());
  constexpr int32_t kStep = 32;  // output pixels between the points
  std::vector<std::vector<std::pair<int32_t, Box>>> found(tilePhotos.size());
  if (scene.tilesX <= 0) return plan;
  const double step = kStep * scene.gsd;
  const int32_t points = (scene.tileSize + kStep - 1) / kStep + 1;  // per side
  const double nan = std::numeric_limits<double>::quiet_NaN();
  parallelFor(static_cast<int64_t>(tilePhotos.size()), {.chunk = 4}, [&](int64_t k) {
    const std::vector<int32_t>& photos = tilePhotos[static_cast<size_t>(k)];
    if (photos.empty()) return;
    const size_t n = photos.size();
    const int32_t ty = static_cast<int32_t>(k / scene.tilesX);
    const int32_t tx = static_cast<int32_t>(k % scene.tilesX);
    // Per point: inside the coverage, the best key, and per photo its key and pixel.
    const size_t count = static_cast<size_t>(points) * static_cast<size_t>(points);
    std::vector<uint8_t> inside(count);
    std::vector<double> best(count), keys(count * n);
    std::vector<Pixel> pixels(count * n);
    std::vector<const Camera*> cameras(n);
    for (size_t m = 0; m < n; ++m)
      cameras[m] = &scene.model.cameras.at(scene.model.images[static_cast<size_t>(photos[m])].cameraId);
    for (int32_t py = 0; py < points; ++py)
      for (int32_t px = 0; px < points; ++px) {
        const size_t at = static_cast<size_t>(py) * static_cast<size_t>(points) + static_cast<size_t>(px);
        const double x = scene.minX + (static_cast<double>(tx) * scene.tileSize + px * kStep) * scene.gsd;
        const double y = scene.maxY - (static_cast<double>(ty) * scene.tileSize + py * kStep) * scene.gsd;
        // A pixel within a step of the point may be coloured (the grid holds distances).
        inside[at] = sampleBilinear(scene.coverage, x, y) <= scene.coverageMargin + 1.5 * step + 1;
        const double h = sampleBilinear(scene.dsm, x, y);
        best[at] = std::numeric_limits<double>::infinity();
        for (size_t m = 0; m < n; ++m) {
          const Image& img = scene.model.images[static_cast<size_t>(photos[m])];
          const Camera& cam = *cameras[m];
          const double rise = img.C.z - h;
          double& key = keys[at * n + m];
          key = (rise > 1 ? std::hypot(img.C.x - x, img.C.y - y) / rise : 1e9) + (img.gpsPlaced ? 1 : 0);
          const auto p = projectPoint(cam, img, Vec3{x, y, h});
          pixels[at * n + m] = p ? *p : Pixel{nan, nan};
          if (p && p->u >= 1 && p->v >= 1 && p->u <= cam.width - 2 && p->v <= cam.height - 2 && key < best[at] &&
              !(scene.occlusion && occluded(x, y, h, img.C, scene.dsm, scene.dsmMax)))
            best[at] = key;
        }
      }
    std::vector<Box> boxes(n);
    const size_t corners[4] = {0, 1, static_cast<size_t>(points), static_cast<size_t>(points) + 1};
    for (int32_t cy = 0; cy + 1 < points; ++cy)
      for (int32_t cx = 0; cx + 1 < points; ++cx) {
        const size_t first = static_cast<size_t>(cy) * static_cast<size_t>(points) + static_cast<size_t>(cx);
        bool any = false;
        double worst = -std::numeric_limits<double>::infinity();
        for (const size_t c : corners) any = any || inside[first + c], worst = std::max(worst, best[first + c]);
        if (!any) continue;
        const double limit = worst + std::max(scene.seam, 0.0) + 1e-3;
        for (size_t m = 0; m < n; ++m) {
          double lowest = std::numeric_limits<double>::infinity();
          for (const size_t c : corners) lowest = std::min(lowest, keys[(first + c) * n + m]);
          if (!(lowest <= limit)) continue;
          Box& b = boxes[m];
          b.key = std::min(b.key, lowest);
          for (const size_t c : corners) {
            const Pixel& p = pixels[(first + c) * n + m];
            if (std::isnan(p.u)) continue;
            b.u0 = std::min(b.u0, p.u), b.u1 = std::max(b.u1, p.u), b.v0 = std::min(b.v0, p.v), b.v1 = std::max(b.v1, p.v);
          }
          // A step on the ground, in the photo's pixels.
          const Pixel& p0 = pixels[first * n + m];
          const Pixel& p1 = pixels[(first + static_cast<size_t>(points) + 1) * n + m];
          if (!std::isnan(p0.u) && !std::isnan(p1.u))
            b.pad = std::max(b.pad, std::max(std::abs(p1.u - p0.u), std::abs(p1.v - p0.v)));
        }
      }
    std::vector<std::pair<int32_t, Box>>& counted = found[static_cast<size_t>(k)];
    for (size_t m = 0; m < n; ++m)
      if (boxes[m].u0 <= boxes[m].u1) counted.emplace_back(photos[m], boxes[m]);
    std::sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) {
      return a.second.key < b.second.key || (a.second.key == b.second.key && a.first < b.first);
    });
    for (const auto& c : counted) plan.likely[static_cast<size_t>(k)].push_back(c.first);
  });
  std::vector<Box> boxes(scene.model.images.size());
  for (const auto& tile : found)
    for (const auto& [p, b] : tile) {
      Box& box = boxes[static_cast<size_t>(p)];
      box.u0 = std::min(box.u0, b.u0 - b.pad), box.u1 = std::max(box.u1, b.u1 + b.pad);
      box.v0 = std::min(box.v0, b.v0 - b.pad), box.v1 = std::max(box.v1, b.v1 + b.pad);
    }
  // In decoded pixels, with room for the bilinear square; the decoder clips the window to
  // the photo.
  const double f = std::max(scene.decodeFactor, 1);
  constexpr double kPad = 8;
  const auto at = [](double v) {
    return static_cast<int32_t>(std::clamp(v, -1e9, 1e9));
  };
  for (size_t p = 0; p < boxes.size(); ++p) {
    const Box& b = boxes[p];
    if (!(b.u0 <= b.u1 && b.v0 <= b.v1)) continue;
    plan.windows[scene.model.images[p].id] =
        PixelWindow{at(std::floor((b.u0 + 0.5) / f - 0.5 - kPad)), at(std::floor((b.v0 + 0.5) / f - 0.5 - kPad)),
                    at(std::ceil((b.u1 + 0.5) / f + 0.5 + kPad)), at(std::ceil((b.v1 + 0.5) / f + 0.5 + kPad))};
  }
  return plan;
}

}  // namespace

bool occluded(double x, double y, double h, const Vec3& C, const Grid& dsm, const Grid& dsmMax) {
  const double N = nearestCell(dsmMax, x, y) - h;
  if (N < 0.3 || N > 15) return false;
  return occludedAbove(x, y, h, N, C, dsm, exactInverse(dsm.cell));
}

namespace {

// renderTile with the tile's candidates given: the photos whose footprints touch it, in
// model order.
void renderTileFrom(const RenderScene& scene, int64_t k, const std::vector<int32_t>& photos, ImageCache& cache,
                    OverviewAccumulator* overview, std::vector<uint8_t>& rgba, const std::function<bool()>& help,
                    const Grid* nearMax) {
  const int32_t ts = scene.tileSize;
  const int32_t ty = static_cast<int32_t>(k / scene.tilesX);
  const int32_t tx = static_cast<int32_t>(k % scene.tilesX);

  std::vector<Candidate> candidates;
  for (const int32_t i : photos) {
    const Image& img = scene.model.images[static_cast<size_t>(i)];
    const Camera& cam = scene.model.cameras.at(img.cameraId);
    const double halfDiagonal = std::hypot(cam.width / 2.0, cam.height / 2.0);
    candidates.push_back({static_cast<int32_t>(i), img.C, img.gpsPlaced, &img, &cam,
                          halfDiagonal * halfDiagonal, static_cast<double>(cam.width - 2),
                          static_cast<double>(cam.height - 2), nullptr, {}, {}});
  }
  if (candidates.empty()) return;

  // The tile's pixels inside the orthophoto.
  const int64_t gr0 = static_cast<int64_t>(ty) * ts, gc0 = static_cast<int64_t>(tx) * ts;
  const int32_t rows = static_cast<int32_t>(std::min<int64_t>(ts, scene.height - gr0));
  const int32_t cols = static_cast<int32_t>(std::min<int64_t>(ts, scene.width - gc0));
  if (rows <= 0 || cols <= 0) return;
  TileWork work(scene, cache, candidates, gr0, gc0, rows, cols, overview, nearMax);
  // Blocks that need a photo still being decoded elsewhere are finished last, so the
  // worker renders what it can instead of waiting.
  struct Deferred {
    int32_t r0, c0;
    int from;
  };
  std::vector<Deferred> deferred;
  for (int32_t r0 = 0; r0 < rows; r0 += kBlock)
    for (int32_t c0 = 0; c0 < cols; c0 += kBlock) {
      const int at = work.block(r0, c0, std::min(kBlock, rows - r0), std::min(kBlock, cols - c0), 0,
                                rgba.data());
      if (at >= 0) deferred.push_back({r0, c0, at});
    }
  if (help)
    while (!deferred.empty() && work.stillLoading() && help()) {
    }
  work.wait();
  for (const Deferred& d : deferred)
    work.block(d.r0, d.c0, std::min(kBlock, rows - d.r0), std::min(kBlock, cols - d.c0), d.from, rgba.data());
}

}  // namespace

void renderTile(const RenderScene& scene, int64_t k, ImageCache& cache,
                OverviewAccumulator* overview, std::vector<uint8_t>& rgba,
                const std::function<bool()>& help) {
  std::vector<int32_t> photos;
  for (size_t i = 0; i < scene.model.images.size(); ++i)
    if (touchesTile(scene, k, scene.footprints[i])) photos.push_back(static_cast<int32_t>(i));
  renderTileFrom(scene, k, photos, cache, overview, rgba, help, nullptr);
}

void renderTiles(const RenderScene& scene, ImageCache& cache, OverviewAccumulator& overview,
                 GeoTiffWriter& writer, std::atomic<int64_t>& finished, PyramidBuilder* pyramid) {
  const int64_t total = scene.tileCount;
  const size_t tileBytes = static_cast<size_t>(scene.tileSize) * scene.tileSize * 4;
  const std::vector<std::vector<int32_t>> tilePhotos = photosOfTiles(scene);
  // Tiles handed out along a path that keeps the photos of the tiles in flight together,
  // so that neighbouring workers share them, and that finishes with a photo before the
  // cache lets it go wherever the budget allows.
  // Each photo is decoded only as far as the ranking can use it.
  PhotoPlan plan = photoPlan(scene, tilePhotos);
  const std::unordered_map<int32_t, PixelWindow>& windows = plan.windows;
  std::vector<int32_t> order;
  if (total > 0 && scene.tilesX > 0) {
    std::vector<uint64_t> photoBytes;
    for (const Image& img : scene.model.images) {
      const auto it = scene.model.cameras.find(img.cameraId);
      const int f = std::max(scene.decodeFactor, 1);
      const auto scaled = [f](int32_t n) { return static_cast<int64_t>(std::max(n, 0) + f - 1) / f; };
      if (it == scene.model.cameras.end()) {
        photoBytes.push_back(0);
        continue;
      }
      int64_t w = scaled(it->second.width), h = scaled(it->second.height);
      if (const auto win = windows.find(img.id); win != windows.end()) {
        const PixelWindow& b = win->second;
        w = std::max<int64_t>(0, std::min<int64_t>(b.x1, w) - std::max(b.x0, 0));
        h = std::max<int64_t>(0, std::min<int64_t>(b.y1, h) - std::max(b.y0, 0));
      }
      photoBytes.push_back(static_cast<uint64_t>(3 * w * h));
    }
    order = cacheFriendlyOrder(scene.tilesX, static_cast<int32_t>((total + scene.tilesX - 1) / scene.tilesX),
                               tilePhotos, photoBytes, cache.budget());
    std::erase_if(order, [&](int32_t k) { return k >= total; });  // a short last row
  }
  cache.setWindows(std::move(plan.windows));
  // Tiles still to render per photo: a photo whose last tile is done is dropped from the
  // cache at once, and its room goes to the photos the next tiles need.
  std::vector<std::atomic<int32_t>> remaining(scene.model.images.size());
  for (const std::vector<int32_t>& photos : tilePhotos)
    for (const int32_t p : photos) remaining[static_cast<size_t>(p)].fetch_add(1, std::memory_order_relaxed);
  // A worker whose tile waits for a photo decodes one that the next tiles of the order
  // will ask for, so the wait turns into work that is due anyway.
  const std::vector<std::vector<int32_t>>& ahead = plan.likely;
  // Lets most occlusion marches be decided without walking them. It is read at the cells
  // found for dsmMax, so only where that grid lies exactly over the surface model.
  const Grid& d = scene.dsm;
  const Grid& m = scene.dsmMax;
  const bool near = scene.occlusion && d.w > 0 && d.h > 0 && m.w == d.w && m.h == d.h && m.x0 == d.x0 &&
                    m.y0 == d.y0 && m.cell == d.cell && d.data.size() == static_cast<size_t>(d.w) * d.h;
  const Grid nearMax = near ? maxFilter(d, kReachCells * d.cell) : Grid{};
  // How far ahead a waiting worker looks for a photo to decode: the first tiles share only a
  // handful of photos, and a horizon of a few tiles per worker would leave most workers
  // waiting for those instead of decoding the next ones. Prefetches only fill free room.
  const int64_t lookahead = 8 * static_cast<int64_t>(omp_get_max_threads());
  parallelFor(
      static_cast<int64_t>(order.size()), {.chunk = 1}, [] { return std::vector<uint8_t>(); },
      [&](std::vector<uint8_t>& rgba, int64_t i) {
        const int64_t k = order[static_cast<size_t>(i)];
        const auto help = [&] {
          const int64_t end = std::min<int64_t>(i + 1 + lookahead, static_cast<int64_t>(order.size()));
          for (int64_t j = i + 1; j < end; ++j)
            for (const int32_t p : ahead[static_cast<size_t>(order[static_cast<size_t>(j)])]) {
              // A tile ahead may be done already; its last photos are not wanted any more.
              std::atomic<int32_t>& left = remaining[static_cast<size_t>(p)];
              const Image& img = scene.model.images[static_cast<size_t>(p)];
              if (left.load(std::memory_order_relaxed) == 0 || !cache.prefetch(img, scene.decodeFactor)) continue;
              // Its last tile may have ended while it was decoded, before it was cached.
              if (left.load(std::memory_order_relaxed) == 0) cache.release(img);
              return true;
            }
          return false;
        };
        rgba.assign(tileBytes, 0);
        renderTileFrom(scene, k, tilePhotos[static_cast<size_t>(k)], cache, &overview, rgba, help,
                       near ? &nearMax : nullptr);
        for (const int32_t p : tilePhotos[static_cast<size_t>(k)])
          if (remaining[static_cast<size_t>(p)].fetch_sub(1, std::memory_order_relaxed) == 1)
            cache.release(scene.model.images[static_cast<size_t>(p)]);
        const int32_t tx = static_cast<int32_t>(k % scene.tilesX), ty = static_cast<int32_t>(k / scene.tilesX);
        writer.writeTile(tx, ty, rgba.data());
        if (pyramid) pyramid->addTile(static_cast<uint32_t>(tx), static_cast<uint32_t>(ty), rgba.data());
        const int64_t n = ++finished;
        if (n % 50 == 0 || n == total) printProgress(n, total);
      });
}

}  // namespace skylay
