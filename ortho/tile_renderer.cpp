#include "ortho/tile_renderer.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "core/parallel.h"
#include "core/progress.h"

namespace skylay {

namespace {

struct Candidate {
  int32_t index;  // into the model's images
  const Image* image;
  const Camera* camera;
  double halfDiagonal;  // of the full-resolution photo, for the vignetting radius
  std::shared_ptr<const RgbImage> photo;  // taken from the cache on first use
};

// Per-tile state reused for every pixel of the tile.
class TileWork {
 public:
  TileWork(const RenderScene& scene, ImageCache& cache, std::vector<Candidate>& candidates,
           std::vector<std::pair<double, int>>& ranking)
      : s_(scene), cache_(cache), cands_(candidates), ranking_(ranking) {}

  // Renders ground point (x, y) into px[0..3]; true when the pixel became opaque.
  bool pixel(double x, double y, uint8_t* px) {
    if (!insideCoverage(s_.coverage, s_.coverageMargin, x, y)) return false;
    const double h = sampleBilinear(s_.dsm, x, y);
    ranking_.clear();
    for (int pos = 0; pos < static_cast<int>(cands_.size()); ++pos) {
      const Vec3& C = cands_[pos].image->C;
      const double rise = C.z - h;
      // sqrt rather than hypot: no overflow is possible here and it is far cheaper.
      const double dx = C.x - x, dy = C.y - y;
      double key = rise > 1 ? std::sqrt(dx * dx + dy * dy) / rise : 1e9;
      if (cands_[pos].image->gpsPlaced) key += 1;
      ranking_.emplace_back(key, pos);
    }
    sorted_ = 0;

    float sum[3] = {0, 0, 0};
    double ws = 0;
    walk(x, y, h, s_.occlusion, sum, ws);
    // A point that every photo sees only through an obstacle is still filled.
    if (ws == 0 && s_.occlusion) walk(x, y, h, false, sum, ws);
    if (ws <= 0) return false;

    if (s_.radiometry.enabled) {
      for (int ch = 0; ch < 3; ++ch) {
        int idx = static_cast<int>(static_cast<float>(sum[ch] / ws) * 4095.0f + 0.5f);
        px[ch] = s_.radiometry.toSrgb[std::clamp(idx, 0, 4095)];
      }
    } else {
      for (int ch = 0; ch < 3; ++ch)
        px[ch] = static_cast<uint8_t>(std::clamp(sum[ch] / ws + 0.5, 0.0, 255.0));
    }
    px[3] = 255;
    return true;
  }

 private:
  void walk(double x, double y, double h, bool occlusionOn, float sum[3], double& ws) {
    const Radiometry& rad = s_.radiometry;
    const Vec3 P{x, y, h};
    double best = -1;
    for (size_t k = 0; k < ranking_.size(); ++k) {
      // The walk rarely goes past the first few photos: order them as it reaches them.
      if (k == sorted_) {
        std::swap(ranking_[k], *std::min_element(ranking_.begin() + k, ranking_.end()));
        ++sorted_;
      }
      const auto [key, pos] = ranking_[k];
      if (best >= 0 && key > best + s_.seam) break;
      Candidate& cand = cands_[pos];
      const Camera& cam = *cand.camera;
      const auto uv = projectPoint(cam, *cand.image, P);
      if (!uv) continue;
      const double u = uv->u;
      const double v = uv->v;
      if (!(u >= 1 && u <= cam.width - 2 && v >= 1 && v <= cam.height - 2)) continue;
      if (occlusionOn && occluded(x, y, h, cand.image->C, s_.dsm, s_.dsmMax)) continue;
      if (best < 0) best = key;
      double weight = 1;
      if (s_.seam > 0) {
        weight = 1 - (key - best) / s_.seam;
        if (weight <= 0) break;
      }
      if (!cand.photo) cand.photo = cache_.get(*cand.image, s_.decodeFactor);
      float sample[3];
      samplePhoto(*cand.photo, u, v, sample);
      const float wf = static_cast<float>(weight);
      if (!rad.enabled) {
        for (int ch = 0; ch < 3; ++ch) sum[ch] += wf * sample[ch];
      } else {
        const double du = u - cam.cx, dv = v - cam.cy;
        const double r2 = (du * du + dv * dv) / (cand.halfDiagonal * cand.halfDiagonal);
        const double vig =
            1.0 / std::max(1.0 + rad.k1 * r2 + rad.k2 * r2 * r2 + rad.k3 * r2 * r2 * r2, 0.2);
        const auto& gain = rad.gains[cand.index];
        for (int ch = 0; ch < 3; ++ch)
          sum[ch] += static_cast<float>(rad.toLinear[linearIndex(sample[ch])] * weight * vig *
                                        gain[ch]);
      }
      ws += weight;
      if (s_.seam <= 0) break;
    }
  }

