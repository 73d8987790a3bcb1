#pragma once
#include <cstdint>
#include <string>

#include "model/colmap_model.h"

namespace skylay {

struct DenseOptions {
  double cell = 0.5;        // ground spacing of the dense points, metres, at least 2 photo pixels
  int32_t maxViews = 5;     // photos compared per cell, the steepest first
  double minNcc = 0.8;      // a photo agrees at this correlation with the reference
};

struct DenseReport {
  int64_t cells = 0;        // ground cells tried
  int64_t points = 0;       // dense points added
  int32_t decodeFactor = 1; // photos decoded at 1/decodeFactor
  double seconds = 0;
};

// Adds dense surface points to the model by an object-space multi-view plane sweep: for every
// ground cell the photos see, heights around the sparse surface are scored by the normalised
// cross-correlation of a small ground patch between the most nadir photo and the next steepest
// ones (a coarse sweep of 2 m bins over the sparse heights within 20 m first finds the roofs
// the sparse points missed). A cell is kept when at least two other photos, and all but at
// most one of those compared, agree with the reference at the best height, and its neighbours
// confirm it. Each point has a track of the agreeing photos (at least 3) observed at its
// projections, and error 0. The model's own points stay first and unchanged. Photos are read
// from imageDir by their names; the work runs on the OpenMP default team. Needs usable sparse
// points (error <= 2 px, track >= 3) to bound the heights: without any it adds nothing.
DenseReport addDenseSurface(Model& model, const std::string& imageDir, const DenseOptions& options = {});

}  // namespace skylay
