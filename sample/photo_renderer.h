#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "sample/camera_model.h"
#include "sample/scene.h"

namespace skylay::sample {

// Relative brightness 1 + k1 r^2 + k2 r^4 + k3 r^6 at the distance r from the principal
// point, relative to the half-diagonal of the photo.
struct Vignetting {
  double k1 = -0.22, k2 = 0.03, k3 = -0.01;
  double at(const CameraModel& camera, double u, double v) const;
};

// Renders photos of the scene by casting one ray through the centre of every pixel.
// The per-pixel rays of the lens are computed once; render() may run on many threads.
class PhotoRenderer {
 public:
  PhotoRenderer(const Scene& scene, const CameraModel& camera, const Vignetting& vignetting);

  // Fills rgb (width x height x 3, rows top to bottom) with the photo seen from pose:
  // scene radiance times vignetting and the per-channel gain in linear light, a little
  // sensor noise, sRGB-encoded. The result depends only on its arguments.
  void render(const Pose& pose, const std::array<double, 3>& gain, uint64_t noiseSeed,
              std::vector<uint8_t>& rgb) const;

 private:
  const Scene& scene_;
  CameraModel camera_;
  Vignetting vignetting_;
  std::vector<float> rays_;        // per pixel: normalised-plane x, y, 1 / |(x, y, 1)|, |(x, y, 1)|
  std::vector<float> vignette_;    // brightness factor per pixel
};

// Linear light in [0, 1] to an sRGB byte value in [0, 255] (unrounded).
double linearToSrgb255(double linear);

}  // namespace skylay::sample
