#pragma once
#include <string>

#include "model/colmap_model.h"

namespace skylay {

// Writes dir/cameras.txt, dir/images.txt and dir/points3D.txt as COLMAP's text export (the
// folder must exist), moving principal points and observations back by +0.5 px. Each camera
// becomes the simplest COLMAP model that holds its terms (PINHOLE, OPENCV or FULL_OPENCV);
// each point's track becomes 2D points of its images. The files appear together, once all are
// written. Throws "cannot create " + path, and refuses a model read with Tracks::Count.
void writeColmapText(const Model& model, const std::string& dir);

}  // namespace skylay
