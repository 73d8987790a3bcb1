/*
 * Prunes the model in place, starting from the images: those that survive decide which
 * observations and cameras stay, and the shortened tracks decide which points do.
 */
#include "sfm/model_export.h"

#include <unordered_set>

namespace skylay {

void keepPhotos(Model& model, const std::set<std::string>& names) {
  std::erase_if(model.images, [&](const Image& im) { return !names.count(im.name); });
  std::unordered_set<int32_t> ids, cameras;
  for (const Image& im : model.images) {
    ids.insert(im.id);
    cameras.insert(im.cameraId);
  }
  for (Point3& p : model.points) {
    std::erase_if(p.track, [&](const Observation& o) { return !ids.count(o.imageId); });
    p.trackLength = static_cast<int32_t>(p.track.size());
  }
  // Must follow the track cuts: a point seen by one kept photo and two dropped ones goes.
  std::erase_if(model.points, [](const Point3& p) { return p.track.size() < 2; });
  std::erase_if(model.cameras, [&](const auto& c) { return !cameras.count(c.first); });
}

}  // namespace skylay
