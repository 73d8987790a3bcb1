#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "model/colmap_model.h"
#include "sfm/similarity.h"

namespace skylay {

// Where a photo's camera centre was measured, in local coordinates, and how well.
struct PositionPrior {
  int32_t imageId = 0;
  Vec3 position;
  double sigmaH = 1;  // metres, each horizontal axis
  double sigmaV = 2;  // metres
  // Barometric height above take-off: far more consistent from photo to photo than GPS
  // height, but on an unknown datum (one offset shared by every photo of the flight).
  std::optional<double> relativeAltitude;
};

enum class FocalMode {
  Fixed,  // the camera's focal length as given
  Prior,  // pulled towards the camera's starting focal length with focalSigma
  Free,
};

struct AdjustmentOptions {
  FocalMode focal = FocalMode::Fixed;
  double focalSigma = 0.002;         // relative to the starting focal length (Prior only)
  bool refineDistortion = true;      // k1, k2, p1, p2 (k3..k6 stay as given)
  // fy / fx: a calibration of one focal length says nothing of it, and held wrong it scales
  // the along-track parallax against the across-track one. Refined with fx held, the focal
  // length stays where the calibration put it.
  bool refineAspect = false;
  double aspectSigma = 0;            // a prior on fy / fx around its start when positive
  double relativeAltitudeSigma = 0.3;  // metres
  double lossScalePx = 1;            // scale of the robust reprojection loss
  double maxReprojectionPx = 3;      // observations above this are dropped between rounds
  // Between rounds, scale the GPS sigmas down to what the residuals show (never up, never
  // below minGpsSigmaM): GPS better than its stated accuracy then holds the block's scale,
  // which a nadir block's photos leave almost free.
  bool estimateGpsSigma = false;
  double minGpsSigmaM = 0.05;
  int rounds = 3;
  int maxIterations = 100;           // per round
  int threads = 0;                   // 0: one per processor core
  // When the model is far from the priors' frame, first move it there with a robust
  // similarity (inliers within this many metres).
  bool initialiseWithSimilarity = true;
  double similarityInlierM = 5;
};

struct AdjustedCamera {
  int32_t cameraId = 0;
  Camera camera;
};

struct AdjustmentReport {
  int32_t registered = 0;  // images adjusted
  int32_t withPrior = 0;   // of them, images with a position prior
  int64_t points = 0;      // points kept (at least two observations left)
  int64_t observations = 0;
  int64_t droppedObservations = 0;
  double meanReprojectionPx = 0;
  std::vector<AdjustedCamera> cameras;  // the intrinsics after adjustment
  double gpsResidualMedianM = 0;        // |C - prior| over the images with a prior
  double gpsResidualMaxM = 0;
  double gpsSigmaH = 0;  // the position sigmas used in the end, median over the images (metres)
  double gpsSigmaV = 0;
  bool converged = false;
  int iterations = 0;
};

// Bundle adjustment anchored to the photos' GPS positions: reprojection errors under a
// robust loss plus priors on camera centres (and relative altitudes), in rounds that drop
// observations above maxReprojectionPx or behind their camera. Uses each point's track
// (observations in the program's pixel convention). Updates poses, points and cameras in
// place; images without a prior take part through their observations alone. Points left
// with fewer than two observations are removed.
// Throws "bundle adjustment did not converge: " + reason, or when no image has a prior.
AdjustmentReport adjustToGps(Model& model, const std::vector<PositionPrior>& priors,
                             const AdjustmentOptions& options);

}  // namespace skylay
