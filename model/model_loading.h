#pragma once
#include <cstdint>
#include <string>

#include "model/colmap_binary.h"

namespace skylay {

// Loads the comma-separated model folders and merges them without any transform: camera
// ids of sub-model k become k * 100000 + id, image ids run 1, 2, 3 ... in merged order,
// and a photo name already taken by an earlier folder is dropped. Empty pieces are skipped.
Model readModels(const std::string& list);

// The median horizontal distance, in metres, between the centres of the model's photos and
// their positions in gps.txt; NaN when no photo is in both. Throws "cannot open " + path.
double medianGpsDistance(const Model& model, const std::string& gpsPath);

// Adds the photos of gps.txt (name x y z yaw per line) that the model lacks, looking
// straight down, after correcting GPS by the median offset over the photos present in both
// and the heading difference of the 3 such photos nearest in gps.txt's (capture) order
// (zeros with fewer than 3 in both). Prints the "GPS vs reconstruction:"
// line unless the model has no camera. Returns the number of images added.
// Throws "cannot open " + path, or when no image id is left above the largest one.
int32_t addFallbackPoses(Model& model, const std::string& gpsPath);

}  // namespace skylay
