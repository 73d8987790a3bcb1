#include "sfm/georeferenced_adjustment.h"

#include <stdexcept>

namespace skylay {

Vec3 applySimilarity(const Similarity& s, const Vec3& x) {
  const auto& R = s.R;
  return {s.scale * (R[0][0] * x.x + R[0][1] * x.y + R[0][2] * x.z) + s.t.x,
          s.scale * (R[1][0] * x.x + R[1][1] * x.y + R[1][2] * x.z) + s.t.y,
          s.scale * (R[2][0] * x.x + R[2][1] * x.y + R[2][2] * x.z) + s.t.z};
}

void transformModel(Model&, const Similarity&) { throw std::runtime_error("not implemented yet"); }

Similarity estimateSimilarity(const std::vector<Vec3>&, const std::vector<Vec3>&, double) {
  throw std::runtime_error("not implemented yet");
}

AdjustmentReport adjustToGps(Model&, const std::vector<PositionPrior>&, const AdjustmentOptions&) {
  throw std::runtime_error("not implemented yet");
}

}  // namespace skylay
