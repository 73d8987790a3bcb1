#include "sfm/dense_surface.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/median.h"
#include "core/parallel.h"
#include "geo/jpeg_codec.h"

namespace skylay {

namespace {

constexpr int kHalf = 3;                                 // patch of 7 x 7 ground samples
constexpr int kSamples = (2 * kHalf + 1) * (2 * kHalf + 1);
constexpr int kMaxViews = 8;
constexpr double kBin = 2.0;                             // metres, bins of the sparse height range
constexpr int kBinReach = 2;                             // bins either side that bound a cell's heights
constexpr int kCoarseReach = 10;                         // the same for the coarse sweep: 20 m around
constexpr double kCoarseMargin = 2.0;                    // metres beyond those heights
constexpr double kMargin = 0.5;                          // metres beyond the sparse heights swept
constexpr double kMaxSpan = 40.0;                        // metres: wider ranges are sparse outliers
constexpr float kMinTexture = 3.0f;                      // std of R+G+B: about one grey level
constexpr float kNeighbourDz = 0.25f;                    // metres: a neighbour that confirms a cell
constexpr int kMinNeighbours = 2;
constexpr int kMaxDisagreeing = 1;                      // views that may see something else
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A photo decoded once, reduced, as R + G + B per pixel.
struct GreyPhoto {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint16_t> pixels;
};

GreyPhoto decodeGrey(const std::string& path, int32_t factor) {
  const RgbImage rgb = decodeJpeg(path, factor);
  GreyPhoto g{rgb.width, rgb.height, std::vector<uint16_t>(static_cast<size_t>(rgb.width) * rgb.height)};
  const uint8_t* p = rgb.pixels.data();
  for (size_t i = 0; i < g.pixels.size(); ++i, p += 3) g.pixels[i] = static_cast<uint16_t>(p[0] + p[1] + p[2]);
  return g;
}

struct View {
  const Camera* camera = nullptr;
  const Image* image = nullptr;
  const GreyPhoto* photo = nullptr;
  double minX = 0, minY = 0, maxX = 0, maxY = 0;  // ground box that may see it
};

// A ground patch seen in one photo: its samples, mean-free and scaled to unit norm.
struct Patch {
  std::array<float, kSamples> v;
  float sd = 0;
};

class Sampler {
 public:
  Sampler(int32_t factor, double spacing) : scale_(1.0 / factor), shift_((factor - 1) * 0.5), spacing_(spacing) {}

  // The patch of ground point (x, y, z) in view w; false where a sample falls outside the photo
  // or the point is behind it.
  bool sample(const View& w, double x, double y, double z, Patch& out) const {
    const auto c = projectPoint(*w.camera, *w.image, {x, y, z});
    const auto ex = projectPoint(*w.camera, *w.image, {x + spacing_, y, z});
    const auto ny = projectPoint(*w.camera, *w.image, {x, y + spacing_, z});
    if (!c || !ex || !ny) return false;
    // Photo pixels to the decoded photo's, whose pixel k covers full pixels f k .. f k + f - 1.
    const double u0 = (c->u - shift_) * scale_, v0 = (c->v - shift_) * scale_;
    const double du = (ex->u - c->u) * scale_, dv = (ex->v - c->v) * scale_;
    const double eu = (ny->u - c->u) * scale_, ev = (ny->v - c->v) * scale_;
    const GreyPhoto& g = *w.photo;
    const double reachU = kHalf * (std::fabs(du) + std::fabs(eu)), reachV = kHalf * (std::fabs(dv) + std::fabs(ev));
    // A pixel to spare on the far side: the float steps below may round up onto the last one.
    if (!(u0 - reachU >= 0 && v0 - reachV >= 0 && u0 + reachU < g.width - 2 && v0 + reachV < g.height - 2))
      return false;
    // Single precision from here: offsets within a patch are a few pixels.
    const float fdu = static_cast<float>(du), fdv = static_cast<float>(dv);
    const float feu = static_cast<float>(eu), fev = static_cast<float>(ev);
    const float su = static_cast<float>(u0) - kHalf * (fdu + feu), sv = static_cast<float>(v0) - kHalf * (fdv + fev);
    const uint16_t* px = g.pixels.data();
    const int32_t stride = g.width;
    float sum = 0;
    for (int j = 0, k = 0; j <= 2 * kHalf; ++j) {
      float u = su + j * feu, v = sv + j * fev;
      for (int i = 0; i <= 2 * kHalf; ++i, ++k, u += fdu, v += fdv) {
        const int32_t iu = static_cast<int32_t>(u), iv = static_cast<int32_t>(v);
        const float fu = u - iu, fv = v - iv;
        const uint16_t* p = px + static_cast<ptrdiff_t>(iv) * stride + iu;
        const float a = p[0], b = p[1], c = p[stride], d = p[stride + 1];
        const float top = a + fu * (b - a), bottom = c + fu * (d - c);
        out.v[k] = top + fv * (bottom - top);
        sum += out.v[k];
      }
    }
    const float mean = sum / kSamples;
    float sq = 0;
    for (float& s : out.v) {
      s -= mean;
      sq += s * s;
    }
    out.sd = std::sqrt(sq / kSamples);
    if (!(sq > 0)) return true;
    const float inv = 1.0f / std::sqrt(sq);
    for (float& s : out.v) s *= inv;
    return true;
  }

