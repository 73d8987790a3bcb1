#include "ortho/radiometry.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <unordered_map>

#include "core/median.h"
#include "core/parallel.h"

namespace skylay {

namespace {

struct Obs {
  int32_t image;
  float rgb[3];
};

struct PairSums {
  double n = 0;
  double sumA[3] = {0, 0, 0};
  double sumB[3] = {0, 0, 0};
};

// Linear luminance of each thumbnail pixel, the upper median over the photos of the
// reference camera: the vignetting shows through while the scene content averages out.
std::vector<float> medianLuminance(const std::vector<const RgbImage*>& thumbs,
                                   const Radiometry& rad) {
  const int64_t pixels = static_cast<int64_t>(thumbs[0]->width) * thumbs[0]->height;
  const size_t n = thumbs.size();
  // The weighted linear value of every byte per channel: (r + g) + b is the luminance
  // 0.2126 L(R) + 0.7152 L(G) + 0.0722 L(B) to the last bit.
  std::array<float, 256> wr, wg, wb;
  for (int v = 0; v < 256; ++v) {
    const float lin = rad.toLinear[linearIndex(static_cast<float>(v))];
    wr[v] = 0.2126f * lin;
    wg[v] = 0.7152f * lin;
    wb[v] = 0.0722f * lin;
  }
  // A block of pixels at a time, each thumbnail's bytes read in order: the values of a
  // pixel gathered from all photos then lie side by side.
  constexpr int64_t kBlock = 64;
  struct Buffers {
    std::vector<float> lum;
    std::vector<float> candidates;
  };
  std::vector<float> result(static_cast<size_t>(pixels));
  parallelFor(
      (pixels + kBlock - 1) / kBlock, {.chunk = 8},
      [&] { return Buffers{std::vector<float>(kBlock * n), std::vector<float>(n)}; },
      [&](Buffers& buf, int64_t block) {
        const int64_t p0 = block * kBlock;
        const int64_t len = std::min(kBlock, pixels - p0);
        for (size_t t = 0; t < n; ++t) {
          const uint8_t* px = thumbs[t]->pixels.data() + p0 * 3;
          float* out = buf.lum.data() + t;
          for (int64_t q = 0; q < len; ++q, px += 3, out += n)
            *out = wr[px[0]] + wg[px[1]] + wb[px[2]];
        }
        // Neighbouring pixels have close medians: each is looked for first in a window
        // around the last one, narrowed while it holds and widened when it fails.
        float last = -1, width = 0.05f;
        for (int64_t q = 0; q < len; ++q) {
          const std::span<const float> values(buf.lum.data() + q * n, n);
          float m;
          if (last < 0) {
            m = upperMedianOfUnitValues(values, buf.candidates);
          } else {
            bool held = false;
            m = upperMedianNear(values, last * (1 - width), last * (1 + width), buf.candidates, held);
            width = held ? std::max(width * 0.9f, 0.02f) : std::min(width * 2, 1.0f);
          }
          result[static_cast<size_t>(p0 + q)] = last = m;
        }
      });
  return result;
}

void estimateVignetting(const Model& model, const std::vector<RgbImage>& thumbnails,
                        Radiometry& rad) {
  rad.k1 = rad.k2 = rad.k3 = 0;
  if (!model.images.empty() && !thumbnails.empty()) {
    const Camera& cam = model.cameras.at(model.images[0].cameraId);
    const int w8 = thumbnails[0].width;
    const int h8 = thumbnails[0].height;
    std::vector<const RgbImage*> thumbs;
    for (const RgbImage& t : thumbnails)
      if (t.width == w8 && t.height == h8) thumbs.push_back(&t);
    const std::vector<float> lum = medianLuminance(thumbs, rad);

    const double cx8 = (cam.cx + 0.5) * 0.125 - 0.5;
    const double cy8 = (cam.cy + 0.5) * 0.125 - 0.5;
    const double d8 = std::hypot(w8 / 2.0, h8 / 2.0);
    // The radial bin of every pixel (clamped before the conversion, so that a wild principal
    // point cannot overflow it), then the values sorted into their bins. On one thread, as
    // the bins' medians below: each takes a few milliseconds, and a team's loop that short
    // would wait at its end for a worker that another thread on the machine holds up for a
    // time slice, as long again or more.
    const size_t pixels = lum.size();
    std::vector<uint8_t> binOf(pixels);
    for (int row = 0; row < h8; ++row)
      for (int col = 0; col < w8; ++col)
        binOf[static_cast<size_t>(row) * w8 + col] =
            static_cast<uint8_t>(std::min(39.0, std::hypot(col - cx8, row - cy8) / d8 * 40));
    std::array<size_t, 41> start{};
    for (const uint8_t bin : binOf) ++start[bin + 1];
    for (int bin = 0; bin < 40; ++bin) start[bin + 1] += start[bin];
    std::vector<float> binned(pixels);
    std::array<size_t, 40> next;
    std::copy(start.begin(), start.end() - 1, next.begin());
    for (size_t p = 0; p < pixels; ++p) binned[next[binOf[p]]++] = lum[p];

    // The bins' medians, then summed in bin order.
    std::array<double, 40> medians{};
    std::vector<float> candidates;
    for (int bin = 0; bin < 40; ++bin) {
      const size_t count = start[bin + 1] - start[bin];
      if (count >= 20)
        medians[bin] = upperMedianOfUnitValues(std::span<const float>(binned.data() + start[bin], count), candidates);
    }
    std::vector<double> A(16, 0.0), b(4, 0.0);
    int usable = 0;
    for (int bin = 0; bin < 40; ++bin) {
      const size_t count = start[bin + 1] - start[bin];
      if (count < 20) continue;
      ++usable;
      const double c = static_cast<double>(count);
      const double m = medians[bin];
      const double rho2 = std::pow((bin + 0.5) / 40, 2);
      double pw[7];
      pw[0] = 1;
      for (int k = 1; k < 7; ++k) pw[k] = pw[k - 1] * rho2;
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) A[i * 4 + j] += c * pw[i + j];
        b[i] += c * m * pw[i];
      }
    }
    // Too few bins or a zero level would make the coefficients meaningless: no correction.
    if (usable >= 4) {
      const std::vector<double> a = solveSpd(A, b, 4);
      if (a[0] != 0 && std::isfinite(a[0])) {
        rad.k1 = a[1] / a[0];
        rad.k2 = a[2] / a[0];
        rad.k3 = a[3] / a[0];
      }
    }
  }
  const float f = static_cast<float>(1.0 / std::max(1.0 + rad.k1 + rad.k2 + rad.k3, 0.2));
  const float p = std::round((1.0f - 1.0f / f) * 1000.0f) / 10.0f;
  std::cout << "vignetting: corners " << p << "% darker than centre\n";
}

