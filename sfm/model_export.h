#pragma once
#include <cstddef>
#include <set>
#include <string>

namespace skylay {

// What an exported text model holds.
struct ExportedModel {
  size_t images = 0;
  size_t points = 0;
};

// Copies a COLMAP text model (cameras.txt, images.txt, points3D.txt) from one folder into
// another, keeping only the photos named: their observations leave the tracks, points left
// with fewer than 2 observations go, and the kept photos' 2D points that referred to them
// are marked unmatched (-1) as COLMAP marks them. Throws "cannot open " / "cannot create ".
ExportedModel exportPhotos(const std::string& fromDir, const std::string& toDir,
                           const std::set<std::string>& names);

}  // namespace skylay
