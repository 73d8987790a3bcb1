#pragma once
#include <utility>
#include <vector>

#include "sample/camera_model.h"
#include "sample/colmap_export.h"

namespace skylay::sample {

// The area that the ortho command derives from a reconstruction: its ground height,
// native ground sample distance, buffered coverage polygon and area bounds, worked out
// here independently from the exported model folders in the order they are merged.
struct OrthoArea {
  double groundZ = 0;
  double nativeGsd = 0;
  std::vector<std::pair<double, double>> polygon;
  double margin = 0;
  double minX = 0, minY = 0, maxX = 0, maxY = 0;
};

// Throws when the model has no usable points or the area is empty.
OrthoArea orthoAreaOf(const CameraModel& camera, const std::vector<ColmapModel>& models);

}  // namespace skylay::sample
