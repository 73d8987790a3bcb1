/*
 * Renders one photo of the synthetic scene by casting a ray through each pixel. The constructor
 * computes once what is the same for all photos, namely the undistorted rays and the vignetting.
 * render then finds a pixel rectangle for each object, so that a ray is tested against few of
 * them, and turns the radiance it meets into noisy sRGB bytes. Noise is hashed from the seed and
 * the pixel position, so equal arguments give equal bytes.
 */
#include "sample/photo_renderer.h"

#include <algorithm>
#include <cmath>

#include "sample/random.h"

namespace skylay::sample {

namespace {

constexpr int kSrgbTable = 4096;

// Two entries beyond the 4096 steps: an input of exactly 1 gives index 4096, and the interpolation
// also reads 4097. Both hold 255.
struct SrgbTable {
  float values[kSrgbTable + 2];
  SrgbTable() {
    for (int i = 0; i <= kSrgbTable + 1; ++i) {
      double x = std::min(1.0, static_cast<double>(i) / kSrgbTable);
      double y = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055;
      values[i] = static_cast<float>(255 * y);
    }
  }
};

// Built on first use. The renderer's constructor calls it, so the table exists before any photo is
// rendered.
const SrgbTable& srgbTable() {
  static const SrgbTable table;
  return table;
}

// Per-object pixel rectangle of one photo, for culling.
struct ObjectBox {
  int32_t object;
  // Both ends are inclusive.
  int32_t u0, u1, v0, v1;
};

}  // namespace

// r2 is the squared distance from the principal point in units of the half diagonal. For
// 1600x1200, half2 is 1000000, so a corner 1000 px from the centre has r2 = 1; the factor at the
// centre is 1.
double Vignetting::at(const CameraModel& camera, double u, double v) const {
  double half2 = 0.25 * (static_cast<double>(camera.width) * camera.width +
                         static_cast<double>(camera.height) * camera.height);
  double r2 = ((u - camera.cx) * (u - camera.cx) + (v - camera.cy) * (v - camera.cy)) / half2;
  return 1 + k1 * r2 + k2 * r2 * r2 + k3 * r2 * r2 * r2;
}

double linearToSrgb255(double linear) {
  const SrgbTable& t = srgbTable();
  double x = std::clamp(linear, 0.0, 1.0) * kSrgbTable;
  auto i = static_cast<int>(x);
  double f = x - i;
  return t.values[i] + f * (t.values[i + 1] - t.values[i]);
}

PhotoRenderer::PhotoRenderer(const Scene& scene, const CameraModel& camera, const Vignetting& vignetting)
    : scene_(scene), camera_(camera), vignetting_(vignetting) {
  size_t n = static_cast<size_t>(camera.width) * camera.height;
  // Four floats per pixel: x and y on the normalised plane, the inverse length of (x, y, 1), and
  // that length.
  rays_.resize(4 * n);
  vignette_.resize(n);
  srgbTable();
#pragma omp parallel for schedule(static)
  // Each row writes its own elements, so the threads need no locking.
  for (int32_t v = 0; v < camera.height; ++v) {
    for (int32_t u = 0; u < camera.width; ++u) {
      auto [x, y] = camera.undistort(u, v);
      size_t i = static_cast<size_t>(v) * camera.width + u;
      double len = std::sqrt(x * x + y * y + 1);
      rays_[4 * i] = static_cast<float>(x);
      rays_[4 * i + 1] = static_cast<float>(y);
      rays_[4 * i + 2] = static_cast<float>(1 / len);
      rays_[4 * i + 3] = static_cast<float>(len);
      vignette_[i] = static_cast<float>(vignetting.at(camera, u, v));
    }
  }
}

void PhotoRenderer::render(const Pose& pose, const std::array<double, 3>& gain, uint64_t noiseSeed,
                           std::vector<uint8_t>& rgb) const {
  const int32_t W = camera_.width, H = camera_.height;
  rgb.assign(static_cast<size_t>(W) * H * 3, 0);

  // Pixel rectangles of the objects: the bounding box of their corners on the
  // normalised plane, traced through the lens along its outline, plus a margin.
  std::vector<ObjectBox> boxes;
  for (int32_t i = 0; i < static_cast<int32_t>(scene_.objects().size()); ++i) {
    double x0 = 1e18, x1 = -1e18, y0 = 1e18, y1 = -1e18;
    bool behind = false;
    for (const Vec3& c : scene_.objectCorners(i)) {
      Vec3 q = pose.R * c + pose.t;
      // Dividing by a small or negative depth gives no usable position, so an object with such a
      // corner keeps the whole image as its rectangle and is tested at every pixel.
      if (q.z < 0.5) {
        behind = true;
        break;
      }
      x0 = std::min(x0, q.x / q.z);
      x1 = std::max(x1, q.x / q.z);
      y0 = std::min(y0, q.y / q.z);
      y1 = std::max(y1, q.y / q.z);
    }
    ObjectBox b{i, 0, W - 1, 0, H - 1};
    if (!behind) {
      // Far outside the view the lens polynomial means nothing; such objects are unseen.
      double limX = 1.5 * std::max(camera_.cx, W - camera_.cx) / camera_.fx;
      double limY = 1.5 * std::max(camera_.cy, H - camera_.cy) / camera_.fy;
      if (x1 < -limX || x0 > limX || y1 < -limY || y0 > limY) continue;
      // Clipping keeps the points passed to distort within the range where the lens model holds.
      x0 = std::max(x0, -limX);
      x1 = std::min(x1, limX);
      y0 = std::max(y0, -limY);
      y1 = std::min(y1, limY);
      double u0 = 1e18, u1 = -1e18, v0 = 1e18, v1 = -1e18;
      // The lens bends straight edges, so 17 points are traced on each side of the box and not
      // just its corners.
      for (int k = 0; k <= 16; ++k) {
        double s = k / 16.0;
        const double px[4] = {x0 + s * (x1 - x0), x0 + s * (x1 - x0), x0, x1};
        const double py[4] = {y0, y1, y0 + s * (y1 - y0), y0 + s * (y1 - y0)};
        for (int e = 0; e < 4; ++e) {
          auto [u, v] = camera_.distort(px[e], py[e]);
          u0 = std::min(u0, u);
          u1 = std::max(u1, u);
          v0 = std::min(v0, v);
          v1 = std::max(v1, v);
        }
      }
      // Allows for the outline bulging between the sampled points.
      const double margin = 4;
      if (u1 + margin < 0 || u0 - margin > W - 1 || v1 + margin < 0 || v0 - margin > H - 1) continue;
      b.u0 = static_cast<int32_t>(std::max(0.0, std::floor(u0 - margin)));
      b.u1 = static_cast<int32_t>(std::min(W - 1.0, std::ceil(u1 + margin)));
      b.v0 = static_cast<int32_t>(std::max(0.0, std::floor(v0 - margin)));
      b.v1 = static_cast<int32_t>(std::min(H - 1.0, std::ceil(v1 + margin)));
    }
    boxes.push_back(b);
  }

  std::vector<const ObjectBox*> rowBoxes;
  std::vector<int32_t> pixelObjects;
  rowBoxes.reserve(boxes.size());
  pixelObjects.reserve(boxes.size());
  const double pixelAngle = 1 / camera_.fx;
  for (int32_t v = 0; v < H; ++v) {
    rowBoxes.clear();
    // rowBoxes points into boxes, which must not grow from here on.
    for (const ObjectBox& b : boxes)
      if (v >= b.v0 && v <= b.v1) rowBoxes.push_back(&b);
    // Each row starts with a fresh hint, which is then handed from pixel to pixel.
    TerrainHint hint;
    uint8_t* out = &rgb[static_cast<size_t>(v) * W * 3];
    for (int32_t u = 0; u < W; ++u) {
      pixelObjects.clear();
      for (const ObjectBox* b : rowBoxes)
        if (u >= b->u0 && u <= b->u1) pixelObjects.push_back(b->object);
      size_t i = static_cast<size_t>(v) * W + u;
      const float* ray = &rays_[4 * i];
      // Multiplying by the stored inverse length makes dir a unit vector, so hit.t is a distance.
      Vec3 dir = static_cast<double>(ray[2]) * mulT(pose.R, Vec3{ray[0], ray[1], 1.0});
      const double len = ray[3];
      SurfaceHit hit;
      Vec3 radiance;
      if (scene_.intersect(pose.C, dir, pixelObjects.data(), static_cast<int32_t>(pixelObjects.size()), hint,
                           hit)) {
        // The lower limit caps the growth of the footprint at grazing angles to four times.
        double cosine = std::max(0.25, std::abs(dot(hit.n, dir)));
        // Approximate width of the pixel on the surface: 80 m away at the image centre, with fx =
        // 1200 and a head-on view, it is about 0.067 m.
        double footprint = hit.t * pixelAngle * len / cosine;
        radiance = scene_.radiance(hit, footprint);
      } else {
        radiance = Scene::skyRadiance();
      }
      double vig = vignette_[i];
      uint64_t h = hashOf(noiseSeed, static_cast<uint64_t>(u), static_cast<uint64_t>(v));
      const double channel[3] = {radiance.x, radiance.y, radiance.z};
      // Each channel takes its own 20 bits of the hash as two 10-bit numbers. Their sum, 0 to
      // 2046, is mapped to -1 to 1, with values near zero the most frequent.
      for (int c = 0; c < 3; ++c) {
        // Triangular sensor noise of about half a level.
        double n = (static_cast<double>((h >> (c * 20)) & 0x3FF) + static_cast<double>((h >> (c * 20 + 10)) & 0x3FF)) /
                       1023.0 - 1.0;
        // Vignetting and gain act on linear light, before the sRGB curve. The 0.5 makes the
        // truncating cast round to nearest: 127.6 becomes 128.
        double value = linearToSrgb255(channel[c] * vig * gain[c]) + 1.2 * n + 0.5;
        // The clamp must come before the cast, since converting an out-of-range double to uint8_t
        // is undefined.
        out[3 * u + c] = static_cast<uint8_t>(std::clamp(value, 0.0, 255.0));
      }
    }
  }
}

}  // namespace skylay::sample