// Bilinear thumbnail sample at a full-resolution pixel, in 0 ... 255.
void sampleThumb(const RgbImage& t, double u, double v, float out[3]) {
  float col = static_cast<float>((u + 0.5) * 0.125 - 0.5);
  float row = static_cast<float>((v + 0.5) * 0.125 - 0.5);
  bilinearRgb(t, col, row, out);
}

// Where a pair was first seen: its cell (counted over all rows) and the places of its two
// observations in that cell.
struct FirstSeen {
  uint64_t cell;
  uint32_t a;
  uint32_t b;
  auto operator<=>(const FirstSeen&) const = default;
};

struct StripePair {
  FirstSeen first;
  uint64_t key;
  PairSums sums;
};

// The sums of every pair of observations of a cell, over the cells in row order. The pairs
// are split by their smaller image into stripes summed in parallel: each pair is summed by
// one stripe in the order of one thread. The map is filled in the order the pairs were
// first seen, so that it also iterates in the order of a map filled on one thread.
template <class Rows>
std::unordered_map<uint64_t, PairSums> sumPairs(const Rows& rowObs, size_t images) {
  const int stripes = std::max(1, std::min(omp_get_max_threads(), static_cast<int>(images)));
  std::vector<uint64_t> firstCell(rowObs.size() + 1, 0);
  for (size_t r = 0; r < rowObs.size(); ++r) firstCell[r + 1] = firstCell[r] + rowObs[r].ends.size();
  std::vector<std::vector<StripePair>> found(static_cast<size_t>(stripes));
  parallelFor(stripes, {.chunk = 1}, [&](int64_t stripe) {
    std::vector<StripePair>& mine = found[static_cast<size_t>(stripe)];
    std::unordered_map<uint64_t, uint32_t> slot;
    for (size_t r = 0; r < rowObs.size(); ++r) {
      const auto& row = rowObs[r];
      for (size_t cell = 0, begin = 0; cell < row.ends.size(); begin = row.ends[cell++]) {
        const Obs* obs = row.obs.data() + begin;
        const size_t count = row.ends[cell] - begin;
        for (size_t a = 0; a < count; ++a) {
          // Observations come in ascending image order, so a's image is the smaller.
          const Obs& oa = obs[a];
          if (oa.image % stripes != stripe) continue;
          for (size_t b = a + 1; b < count; ++b) {
            const Obs& ob = obs[b];
            const uint64_t key = (static_cast<uint64_t>(oa.image) << 32) | static_cast<uint32_t>(ob.image);
            const auto [it, added] = slot.try_emplace(key, static_cast<uint32_t>(mine.size()));
            if (added)
              mine.push_back({{firstCell[r] + cell, static_cast<uint32_t>(a), static_cast<uint32_t>(b)}, key, {}});
            PairSums& ps = mine[it->second].sums;
            ps.n += 1;
            for (int ch = 0; ch < 3; ++ch) {
              ps.sumA[ch] += oa.rgb[ch];
              ps.sumB[ch] += ob.rgb[ch];
            }
          }
        }
      }
    }
  });
  std::vector<StripePair> all;
  for (std::vector<StripePair>& f : found) {
    all.insert(all.end(), f.begin(), f.end());
    f = {};
  }
  std::sort(all.begin(), all.end(),
            [](const StripePair& x, const StripePair& y) { return x.first < y.first; });
  std::unordered_map<uint64_t, PairSums> pairs;
  for (const StripePair& p : all) pairs.emplace(p.key, p.sums);
  return pairs;
}

