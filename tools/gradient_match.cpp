#include "tools/gradient_match.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <omp.h>

#include "core/parallel.h"

namespace skylay {

namespace {

constexpr int64_t kMinOverlap = 500;

// Shifts scored together: lanes are neighbouring dx values, so one pixel of a is read
// once for all of them, and each lane still sums its own pixels in row order. Two groups
// of four keep enough independent sums in flight to hide the adder latency.
constexpr int kGroup = 4;
constexpr int kLanes = 2 * kGroup;
typedef double Lanes __attribute__((vector_size(kGroup * sizeof(double))));
typedef float LanesF __attribute__((vector_size(kGroup * sizeof(float))));

void checkImage(const Img& img, const char* name) {
  const size_t n = static_cast<size_t>(std::max(img.width, 0)) * std::max(img.height, 0);
  if (img.width < 0 || img.height < 0 || img.values.size() != n || img.valid.size() != n)
    throw std::invalid_argument(std::string("bestShift: malformed image ") + name);
}

// b with its invalid pixels zeroed, as values and 0/1 weights, padded left and right by
// zeros so that every lane of every shift can read a full row without bounds tests.
struct PaddedB {
  int width = 0;
  int pad = 0;
  std::vector<float> values;
  std::vector<float> weights;
};

struct Sums {
  Lanes n, p, q, pp, qq, pq;
};

// The running sums of one batch in plain doubles, so they can live in ordinary memory:
// [0] n, [1] p, [2] q, [3] pp, [4] qq, [5] pq, each for the kLanes shifts.
struct BatchSums {
  double v[6][kLanes] = {};
};

// On x86-64 the summing loop is built twice, with and without AVX; neither contracts
// to FMA, so both give the same bits.
#if defined(__x86_64__)
#define SKYLAY_AVX_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define SKYLAY_AVX_CLONES
#endif

// Adds rows ya <= y < yb to the six overlap sums of one batch of shifts (dy fixed,
// dx = dx0 .. dx0 + kLanes - 1).
SKYLAY_AVX_CLONES void sumBatch(const Img& a, const PaddedB& b, int ya, int yb, int x0, int x1,
                                int dy, int dx0, BatchSums& acc) {
  Sums lo, hi;
  Lanes* fields[2][6] = {{&lo.n, &lo.p, &lo.q, &lo.pp, &lo.qq, &lo.pq},
                         {&hi.n, &hi.p, &hi.q, &hi.pp, &hi.qq, &hi.pq}};
  for (int g = 0; g < 2; ++g)
    for (int f = 0; f < 6; ++f) std::memcpy(fields[g][f], &acc.v[f][g * kGroup], sizeof(Lanes));
  for (int y = ya; y < yb; ++y) {
    const float* av = a.values.data() + static_cast<size_t>(y) * a.width;
    const uint8_t* am = a.valid.data() + static_cast<size_t>(y) * a.width;
    const size_t rowB = static_cast<size_t>(y + dy) * b.width + b.pad + dx0;
    const float* bv = b.values.data() + rowB;
    const float* bw = b.weights.data() + rowB;
    for (int x = x0; x < x1; ++x) {
      if (!am[x]) continue;  // adds nothing to any sum
      const double p = av[x];
      const Lanes pv = Lanes{} + p;
      const Lanes p2 = Lanes{} + p * p;
      const auto add = [&](Sums& s, const float* values, const float* weights) {
        LanesF qf, wf;
        std::memcpy(&qf, values, sizeof qf);
        std::memcpy(&wf, weights, sizeof wf);
        const Lanes q = __builtin_convertvector(qf, Lanes);
        const Lanes w = __builtin_convertvector(wf, Lanes);
        s.n += w;
        s.p += pv * w;
        s.pp += p2 * w;
        s.q += q;
        s.qq += q * q;
        s.pq += pv * q;
      };
      add(lo, bv + x, bw + x);
      add(hi, bv + x + kGroup, bw + x + kGroup);
    }
  }
  for (int g = 0; g < 2; ++g)
    for (int f = 0; f < 6; ++f) std::memcpy(&acc.v[f][g * kGroup], fields[g][f], sizeof(Lanes));
}

double score(double n, double sp, double sq, double spp, double sqq, double spq) {
  if (n < kMinOverlap) return -2;
  const double mp = sp / n;
  const double mq = sq / n;
  const double vp = spp / n - mp * mp;
  const double vq = sqq / n - mq * mq;
  return (spq / n - mp * mq) / std::sqrt(std::max(vp * vq, 1e-12));
}

double parabolaOffset(double sl, double s0, double sr) {
  const double den = sl - 2 * s0 + sr;
  if (std::fabs(den) <= 1e-9) return 0;
  return std::clamp(0.5 * (sl - sr) / den, -0.5, 0.5);
}

}  // namespace

Img gradient(Img image) {
  const int w = image.width;
  const int h = image.height;
  Img out;
  out.width = w;
  out.height = h;
  out.values.assign(image.values.size(), 0.0f);
  out.valid = image.valid;
  if (w < 3 || h < 3) return out;

  std::vector<float>& v = image.values;
  std::vector<float> t(v.size());
  for (int pass = 0; pass < 2; ++pass) {
    for (int y = 0; y < h; ++y) {
      const float* row = v.data() + static_cast<size_t>(y) * w;
      float* dst = t.data() + static_cast<size_t>(y) * w;
      for (int x = 0; x < w; ++x)
        dst[x] = (row[std::max(x - 1, 0)] + 2 * row[x] + row[std::min(x + 1, w - 1)]) * 0.25f;
    }
    for (int y = 0; y < h; ++y) {
      const float* up = t.data() + static_cast<size_t>(std::max(y - 1, 0)) * w;
      const float* mid = t.data() + static_cast<size_t>(y) * w;
      const float* down = t.data() + static_cast<size_t>(std::min(y + 1, h - 1)) * w;
      float* dst = v.data() + static_cast<size_t>(y) * w;
      for (int x = 0; x < w; ++x) dst[x] = (up[x] + 2 * mid[x] + down[x]) * 0.25f;
    }
  }

  const std::vector<uint8_t>& in = image.valid;
  for (int y = 1; y < h - 1; ++y) {
    for (int x = 1; x < w - 1; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      const float gx = v[i + 1] - v[i - 1];
      const float gy = v[i + w] - v[i - w];
      out.values[i] = std::sqrt(gx * gx + gy * gy);
      out.valid[i] = in[i] && in[i - 1] && in[i + 1] && in[i - w] && in[i + w];
    }
  }
  return out;
}

ShiftMatch bestShift(const Img& a, const Img& b, int x0, int y0, int x1, int y1, int radius) {
  checkImage(a, "a");
  checkImage(b, "b");
  if (radius < 0) throw std::invalid_argument("bestShift: negative radius");
  // Pixels outside a cannot be compared.
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, a.width);
  y1 = std::min(y1, a.height);