 private:
  double scale_;
  double shift_;
  double spacing_;
};

float ncc(const Patch& a, const Patch& b) {
  if (a.sd <= 0 || b.sd <= 0) return -1;
  float s = 0;
  for (int k = 0; k < kSamples; ++k) s += a.v[k] * b.v[k];
  return s;
}

// One cell's sweep state, reused from cell to cell.
struct CellWork {
  std::array<int32_t, kMaxViews> views;
  int32_t count = 0;
  std::array<float, kMaxViews> pair;  // the reference against each other view at one height
  Patch ref, other;
};

// The matching score at one height: the mean of the two best correlations with the reference
// (a view or two may be occluded or in shadow), -2 where the reference patch is unusable.
float score(const Sampler& s, const std::vector<View>& views, CellWork& w, double x, double y, double z) {
  if (!s.sample(views[w.views[0]], x, y, z, w.ref) || w.ref.sd < kMinTexture) return -2;
  float best = -1, second = -1;
  for (int32_t k = 1; k < w.count; ++k) {
    float c = -1;
    if (s.sample(views[w.views[k]], x, y, z, w.other)) c = ncc(w.ref, w.other);
    w.pair[k] = c;
    if (c > best) {
      second = best;
      best = c;
    } else if (c > second) {
      second = c;
    }
  }
  return (best + second) * 0.5f;
}

struct Accepted {
  int32_t col = 0;
  float z = 0;
  int32_t count = 0;
  std::array<int32_t, kMaxViews> views;
};

// Per bin the lowest and highest height within `reach` bins, spread outwards into bins
// without any.
std::pair<std::vector<float>, std::vector<float>> binRanges(const std::vector<float>& binLo,
                                                            const std::vector<float>& binHi, int32_t bw,
                                                            int32_t bh, int32_t reach) {
  std::vector<float> lo(binLo.size(), INFINITY), hi(binLo.size(), -INFINITY);
  for (int32_t r = 0; r < bh; ++r)
    for (int32_t c = 0; c < bw; ++c) {
      const size_t i = static_cast<size_t>(r) * bw + c;
      for (int32_t rr = std::max(0, r - reach); rr <= std::min(bh - 1, r + reach); ++rr)
        for (int32_t cc = std::max(0, c - reach); cc <= std::min(bw - 1, c + reach); ++cc) {
          lo[i] = std::min(lo[i], binLo[static_cast<size_t>(rr) * bw + cc]);
          hi[i] = std::max(hi[i], binHi[static_cast<size_t>(rr) * bw + cc]);
        }
    }
  for (bool grew = true; grew;) {
    grew = false;
    const std::vector<float> lo0 = lo, hi0 = hi;
    for (int32_t r = 0; r < bh; ++r)
      for (int32_t c = 0; c < bw; ++c) {
        const size_t i = static_cast<size_t>(r) * bw + c;
        if (lo0[i] <= hi0[i]) continue;
        for (const auto& [dr, dc] : {std::pair{-1, 0}, {1, 0}, {0, -1}, {0, 1}}) {
          const int32_t rr = r + dr, cc = c + dc;
          if (rr < 0 || rr >= bh || cc < 0 || cc >= bw) continue;
          const size_t j = static_cast<size_t>(rr) * bw + cc;
          if (!(lo0[j] <= hi0[j])) continue;
          lo[i] = std::min(lo[i], lo0[j]);
          hi[i] = std::max(hi[i], hi0[j]);
          grew = true;
        }
      }
  }
  return {std::move(lo), std::move(hi)};
}

// A worker's buffers, reused from cell to cell.
struct SweepState {
  CellWork work;
  std::vector<int32_t> near;                       // views whose ground box holds the row
  std::vector<std::pair<double, int32_t>> rank;
  std::vector<float> scores;
};

// The plane sweep of one ground cell.
struct Matcher {
  const std::vector<View>& views;
  const Sampler& sampler;
  int32_t maxViews;
  float minNcc;