  void samplePhoto(const RgbImage& img, double u, double v, float out[3]) const {
    const float f = static_cast<float>(s_.decodeFactor);
    float col = (static_cast<float>(u) + 0.5f) / f - 0.5f;
    float row = (static_cast<float>(v) + 0.5f) / f - 0.5f;
    bilinearRgb(img, col, row, out);
  }

  const RenderScene& s_;
  ImageCache& cache_;
  std::vector<Candidate>& cands_;
  std::vector<std::pair<double, int>>& ranking_;  // (key, candidate), ascending up to sorted_
  size_t sorted_ = 0;
};

}  // namespace

bool occluded(double x, double y, double h, const Vec3& C, const Grid& dsm, const Grid& dsmMax) {
  const double d = std::hypot(C.x - x, C.y - y);
  if (d < 0.05) return false;
  const double rise = C.z - h;
  if (rise <= 1) return false;
  const double N = nearestCell(dsmMax, x, y) - h;
  if (N < 0.3 || N > 15) return false;
  const double slope = rise / d;
  const double L = N / slope;
  const double step = dsm.cell * 0.5;
  if (step > L) return false;
  const double dx = (C.x - x) / d;
  const double dy = (C.y - y) / d;
  for (int k = 1;; ++k) {
    const double t = k * step;
    if (t > L) break;
    if (h + slope * t + 0.2 < sampleBilinear(dsm, x + t * dx, y + t * dy)) return true;
  }
  return false;
}

void renderTile(const RenderScene& scene, int64_t k, ImageCache& cache,
                OverviewAccumulator* overview, std::vector<uint8_t>& rgba) {
  const int32_t ts = scene.tileSize;
  const int32_t ty = static_cast<int32_t>(k / scene.tilesX);
  const int32_t tx = static_cast<int32_t>(k % scene.tilesX);
  const double x0 = scene.minX + tx * static_cast<double>(ts) * scene.gsd;
  const double x1 = x0 + ts * scene.gsd;
  const double y1 = scene.maxY - ty * static_cast<double>(ts) * scene.gsd;
  const double y0 = y1 - ts * scene.gsd;

  std::vector<Candidate> candidates;
  for (size_t i = 0; i < scene.model.images.size(); ++i) {
    const Footprint& fp = scene.footprints[i];
    if (!(x0 <= fp.maxX && x1 >= fp.minX && y0 <= fp.maxY && y1 >= fp.minY)) continue;
    const Image& img = scene.model.images[i];
    const Camera& cam = scene.model.cameras.at(img.cameraId);
    candidates.push_back({static_cast<int32_t>(i), &img, &cam,
                          std::hypot(cam.width / 2.0, cam.height / 2.0), nullptr});
  }
  if (candidates.empty()) return;

  std::vector<std::pair<double, int>> ranking;
  ranking.reserve(candidates.size());
  TileWork work(scene, cache, candidates, ranking);
  for (int32_t r = 0; r < ts; ++r) {
    const int64_t gr = static_cast<int64_t>(ty) * ts + r;
    if (gr >= scene.height) break;
    const double y = scene.maxY - (gr + 0.5) * scene.gsd;
    for (int32_t c = 0; c < ts; ++c) {
      const int64_t gc = static_cast<int64_t>(tx) * ts + c;
      if (gc >= scene.width) break;
      const double x = scene.minX + (gc + 0.5) * scene.gsd;
      uint8_t* px = rgba.data() + 4 * (static_cast<size_t>(ts) * r + c);
      if (work.pixel(x, y, px) && overview) overview->add(gc, gr, px[0], px[1], px[2]);
    }
  }
}

void renderTiles(const RenderScene& scene, ImageCache& cache, OverviewAccumulator& overview,
                 GeoTiffWriter& writer, std::atomic<int64_t>& finished) {
  const int64_t total = scene.tileCount;
  const size_t tileBytes = static_cast<size_t>(scene.tileSize) * scene.tileSize * 4;
  parallelFor(
      total, {.chunk = 1}, [] { return std::vector<uint8_t>(); },
      [&](std::vector<uint8_t>& rgba, int64_t k) {
        rgba.assign(tileBytes, 0);
        renderTile(scene, k, cache, &overview, rgba);
        writer.writeTile(static_cast<int32_t>(k % scene.tilesX), static_cast<int32_t>(k / scene.tilesX),
                         rgba.data());
        const int64_t n = ++finished;
        if (n % 50 == 0 || n == total) printProgress(n, total);
      });
}

}  // namespace skylay
