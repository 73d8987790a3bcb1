#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sample/camera_model.h"
#include "sample/random.h"
#include "sample/scene.h"
#include "sample/survey_plan.h"

namespace skylay::sample {

// One posed photo of the exported reconstruction, holding its pose exactly as a reader
// of the text files gets it back (R from the written quaternion, C = -R^T t).
struct ColmapImage {
  int32_t shot = 0;                 // index into the flight's shots
  std::string name;
  std::array<double, 4> q{1, 0, 0, 0};
  Vec3 t;
  Pose pose;
  std::vector<std::array<double, 2>> observations;  // 2D points, pixels
  std::vector<int64_t> observationPoint;            // the point each one belongs to
};

struct ColmapPoint {
  Vec3 X;
  std::array<uint8_t, 3> rgb{0, 0, 0};
  double error = 0;
  bool outlier = false;
  std::vector<std::pair<int32_t, int32_t>> track;   // (image index, observation index)
};

struct ColmapModel {
  std::vector<ColmapImage> images;
  std::vector<ColmapPoint> points;
};

struct SfmOptions {
  int32_t points = 15000;
  double outlierFraction = 0.03;
  double positionNoise = 0;     // metres, standard deviation of the exported camera centres
  double rotationNoise = 0;     // degrees
  double pixelNoise = 0.35;     // of the 2D observations
};

// A reconstruction of the given shots as a structure-from-motion step would export it:
// poses (with the chosen noise), 3D points sampled on surfaces that at least two photos
// see without occlusion, their observations with pixel noise, and a few outliers seen
// twice and far off the surface.
ColmapModel reconstruct(const Scene& scene, const CameraModel& camera, const std::vector<Shot>& shots,
                        const std::vector<int32_t>& modelShots, const SfmOptions& options, Random& rng);

// Splits a model into consecutive parts of its images; each point goes to the part that
// holds most of its track and keeps only the observations there (at least two).
std::vector<ColmapModel> splitModel(const ColmapModel& model, const CameraModel& camera, int32_t parts);

// Writes cameras.txt (one OPENCV camera), images.txt and points3D.txt into dir.
void writeColmapText(const std::string& dir, const CameraModel& camera, const ColmapModel& model);

}  // namespace skylay::sample