  const int side = 2 * radius + 1;
  std::vector<double> scores(static_cast<size_t>(side) * side, -2.0);
  if (x0 < x1 && y0 < y1) {
    PaddedB pb;
    pb.pad = radius;
    pb.width = std::max(a.width, b.width) + 2 * radius + kLanes;
    pb.values.assign(static_cast<size_t>(pb.width) * b.height, 0.0f);
    pb.weights.assign(pb.values.size(), 0.0f);
    for (int y = 0; y < b.height; ++y) {
      for (int x = 0; x < b.width; ++x) {
        const size_t src = static_cast<size_t>(y) * b.width + x;
        if (!b.valid[src]) continue;
        const size_t dst = static_cast<size_t>(y) * pb.width + pb.pad + x;
        pb.values[dst] = b.values[src];
        pb.weights[dst] = 1.0f;
      }
    }

    const int batches = (side + kLanes - 1) / kLanes;
    // A task is one dy and a run of dx batches; it walks the rows in blocks that stay in
    // cache while every batch of the run adds them, so a and b stream from memory once
    // per task rather than once per batch.
    const int groups = std::clamp(8 * omp_get_max_threads() / side, 1, batches);
    const int tasks = side * groups;
    const int64_t rowBytes = (int64_t{x1} - x0 + 2 * int64_t{radius} + kLanes) * 13;
    const int blockRows = static_cast<int>(std::max<int64_t>(1, (256 << 10) / rowBytes));
    // Every shift is summed by one thread in a fixed order (rows, then columns, ascending),
    // so the scores are the same on any number of threads. Small searches are over
    // before a thread team would be up.
    const double work = static_cast<double>(x1 - x0) * (y1 - y0) * side * side;
    parallelFor(tasks, {.chunk = 1, .parallel = work > 3e7}, [&](int64_t t) {
      const int task = static_cast<int>(t);
      const int iy = task / groups;
      const int g = task % groups;
      const int first = g * batches / groups;
      const int last = (g + 1) * batches / groups;
      const int dy = iy - radius;
      const int ya = std::max(y0, -dy);
      const int yb = std::min(b.height - dy, y1);
      std::vector<BatchSums> acc(static_cast<size_t>(last - first));
      for (int r = ya; r < yb; r += blockRows)
        for (int k = first; k < last; ++k)
          sumBatch(a, pb, r, std::min(r + blockRows, yb), x0, x1, dy, -radius + k * kLanes,
                   acc[k - first]);
      for (int k = first; k < last; ++k)
        for (int l = 0; l < kLanes; ++l) {
          const int ix = k * kLanes + l;
          if (ix >= side) break;
          const auto& v = acc[k - first].v;
          scores[static_cast<size_t>(iy) * side + ix] =
              score(v[0][l], v[1][l], v[2][l], v[3][l], v[4][l], v[5][l]);
        }
    });
  }

  auto at = [&](int dx, int dy) {
    return scores[static_cast<size_t>(dy + radius) * side + (dx + radius)];
  };
  double best = -2;
  int bx = 0;
  int by = 0;
  for (int dy = -radius; dy <= radius; ++dy)
    for (int dx = -radius; dx <= radius; ++dx)
      if (at(dx, dy) > best) {
        best = at(dx, dy);
        bx = dx;
        by = dy;
      }

  ShiftMatch result{best, static_cast<double>(bx), static_cast<double>(by)};
  if (std::abs(bx) < radius) result.dx += parabolaOffset(at(bx - 1, by), best, at(bx + 1, by));
  if (std::abs(by) < radius) result.dy += parabolaOffset(at(bx, by - 1), best, at(bx, by + 1));
  return result;
}

}  // namespace skylay
