#pragma once
#include <set>
#include <string>

#include "model/colmap_model.h"

namespace skylay {

// Keeps only the photos named: their observations leave the tracks and points left with
// fewer than 2 observations go. Cameras no kept photo uses go too.
void keepPhotos(Model& model, const std::set<std::string>& names);

}  // namespace skylay
