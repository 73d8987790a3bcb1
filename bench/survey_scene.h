#pragma once
#include <string>

#include "model/colmap_model.h"
#include "ortho/grid.h"
#include "ortho/ground_area.h"

namespace skylay::bench {

// A survey folder's model (model/ under dir) and what the ortho command derives from it
// before the colour balance: the ground height, the footprints, the coverage, the area
// without an extent, and the surface model at 0.5 m cells.
struct SurveyScene {
  Model model;
  double ground = 0;
  FootprintSet fps;
  Coverage coverage;
  AreaBounds area;
  Grid dsm;
};

SurveyScene loadSurveyScene(const std::string& dir);

}  // namespace skylay::bench