void estimateGains(const Model& model, const std::vector<Footprint>& footprints,
                   const Grid& dsm, const std::vector<RgbImage>& thumbnails, Radiometry& rad) {
  const size_t n = model.images.size();
  rad.gains.assign(n, {1.0f, 1.0f, 1.0f});
  const int rows = static_cast<int>(dsm.cell * dsm.h * 0.5);
  const int cols = static_cast<int>(dsm.cell * dsm.w * 0.5);
  // The observations of the sample points are gathered row by row in parallel, then
  // summed pair by pair in row order, so the sums are those of one thread.
  struct RowObs {
    std::vector<Obs> obs;
    std::vector<uint32_t> ends;  // where each sample point's observations end
  };
  std::vector<RowObs> rowObs(static_cast<size_t>(std::max(rows, 0)));
  // Where a sample point falls in a photo; sampled once all are found, so that the reads of
  // the thumbnails (each a miss of the caches, as a rule) are in flight together.
  struct Hit {
    const Camera* cam;
    int32_t image;
    double u, v;
  };
  parallelFor(rows, {.chunk = 1}, [&](int64_t r) {
    RowObs& row = rowObs[static_cast<size_t>(r)];
    std::vector<Obs> obs;
    std::vector<Hit> hits;
    for (int c = 0; c < cols; ++c) {
      const double x = dsm.x0 + (c + 0.5) * 2;
      const double y = dsm.y0 - (r + 0.5) * 2;
      const double z = sampleBilinear(dsm, x, y);
      hits.clear();
      for (size_t i = 0; i < n; ++i) {
        const Footprint& fp = footprints[i];
        if (!(fp.minX <= x && x <= fp.maxX && fp.minY <= y && y <= fp.maxY)) continue;
        const Image& img = model.images[i];
        const Camera& cam = model.cameras.at(img.cameraId);
        if (std::hypot(img.C.x - x, img.C.y - y) / (img.C.z - z) > 0.7) continue;
        const auto px = projectPoint(cam, img, Vec3{x, y, z});
        if (!px) continue;
        if (!(0.03 * cam.width <= px->u && px->u <= 0.97 * cam.width &&
              0.03 * cam.height <= px->v && px->v <= 0.97 * cam.height))
          continue;
        const RgbImage& t = thumbnails[i];
        if (!t.pixels.empty()) {
          // The top left of the four pixels that sampleThumb reads, and the one below it.
          const float col = std::clamp(static_cast<float>((px->u + 0.5) * 0.125 - 0.5), 0.0f,
                                       static_cast<float>(t.width - 1));
          const float row = std::clamp(static_cast<float>((px->v + 0.5) * 0.125 - 0.5), 0.0f,
                                       static_cast<float>(t.height - 1));
          const size_t stride = static_cast<size_t>(t.width) * 3;
          const uint8_t* at = t.pixels.data() + static_cast<size_t>(row) * stride + static_cast<size_t>(col) * 3;
          __builtin_prefetch(at);
          if (static_cast<int>(row) + 1 < t.height) __builtin_prefetch(at + stride);
        }
        hits.push_back({&cam, static_cast<int32_t>(i), px->u, px->v});
      }
      obs.clear();
      for (const Hit& hit : hits) {
        float s[3];
        sampleThumb(thumbnails[hit.image], hit.u, hit.v, s);
        const float hi = std::max({s[0], s[1], s[2]});
        if (hi > 245 || hi < 8) continue;
        const double vig = vignetteFactor(*hit.cam, rad.k1, rad.k2, rad.k3, hit.u, hit.v);
        Obs o{hit.image, {}};
        for (int ch = 0; ch < 3; ++ch)
          o.rgb[ch] = static_cast<float>(rad.toLinear[linearIndex(s[ch])] * vig);
        obs.push_back(o);
      }
      // A point seen by fewer than two photos adds no pair.
      if (obs.size() < 2) continue;
      row.obs.insert(row.obs.end(), obs.begin(), obs.end());
      row.ends.push_back(static_cast<uint32_t>(row.obs.size()));
    }
  });
  const std::unordered_map<uint64_t, PairSums> pairs = sumPairs(rowObs, n);

  const int N = static_cast<int>(n);
  for (int ch = 0; ch < 3 && N > 0; ++ch) {
    std::vector<double> M(static_cast<size_t>(N) * N, 0.0), rhs(N, 0.0);
    for (const auto& [key, ps] : pairs) {
      const int a = static_cast<int>(key >> 32);
      const int b = static_cast<int>(key & 0xffffffffu);
      const double mA = ps.sumA[ch] / ps.n;
      const double mB = ps.sumB[ch] / ps.n;
      M[a * N + a] += ps.n / 0.0225 + ps.n * mA * mA / 0.0004;
      M[b * N + b] += ps.n / 0.0225 + ps.n * mB * mB / 0.0004;
      M[a * N + b] -= ps.n * mA * mB / 0.0004;
      M[b * N + a] -= ps.n * mA * mB / 0.0004;
      rhs[a] += ps.n / 0.0225;
      rhs[b] += ps.n / 0.0225;
    }
    for (int i = 0; i < N; ++i)
      if (M[i * N + i] == 0) {
        M[i * N + i] = 1;
        rhs[i] = 1;
      }
    const std::vector<double> g = solveSpd(std::move(M), std::move(rhs), N);
    for (int i = 0; i < N; ++i) rad.gains[i][ch] = static_cast<float>(g[i]);
  }

  std::vector<float> means;
  for (const auto& g : rad.gains) means.push_back((g[0] + g[1] + g[2]) / 3.0f);
  std::sort(means.begin(), means.end());
  const float lo = means.empty() ? 1.0f : means[means.size() / 20];
  const float hi = means.empty() ? 1.0f : means[(19 * means.size()) / 20];
  std::cout << "gains: " << pairs.size() << " overlapping pairs, range " << lo << " - " << hi
            << " (5-95%)\n";
}

}  // namespace

