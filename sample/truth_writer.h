#pragma once
#include <string>
#include <vector>

#include "geo/georef.h"
#include "sample/ortho_grid.h"
#include "sample/photo_renderer.h"
#include "sample/scene.h"
#include "sample/survey_plan.h"

namespace skylay::sample {

// The orthophoto grid and the surface-model grid that the ortho command picks for an
// area: west edge minX, north edge maxY, ceil(extent / cell) cells each way. Throws when
// that is more than 100000 cells along a side.
struct TruthGrid {
  double left = 0, top = 0, cell = 0;
  int32_t width = 0, height = 0;
};
TruthGrid gridOver(const OrthoArea& area, double cell);

// The scene's texture seen straight down (RGBA, opaque, no vignetting or gains) and its
// top-surface heights (Float32), through the project's GeoTIFF writer.
void writeTruthOrtho(const std::string& path, const Scene& scene, const Georef& georef, const TruthGrid& grid);
void writeTruthDsm(const std::string& path, const Scene& scene, const Georef& georef, const TruthGrid& grid);

// truth/photos.txt, truth/objects.txt and truth/camera.txt.
void writeTruthTables(const std::string& dir, const std::vector<Shot>& shots, const std::vector<bool>& kept,
                      const std::vector<bool>& inModel, const Scene& scene, const CameraModel& camera,
                      const Vignetting& vignetting);
// truth/grid.txt: the area and the two grids.
void writeTruthGrid(const std::string& dir, const OrthoArea& area, const TruthGrid& ortho, const TruthGrid& dsm);

}  // namespace skylay::sample
