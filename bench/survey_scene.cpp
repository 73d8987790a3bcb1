/*
 * Builds the scene in order of need: the ground height comes from the model, footprints and
 * coverage use both, and they set the area that the surface model spans.
 */
#include "bench/survey_scene.h"

#include <array>
#include <cmath>
#include <limits>

#include "model/model_loading.h"
#include "ortho/surface_model.h"

namespace skylay::bench {

SurveyScene loadSurveyScene(const std::string& dir) {
  SurveyScene s;
  s.model = readModels(dir + "/model");
  s.ground = groundHeight(s.model, std::numeric_limits<double>::quiet_NaN());
  s.fps = computeFootprints(s.model, s.ground);
  s.coverage = coveragePolygon(s.model, s.ground);
  // NaN marks each side as not given.
  const std::array<double, 4> noExtent{NAN, NAN, NAN, NAN};
  s.area = areaBounds(s.coverage, s.fps.all, noExtent);
  s.dsm = buildDsm(s.model, s.area, 0.5, s.ground);
  return s;
}

}  // namespace skylay::bench