void bilinearRgb(const RgbImage& img, float col, float row, float out[3]) {
  // A photo smaller than its camera says (even one pixel) must not be read past its end.
  col = std::clamp(col, 0.0f, std::max(0.0f, static_cast<float>(img.width - 1.001)));
  row = std::clamp(row, 0.0f, std::max(0.0f, static_cast<float>(img.height - 1.001)));
  const int j = static_cast<int>(col);
  const int i = static_cast<int>(row);
  const float fu = col - j;
  const float fv = row - i;
  const size_t stride = static_cast<size_t>(img.width) * 3;
  const size_t dj = j + 1 < img.width ? 3 : 0;
  const size_t di = i + 1 < img.height ? stride : 0;
  const uint8_t* p00 = img.pixels.data() + i * stride + static_cast<size_t>(j) * 3;
  for (int ch = 0; ch < 3; ++ch) {
    const float top = p00[ch] * (1 - fu) + p00[ch + dj] * fu;
    const float bottom = p00[ch + di] * (1 - fu) + p00[ch + di + dj] * fu;
    out[ch] = top * (1 - fv) + bottom * fv;
  }
}

Radiometry makeColorTables() {
  Radiometry rad;
  for (int i = 0; i < 1024; ++i) {
    const double x = i / 1023.0;
    rad.toLinear[i] =
        static_cast<float>(x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4));
  }
  for (int i = 0; i < 4096; ++i) {
    const double x = i / 4095.0;
    const double y = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055;
    rad.toSrgb[i] = static_cast<uint8_t>(std::clamp(y * 255 + 0.5, 0.0, 255.0));
  }
  return rad;
}

