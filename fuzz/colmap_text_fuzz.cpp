// libFuzzer target: a COLMAP text model cut from one input at NUL bytes into cameras.txt,
// images.txt and points3D.txt (and a fourth piece as the gps.txt of --gps), then merged
// twice with readModels, given fallback poses and projected, as ortho does.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.h"
#include "model/colmap_model.h"
#include "model/model_loading.h"

using namespace skylay;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silenceStdout();  // the offset line of addFallbackPoses
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::cut(data, size, std::string_view("\0", 1), 4);
  fuzz::writeScratch("cameras.txt", parts[0]);
  fuzz::writeScratch("images.txt", parts[1]);
  fuzz::writeScratch("points3D.txt", parts[2]);
  const std::string gps = fuzz::writeScratch("gps.txt", parts[3]);
  const std::string dir = fuzz::scratchDir();
  try {
    Model model = readModels(dir + ",," + dir);
    for (const auto& [id, cam] : model.cameras)
      if (!(cam.width > 0 && cam.height > 0 && cam.fx > 0 && cam.fy > 0)) std::abort();
    addFallbackPoses(model, gps);
    for (const Image& img : model.images) {
      auto cam = model.cameras.find(img.cameraId);
      if (cam == model.cameras.end()) continue;  // the later lookup's failure, not the reader's
      for (size_t i = 0; i < model.points.size() && i < 8; ++i) {
        const Point3& p = model.points[i];
        (void)projectPoint(cam->second, img, {p.x, p.y, p.z});
      }
      if (!img.gpsPlaced)
        for (const auto& row : img.R)
          for (double v : row)
            if (!std::isfinite(v)) std::abort();  // a checked quaternion gives a rotation
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