  void nearRow(double y, SweepState& st) const {
    st.near.clear();
    for (size_t i = 0; i < views.size(); ++i)
      if (views[i].photo && y >= views[i].minY && y <= views[i].maxY) st.near.push_back(static_cast<int32_t>(i));
  }

  // The best height of (x, y) within [zLo, zHi] swept at `step`, then at a fifth of it around
  // the best, then a parabola through the best fine score and its neighbours; true when at
  // least two views agree with the reference there (acc: height and views, col left alone).
  bool match(SweepState& st, double x, double y, double zLo, double zHi, double step, Accepted& acc) const {
    const double zMid = 0.5 * (zLo + zHi);
    // The steepest views of the middle height first; the first is the reference.
    st.rank.clear();
    for (int32_t i : st.near) {
      const View& v = views[i];
      if (x < v.minX || x > v.maxX) continue;
      const auto p = projectPoint(*v.camera, *v.image, {x, y, zMid});
      if (!p || p->u < 0 || p->v < 0 || p->u > v.camera->width - 1 || p->v > v.camera->height - 1) continue;
      st.rank.emplace_back(std::hypot(v.image->C.x - x, v.image->C.y - y) / (v.image->C.z - zMid), i);
    }
    if (st.rank.size() < 3) return false;
    const size_t n = std::min<size_t>(st.rank.size(), maxViews);
    std::partial_sort(st.rank.begin(), st.rank.begin() + n, st.rank.end());
    CellWork& cw = st.work;
    cw.count = static_cast<int32_t>(n);
    for (size_t k = 0; k < n; ++k) cw.views[k] = st.rank[k].second;
    // Ground without texture in the reference stays so at every height: not worth a sweep.
    if (!sampler.sample(views[cw.views[0]], x, y, zMid, cw.ref) || cw.ref.sd < kMinTexture) return false;

    const int steps = static_cast<int>(std::ceil((zHi - zLo) / step)) + 1;
    st.scores.resize(steps);
    int best = -1;
    for (int k = 0; k < steps; ++k) {
      st.scores[k] = score(sampler, views, cw, x, y, zLo + k * step);
      if (st.scores[k] > -2 && (best < 0 || st.scores[k] > st.scores[best])) best = k;
    }
    if (best <= 0 || best >= steps - 1) return false;  // no peak inside the range
    constexpr int kFine = 3;
    const double fine = step / kFine, zc = zLo + best * step;
    std::array<float, 2 * kFine + 1> f;
    int fb = kFine;
    for (int k = -kFine; k <= kFine; ++k) {
      f[k + kFine] = score(sampler, views, cw, x, y, zc + k * fine);
      if (f[k + kFine] > f[fb]) fb = k + kFine;
    }
    double z = zc + (fb - kFine) * fine;
    if (fb > 0 && fb < 2 * kFine) {
      const double a = f[fb - 1], b = f[fb], c = f[fb + 1], d = a - 2 * b + c;
      if (d < 0) z += 0.5 * (a - c) / d * fine;
    }
    if (score(sampler, views, cw, x, y, z) <= -2) return false;
    acc.z = static_cast<float>(z);
    acc.count = 0;
    acc.views[acc.count++] = cw.views[0];
    for (int32_t k = 1; k < cw.count; ++k)
      if (cw.pair[k] >= minNcc) acc.views[acc.count++] = cw.views[k];
    // Two views against the reference are more often a false match than an occlusion.
    return acc.count >= 3 && cw.count - acc.count <= kMaxDisagreeing;
  }
};

double median(std::vector<double> v) { return upperMedian(std::span<double>(v)); }

}  // namespace

DenseReport addDenseSurface(Model& model, const std::string& imageDir, const DenseOptions& opt) {
  const auto start = std::chrono::steady_clock::now();
  DenseReport report;
  if (!(opt.cell > 0)) throw std::invalid_argument("dense surface: the cell must be positive");
  const int32_t maxViews = std::clamp(opt.maxViews, 3, kMaxViews);

  auto usable = [](const Point3& p) {
    return p.error <= 2 && p.trackLength >= 3 && std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
  };
  std::vector<double> zs;
  for (const Point3& p : model.points)
    if (usable(p)) zs.push_back(p.z);
  if (zs.size() < 3 || model.images.size() < 3) return report;
  const double groundZ = median(zs);

  // What each photo sees of the ground at the sparse surface's height, from its corners'
  // rays (the lens aside: a box with a margin only needs to hold the footprint).
  std::vector<View> views(model.images.size());
  std::vector<double> heights, focals;
  double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
  for (size_t i = 0; i < model.images.size(); ++i) {
    const Image& im = model.images[i];
    const auto cam = model.cameras.find(im.cameraId);
    if (cam == model.cameras.end() || !(im.C.z > groundZ)) continue;
    const Camera& c = cam->second;
    const double height = im.C.z - groundZ;
    View& v = views[i];
    v.camera = &c;
    v.image = &im;
    v.minX = v.minY = INFINITY;
    v.maxX = v.maxY = -INFINITY;
    for (const double u : {-0.5, c.width - 0.5})
      for (const double t : {-0.5, c.height - 0.5}) {
        const Vec3 d = mulT(im.R, Vec3{(u - c.cx) / c.fx, (t - c.cy) / c.fy, 1});
        // A ray near the horizon reaches no nearby ground: five heights out bound it.
        const double reach = d.z < -0.2 ? height / -d.z : 5 * height / std::max(1e-9, std::hypot(d.x, d.y));
        const double x = im.C.x + reach * d.x, y = im.C.y + reach * d.y;
        v.minX = std::min(v.minX, x), v.maxX = std::max(v.maxX, x);
        v.minY = std::min(v.minY, y), v.maxY = std::max(v.maxY, y);
      }
    const double margin = 0.1 * std::max(v.maxX - v.minX, v.maxY - v.minY);
    v.minX -= margin, v.maxX += margin, v.minY -= margin, v.maxY += margin;
    minX = std::min(minX, v.minX), maxX = std::max(maxX, v.maxX);
    minY = std::min(minY, v.minY), maxY = std::max(maxY, v.maxY);
    heights.push_back(height);
    focals.push_back(c.fx);
  }
  if (heights.size() < 3) return report;

  // The sparse surface bounds the sweep: per 2 m bin its lowest and highest usable point.
  const double bwf = std::ceil((maxX - minX) / kBin) + 1, bhf = std::ceil((maxY - minY) / kBin) + 1;
  if (!(bwf * bhf <= 1e8)) throw std::runtime_error("dense surface: the area is too large");
  const auto bw = static_cast<int32_t>(bwf), bh = static_cast<int32_t>(bhf);
  std::vector<float> binLo(static_cast<size_t>(bw) * bh, INFINITY), binHi(binLo.size(), -INFINITY);
  for (const Point3& p : model.points) {
    if (!usable(p) || p.x < minX || p.x > maxX || p.y < minY || p.y > maxY) continue;
    const size_t b = static_cast<size_t>((maxY - p.y) / kBin) * bw + static_cast<size_t>((p.x - minX) / kBin);
    binLo[b] = std::min(binLo[b], static_cast<float>(p.z));
    binHi[b] = std::max(binHi[b], static_cast<float>(p.z));
  }
  // Photos are decoded at the largest reduction that keeps their ground pixel within the
  // patch's sample spacing.
  const double gsd = median(heights) / median(focals);
  // Cells finer than two photo pixels would only repeat each other.
  const double cell = std::max(opt.cell, 2 * gsd);
  const double spacing = cell * 0.5;
  int32_t factor = 1;
  while (factor < 8 && gsd * factor * 2 <= spacing) factor *= 2;
  report.decodeFactor = factor;
  const Sampler sampler(factor, std::max(spacing, gsd * factor));
  std::vector<GreyPhoto> photos(model.images.size());
  parallelFor(static_cast<int64_t>(model.images.size()), {}, [&](int64_t i) {
    if (!views[i].camera) return;
    photos[i] = decodeGrey(imageDir + "/" + model.images[i].name, factor);
    // A photo of another size than its camera's would be sampled in the wrong places.
    const Camera& c = *views[i].camera;
    if (photos[i].width == (c.width + factor - 1) / factor && photos[i].height == (c.height + factor - 1) / factor)
      views[i].photo = &photos[i];
    else
      photos[i] = {};
  });

  // First a coarse surface: every 2 m bin swept over the heights of the sparse points within
  // 20 m, for roofs and mounds that no sparse point reached; it widens the bins' ranges.
  const Matcher matcher{views, sampler, maxViews, static_cast<float>(opt.minNcc)};
  const double coarse = std::max(0.05, 2 * gsd * factor);  // about half a pixel of parallax per step
  std::vector<float> binFound(binLo.size(), kNaN);
  {
    const auto wide = binRanges(binLo, binHi, bw, bh, kCoarseReach);
    parallelFor(bh, {}, [] { return SweepState{}; }, [&](SweepState& st, int64_t r) {
      const double y = maxY - (static_cast<double>(r) + 0.5) * kBin;
      matcher.nearRow(y, st);
      for (int32_t c = 0; c < bw; ++c) {
        const size_t b = static_cast<size_t>(r) * bw + c;
        const double lo = wide.first[b] - kCoarseMargin, hi = wide.second[b] + kCoarseMargin;
        Accepted acc;
        if (hi - lo <= kMaxSpan && matcher.match(st, minX + (c + 0.5) * kBin, y, lo, hi, 2 * coarse, acc))
          binFound[b] = acc.z;
      }
    });
  }
  for (size_t i = 0; i < binFound.size(); ++i)
    if (!std::isnan(binFound[i])) {
      binLo[i] = std::min(binLo[i], binFound[i]);
      binHi[i] = std::max(binHi[i], binFound[i]);
    }
  binFound = {};
  const auto ranges = binRanges(binLo, binHi, bw, bh, kBinReach);
  const std::vector<float>& rangeLo = ranges.first;
  const std::vector<float>& rangeHi = ranges.second;
  binLo = {};
  binHi = {};

  const double wf = std::floor((maxX - minX) / cell) + 1, hf = std::floor((maxY - minY) / cell) + 1;
  if (!(wf * hf <= 2e9)) throw std::runtime_error("dense surface: the area is too large");
  const auto w = static_cast<int32_t>(wf), h = static_cast<int32_t>(hf);
  report.cells = static_cast<int64_t>(w) * h;
  std::vector<float> surface(static_cast<size_t>(w) * h, kNaN);
  std::vector<std::vector<Accepted>> rows(h);
  parallelFor(h, {}, [] { return SweepState{}; }, [&](SweepState& st, int64_t row) {
    const double y = maxY - (static_cast<double>(row) + 0.5) * cell;
    matcher.nearRow(y, st);
    const int32_t by = std::clamp(static_cast<int32_t>((maxY - y) / kBin), 0, bh - 1);
    for (int32_t col = 0; col < w; ++col) {
      const double x = minX + (col + 0.5) * cell;
      const int32_t bx = std::clamp(static_cast<int32_t>((x - minX) / kBin), 0, bw - 1);
      const float lo = rangeLo[static_cast<size_t>(by) * bw + bx], hi = rangeHi[static_cast<size_t>(by) * bw + bx];
      if (!(lo <= hi) || hi - lo > kMaxSpan) continue;
      Accepted acc;
      if (!matcher.match(st, x, y, lo - kMargin, hi + kMargin, coarse, acc)) continue;
      acc.col = col;
      surface[static_cast<size_t>(row) * w + col] = acc.z;
      rows[row].push_back(acc);
    }
  });

  // A cell stands when neighbours found the same surface around it.
  size_t total = 0;
  for (const auto& r : rows) total += r.size();
  model.points.reserve(model.points.size() + total);
  for (int32_t row = 0; row < h; ++row)
    for (const Accepted& a : rows[row]) {
      int support = 0;
      for (int32_t dr = -1; dr <= 1; ++dr)
        for (int32_t dc = -1; dc <= 1; ++dc) {
          const int32_t r = row + dr, c = a.col + dc;
          if ((dr || dc) && r >= 0 && r < h && c >= 0 && c < w &&
              std::fabs(surface[static_cast<size_t>(r) * w + c] - a.z) <= kNeighbourDz)
            ++support;
        }
      if (support < kMinNeighbours) continue;
      Point3 p;
      p.x = minX + (a.col + 0.5) * cell;
      p.y = maxY - (row + 0.5) * cell;
      p.z = a.z;
      for (int32_t k = 0; k < a.count; ++k) {
        const View& v = views[a.views[k]];
        if (const auto px = projectPoint(*v.camera, *v.image, {p.x, p.y, p.z}))
          p.track.push_back({v.image->id, *px});
      }
      p.trackLength = static_cast<int32_t>(p.track.size());
      if (p.trackLength < 3) continue;
      model.points.push_back(std::move(p));
      ++report.points;
    }
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return report;
}

}  // namespace skylay