std::vector<double> solveSpd(std::vector<double> A, std::vector<double> b, int n) {
  auto L = [&](int r, int c) -> double& { return A[static_cast<size_t>(r) * n + c]; };
  for (int i = 0; i < n; ++i) {
    double d = L(i, i);
    for (int k = 0; k < i; ++k) d -= L(i, k) * L(i, k);
    L(i, i) = std::sqrt(std::max(d, 1e-12));
    const double pivot = L(i, i);
    const double* li = &L(i, 0);
    // Every row below keeps its own sum in the order of l; four rows at a time hide the
    // latency of the additions, and blocks of rows go to the team once the column is long.
    auto rows = [&](int first, int end) {
      int k = first;
      for (; k + 4 <= end; k += 4) {
        double* r0 = &L(k, 0);
        double* r1 = r0 + n;
        double* r2 = r1 + n;
        double* r3 = r2 + n;
        double s0 = r0[i], s1 = r1[i], s2 = r2[i], s3 = r3[i];
        for (int l = 0; l < i; ++l) {
          s0 -= r0[l] * li[l];
          s1 -= r1[l] * li[l];
          s2 -= r2[l] * li[l];
          s3 -= r3[l] * li[l];
        }
        r0[i] = s0 / pivot;
        r1[i] = s1 / pivot;
        r2[i] = s2 / pivot;
        r3[i] = s3 / pivot;
      }
      for (; k < end; ++k) {
        double* r = &L(k, 0);
        double s = r[i];
        for (int l = 0; l < i; ++l) s -= r[l] * li[l];
        r[i] = s / pivot;
      }
    };
    constexpr int kBlock = 64;
    const int below = n - i - 1;
    if (static_cast<int64_t>(below) * i < 65536) {
      rows(i + 1, n);
    } else {
      parallelFor((below + kBlock - 1) / kBlock, {.chunk = 1}, [&](int64_t block) {
        const int first = i + 1 + static_cast<int>(block) * kBlock;
        rows(first, std::min(n, first + kBlock));
      });
    }
  }
  for (int i = 0; i < n; ++i) {
    double s = b[i];
    for (int k = 0; k < i; ++k) s -= L(i, k) * b[k];
    b[i] = s / L(i, i);
  }
  for (int i = n - 1; i >= 0; --i) {
    double s = b[i];
    for (int k = i + 1; k < n; ++k) s -= L(k, i) * b[k];
    b[i] = s / L(i, i);
  }
  return b;
}

void estimateRadiometryFrom(const Model& model, const std::vector<Footprint>& footprints,
                            const Grid& dsm, const std::vector<RgbImage>& thumbnails,
                            Radiometry& radiometry) {
  estimateVignetting(model, thumbnails, radiometry);
  estimateGains(model, footprints, dsm, thumbnails, radiometry);
}

std::vector<RgbImage> decodeThumbnails(const Model& model, const std::string& imageDir, int threads) {
  std::vector<RgbImage> thumbnails(model.images.size());
  // The count holds for this thread's loops from here on; on another thread than the one
  // that set it, they would take the default, all cores.
  omp_set_num_threads(std::max(threads, 1));
  parallelFor(static_cast<int64_t>(model.images.size()), {.chunk = 1}, [&](int64_t i) {
    thumbnails[i] = decodeJpeg(imageDir + "/" + model.images[i].name, 8);
  });
  return thumbnails;
}

void estimateRadiometry(const Model& model, const std::vector<Footprint>& footprints,
                        const Grid& dsm, const std::string& imageDir, Radiometry& radiometry) {
  estimateRadiometryFrom(model, footprints, dsm, decodeThumbnails(model, imageDir, omp_get_max_threads()), radiometry);
}

}  // namespace skylay
