#pragma once
#include <vector>

#include "model/colmap_model.h"

namespace skylay {

// x' = scale * R x + t: the map from a reconstruction's frame into the local frame.
struct Similarity {
  double scale = 1;
  Mat3 R{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  Vec3 t;
};

Vec3 applySimilarity(const Similarity& s, const Vec3& x);

// Moves every image and point of the model by s, keeping each image's C in step with R and t.
void transformModel(Model& model, const Similarity& s);

// The similarity taking from[i] onto to[i], robust to outliers: the consensus of minimal
// samples within inlierThreshold metres (after mapping), refitted by least squares on
// its inliers. Throws with fewer than 3 pairs or when the positions are all in one line.
Similarity estimateSimilarity(const std::vector<Vec3>& from, const std::vector<Vec3>& to,
                              double inlierThreshold);

}  // namespace skylay
