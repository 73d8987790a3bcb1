/*
 * Fits image poses, camera intrinsics and 3D points to their pixel observations and to measured
 * GPS positions at once, then writes the result back into the model. adjustToGps copies the model
 * into parameter blocks that the residual functors read and Ceres updates in place. Each round
 * builds a new problem from the surviving observations, solves it, folds the rotation updates into
 * the starting rotations and drops observations with large errors, until a converged round changes
 * nothing more or the rounds run out. The optional similarity transform has to come before the
 * copying, because poses, points and the altitude datum all start from the model's coordinates.
 */
#include "sfm/georeferenced_adjustment.h"

#include <ceres/ceres.h>
#include <ceres/rotation.h>
#include <omp.h>

#include <algorithm>
#include <limits>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "core/median.h"

namespace skylay {

namespace {

// The unknowns of one image: a small rotation applied on top of its starting rotation (so no
// angle ever comes near the 180-degree singularity of the parameterisation) and the centre.
// One block per image and one per camera, so that the Schur elimination works on two
// blocks per observation.
struct PoseBlock {
  // World-to-camera rotation that w is applied on top of. It stays fixed during a solve, since
  // only pose is a parameter block.
  Mat3 R0{};
  double pose[6] = {0, 0, 0, 0, 0, 0};  // rotation update w, then the centre C
  double* w() { return pose; }
  double* C() { return pose + 3; }
  const double* w() const { return pose; }
  const double* C() const { return pose + 3; }
  bool used = false;
};

// fy is not stored but derived as entry 0 times entry 5, so a change of focal length scales both
// axes together. cameraOf, the residuals and the held indices all rely on this order.
constexpr int kIntrinsics = 6;  // f, k1, k2, p1, p2, fy / fx
constexpr int kAspect = 5;

// start keeps the camera as it was before the adjustment. It supplies the held parameters and the
// centres of the focal and aspect priors, so it must not change between rounds.
struct CameraBlock {
  double intrinsics[kIntrinsics] = {0, 0, 0, 0, 0, 1};
  Camera start;
  bool used = false;
};

// Reprojection error of one observation, in pixels. The principal point and k3..k6 are held.
struct Reprojection {
  // R0 is copied, so a functor built before rebase would combine the old rotation with a zeroed
  // update. This is why new functors are needed in every round.
  Reprojection(const Pixel& observed, const PoseBlock& pose, const CameraBlock& camera)
      : u(observed.u), v(observed.v), R0(pose.R0), cx(camera.start.cx),
        cy(camera.start.cy), k3(camera.start.k3), k4(camera.start.k4), k5(camera.start.k5),
        k6(camera.start.k6) {}

  // Ceres calls this with its dual-number type to get derivatives, so whatever depends on the
  // parameters has to stay in T. residualOf calls it with plain doubles.
  template <class T>
  bool operator()(const T* pose, const T* intrinsics, const T* X, T* residual) const {
    const T* w = pose;
    const T* C = pose + 3;
    const T* focal = intrinsics;
    const T* dist = intrinsics + 1;
    const T d[3] = {X[0] - C[0], X[1] - C[1], X[2] - C[2]};
    T q[3];
    for (int r = 0; r < 3; ++r) q[r] = R0[r][0] * d[0] + R0[r][1] * d[1] + R0[r][2] * d[2];
    T p[3];
    ceres::AngleAxisRotatePoint(w, q, p);
    // A point that moves behind the camera makes the step fail, so the solver takes a shorter one.
    if (!(p[2] > T(1e-6))) return false;
    // With k1 = -0.1 and the other distortion terms 0, x = 0.5 and y = 0 give r2 = 0.25, radial =
    // 0.975 and xd = 0.4875; a focal length of 1000 and cx = 500 then predict 987.5 for u.
    const T x = p[0] / p[2], y = p[1] / p[2];
    const T r2 = x * x + y * y;
    T radial = T(1) + dist[0] * r2 + dist[1] * r2 * r2;
    // With all four terms at 0 the quotient would be the polynomial divided by 1, so skipping it
    // saves work without changing the value.
    if (k3 != 0 || k4 != 0 || k5 != 0 || k6 != 0) {
      const T r4 = r2 * r2;
      radial = (radial + k3 * r4 * r2) / (T(1) + k4 * r2 + k5 * r4 + k6 * r4 * r2);
    }
    const T xd = x * radial + T(2) * dist[2] * x * y + dist[3] * (r2 + T(2) * x * x);
    const T yd = y * radial + dist[2] * (r2 + T(2) * y * y) + T(2) * dist[3] * x * y;
    residual[0] = focal[0] * xd + cx - u;
    residual[1] = focal[0] * intrinsics[kAspect] * yd + cy - v;
    return true;
  }

  double u, v;
  Mat3 R0;
  double cx, cy, k3, k4, k5, k6;
};

// A camera centre pulled towards its measured position.
struct PositionResidual {
  // Dividing by sigma makes metres comparable with pixels: an offset of 0.5 m at a sigma of 0.25 m
  // gives a residual of 2. Both sigmas must be above zero.
  template <class T>
  bool operator()(const T* pose, T* residual) const {
    const T* C = pose + 3;
    residual[0] = (C[0] - position.x) / sigmaH;
    residual[1] = (C[1] - position.y) / sigmaH;
    residual[2] = (C[2] - position.z) / sigmaV;
    return true;
  }
  Vec3 position;
  double sigmaH, sigmaV;
};

// Height above take-off: the centre's height minus the flight's shared datum.
struct RelativeAltitudeResidual {
  template <class T>
  bool operator()(const T* pose, const T* datum, T* residual) const {
    // pose[5] is the z of the centre. A centre at 150 m, a datum of 100 m, an altitude of 48 m and
    // a sigma of 1 m give a residual of 2. The datum is solved for as well, so this term ties the
    // photos' heights to each other and not to an absolute level.
    residual[0] = (pose[5] - datum[0] - altitude) / sigma;
    return true;
  }
  double altitude, sigma;
};

// Keeps the focal length near its starting value. sigma is in pixels here: adjustToGps multiplies
// focalSigma by the starting fx, so 0.01 at 3000 px becomes 30 px.
struct FocalResidual {
  template <class T>
  bool operator()(const T* intrinsics, T* residual) const {
    residual[0] = (intrinsics[0] - start) / sigma;
    return true;
  }
  double start, sigma;
};

// Keeps fy / fx near its starting value. sigma is in units of the ratio itself and is not scaled
// by the focal length.
struct AspectResidual {
  template <class T>
  bool operator()(const T* intrinsics, T* residual) const {
    residual[0] = (intrinsics[kAspect] - start) / sigma;
    return true;
  }
  double start, sigma;
};

// The update multiplies from the left, as in Reprojection, where R0 turns the point first and w
// afterwards. The row-major adapter matches the Rw[i * 3 + k] indexing; by default Ceres fills the
// array by columns, which would give the transpose.
Mat3 rotationOf(const PoseBlock& pose) {
  double Rw[9];
  ceres::AngleAxisToRotationMatrix(pose.w(), ceres::RowMajorAdapter3x3(Rw));
  Mat3 R{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) R[i][j] += Rw[i * 3 + k] * pose.R0[k][j];
  return R;
}

// Moves the accumulated small rotation into the starting rotation.
void rebase(PoseBlock& pose) {
  // This has to run while w still holds the update. The total rotation stays the same, only its
  // split between R0 and w changes.
  pose.R0 = rotationOf(pose);
  pose.pose[0] = pose.pose[1] = pose.pose[2] = 0;
}

// Starts from the stored camera so that the principal point and k3 to k6 pass through unchanged.
Camera cameraOf(const CameraBlock& b) {
  Camera c = b.start;
  c.fx = b.intrinsics[0];
  c.fy = b.intrinsics[0] * b.intrinsics[kAspect];
  c.k1 = b.intrinsics[1];
  c.k2 = b.intrinsics[2];
  c.p1 = b.intrinsics[3];
  c.p2 = b.intrinsics[4];
  return c;
}

// t is recomputed as -R * C, since the old translation would no longer agree with the new rotation
// and centre.
Image imageOf(const Image& original, const PoseBlock& pose) {
  Image img = original;
  img.R = rotationOf(pose);
  img.C = {pose.C()[0], pose.C()[1], pose.C()[2]};
  const auto& R = img.R;
  img.t = {-(R[0][0] * img.C.x + R[0][1] * img.C.y + R[0][2] * img.C.z),
           -(R[1][0] * img.C.x + R[1][1] * img.C.y + R[1][2] * img.C.z),
           -(R[2][0] * img.C.x + R[2][1] * img.C.y + R[2][2] * img.C.z)};
  return img;
}

// Both choices eliminate the points first. Without a sparse library to factorise the remaining
// camera system, ITERATIVE_SCHUR solves it by conjugate gradients.
ceres::LinearSolverType bestSolver() {
  if (ceres::IsSparseLinearAlgebraLibraryTypeAvailable(ceres::SUITE_SPARSE) ||
      ceres::IsSparseLinearAlgebraLibraryTypeAvailable(ceres::EIGEN_SPARSE))
    return ceres::SPARSE_SCHUR;
  return ceres::ITERATIVE_SCHUR;
}

}  // namespace

// Throws invalid_argument for bad options and runtime_error for bad data or a failed solve. Apart
// from the similarity transform, the model is written only after the last round, so a failed solve
// leaves it unadjusted but possibly already transformed.
AdjustmentReport adjustToGps(Model& model, const std::vector<PositionPrior>& priors,
                             const AdjustmentOptions& options) {
  // Ceres stops the process on a loss or sigma that is not positive: refuse those first.
  for (double v : {options.lossScalePx, options.maxReprojectionPx, options.relativeAltitudeSigma})
    if (!(v > 0) || !std::isfinite(v)) throw std::invalid_argument("adjustToGps: scales and sigmas must be positive");
  if (options.focal == FocalMode::Prior && !(options.focalSigma > 0))
    throw std::invalid_argument("adjustToGps: the focal prior needs a positive sigma");
  if (options.estimateGpsSigma && !(options.minGpsSigmaM > 0 && std::isfinite(options.minGpsSigmaM)))
    throw std::invalid_argument("adjustToGps: the GPS sigma estimate needs a positive floor");
  // Zero is accepted because it means that the aspect ratio gets no prior.
  if (!(options.aspectSigma >= 0) || !std::isfinite(options.aspectSigma))
    throw std::invalid_argument("adjustToGps: the aspect sigma must be 0 or positive");
  // Images flagged gpsPlaced are left out, and with them their priors and observations, so the
  // solve never moves them.
  std::unordered_map<int32_t, size_t> imageIndex;
  for (size_t i = 0; i < model.images.size(); ++i)
    if (!model.images[i].gpsPlaced) imageIndex.emplace(model.images[i].id, i);

  std::vector<const PositionPrior*> used;
  for (const PositionPrior& p : priors) {
    if (!imageIndex.count(p.imageId)) continue;
    // Adding the values first lets one isfinite test catch a NaN or an infinity in any of them.
    if (!(p.sigmaH > 0) || !(p.sigmaV > 0) || !std::isfinite(p.sigmaH + p.sigmaV) ||
        !std::isfinite(p.position.x + p.position.y + p.position.z) ||
        (p.relativeAltitude && !std::isfinite(*p.relativeAltitude)))
      throw std::runtime_error("bad GPS prior for image " + std::to_string(p.imageId));
    used.push_back(&p);
  }
  if (used.empty()) throw std::runtime_error("bundle adjustment: no photo of the model has a GPS position");

  // from and to are matched by position, so both get one entry per prior in the same order.
  if (options.initialiseWithSimilarity) {
    std::vector<Vec3> from, to;
    for (const PositionPrior* p : used) {
      from.push_back(model.images[imageIndex.at(p->imageId)].C);
      to.push_back(p->position);
    }
    transformModel(model, estimateSimilarity(from, to, options.similarityInlierM));
  }

  // There is one entry per image, used or not, so that indices match model.images. Ceres holds raw
  // pointers into poses, cameras and points, so none of them may be resized while a problem
  // exists.
  std::vector<PoseBlock> poses(model.images.size());
  for (size_t i = 0; i < model.images.size(); ++i) {
    poses[i].R0 = model.images[i].R;
    poses[i].C()[0] = model.images[i].C.x;
    poses[i].C()[1] = model.images[i].C.y;
    poses[i].C()[2] = model.images[i].C.z;
  }
  std::unordered_map<int32_t, CameraBlock> cameras;
  for (const auto& [id, cam] : model.cameras) {
    CameraBlock& b = cameras[id];
    b.start = cam;
    b.intrinsics[0] = cam.fx;
    b.intrinsics[kAspect] = cam.fx != 0 ? cam.fy / cam.fx : 1;
    b.intrinsics[1] = cam.k1;
    b.intrinsics[2] = cam.k2;
    b.intrinsics[3] = cam.p1;
    b.intrinsics[4] = cam.p2;
  }
  std::vector<std::array<double, 3>> points(model.points.size());
  for (size_t i = 0; i < model.points.size(); ++i) points[i] = {model.points[i].x, model.points[i].y, model.points[i].z};

  // The observations still in play, as (point, image index, pixel).
  struct Obs {
    size_t point;
    size_t image;
    Pixel pixel;
  };
  std::vector<Obs> obs;
  for (size_t i = 0; i < model.points.size(); ++i)
    for (const Observation& o : model.points[i].track) {
      // Observations of left-out images are skipped, but a missing camera is an error, because the
      // lookups with cameras.at further down count on it.
      auto it = imageIndex.find(o.imageId);
      if (it == imageIndex.end()) continue;
      if (!cameras.count(model.images[it->second].cameraId))
        throw std::runtime_error("image " + std::to_string(o.imageId) + " has no camera " +
                                 std::to_string(model.images[it->second].cameraId));
      obs.push_back({i, it->second, o.pixel});
    }
  if (obs.empty()) throw std::runtime_error("bundle adjustment: the model has no observations");

  auto residualOf = [&](const Obs& o, double& depth) {
    const PoseBlock& pose = poses[o.image];
    const CameraBlock& cam = cameras.at(model.images[o.image].cameraId);
    const Reprojection f(o.pixel, pose, cam);
    double r[2];
    const double* X = points[o.point].data();
    // The same arithmetic as the solver sees, with depth read back separately.
    const double* C = pose.C();
    double d[3] = {X[0] - C[0], X[1] - C[1], X[2] - C[2]}, q[3], p[3];
    for (int k = 0; k < 3; ++k) q[k] = pose.R0[k][0] * d[0] + pose.R0[k][1] * d[1] + pose.R0[k][2] * d[2];
    ceres::AngleAxisRotatePoint(pose.w(), q, p);
    depth = p[2];
    // Infinity is above every threshold that prune is given, the largest double included, so a
    // rejected observation is dropped.
    if (!f(pose.pose, cam.intrinsics, X, r)) return std::numeric_limits<double>::infinity();
    return std::hypot(r[0], r[1]);
  };
  // Drops what lies above the threshold or behind its camera, then points seen fewer than twice.
  auto prune = [&](double threshold) {
    // Support is counted before points are judged: if two of a point's three observations fail,
    // the third goes too, as a single ray cannot fix a depth.
    std::vector<int32_t> seen(points.size(), 0);
    std::vector<Obs> kept;
    kept.reserve(obs.size());
    for (const Obs& o : obs) {
      double depth = 0;
      const double e = residualOf(o, depth);
      // Points behind the camera have to go before a solve, since Ceres fails when a residual
      // cannot be evaluated at the starting values. A NaN error fails the comparison and is
      // dropped as well.
      if (depth > 1e-6 && e <= threshold) {
        kept.push_back(o);
        ++seen[o.point];
      }
    }
    std::erase_if(kept, [&](const Obs& o) { return seen[o.point] < 2; });
    const auto removed = static_cast<int64_t>(obs.size() - kept.size());
    obs = std::move(kept);
    return removed;
  };
  // Before the first round only what cannot be evaluated at all goes.
  int64_t dropped = prune(std::numeric_limits<double>::max());

  // The median starts the datum near its solution even if some centres are far off: offsets of 99,
  // 100 and 140 give 100. Without altitudes the datum stays out of the problem.
  double datum[1] = {0};
  {
    std::vector<double> offsets;
    for (const PositionPrior* p : used)
      if (p->relativeAltitude) offsets.push_back(poses[imageIndex.at(p->imageId)].C()[2] - *p->relativeAltitude);
    if (!offsets.empty()) datum[0] = upperMedian(offsets);
  }

  // Factors on the given GPS sigmas, lowered after the first round when the residuals show
  // the positions to be better than stated; sigmas already below the floor stay as given.
  double factorH = 1, factorV = 1;
  // With a floor of 0.5 and a factor of 0.1, a given sigma of 2 becomes max(0.5, 0.2) = 0.5, while
  // one of 0.2 becomes max(0.2, 0.02) and stays 0.2.
  auto sigmaH = [&](const PositionPrior& p) {
    return std::max(std::min(p.sigmaH, options.minGpsSigmaM), p.sigmaH * factorH);
  };
  auto sigmaV = [&](const PositionPrior& p) {
    return std::max(std::min(p.sigmaV, options.minGpsSigmaM), p.sigmaV * factorV);
  };
  // One variance-component step: the normalised squared residuals over their degrees of
  // freedom (the similarity that the GPS fixes taken off). Returns whether a factor moved.
  auto estimateFactors = [&]() {
    // With fewer photos the scatter says too little about the sigmas. The limit also keeps both
    // divisors below positive: 8 photos give 12 and 7.
    if (used.size() < 8) return false;
    double sumH = 0, sumV = 0;
    for (const PositionPrior* p : used) {
      const double* C = poses[imageIndex.at(p->imageId)].C();
      const double sh = sigmaH(*p), sv = sigmaV(*p);
      const double dx = C[0] - p->position.x, dy = C[1] - p->position.y;
      sumH += (dx * dx + dy * dy) / (sh * sh);
      sumV += (C[2] - p->position.z) * (C[2] - p->position.z) / (sv * sv);
    }
    const auto n = static_cast<double>(used.size());
    // For 10 photos and sumH = 4 the factor is sqrt(4 / 16) = 0.5, which halves the sigmas. The
    // cap at 1 means that the given sigmas are only ever tightened, never loosened.
    const double newH = std::min(1.0, factorH * std::sqrt(sumH / (2 * n - 4)));
    const double newV = std::min(1.0, factorV * std::sqrt(sumV / (n - 1)));
    const bool moved = std::abs(newH / factorH - 1) > 0.05 || std::abs(newV / factorV - 1) > 0.05;
    factorH = newH;
    factorV = newV;
    return moved;
  };

  AdjustmentReport report;
  // The extra round ensures that a solve can follow the sigma estimate, which is made after round
  // 0 and only if that is not the last one.
  const int rounds = std::max(1, options.rounds) + (options.estimateGpsSigma ? 1 : 0);
  for (int round = 0; round < rounds; ++round) {
    if (obs.empty()) throw std::runtime_error("bundle adjustment did not converge: every observation was dropped");
    ceres::Problem::Options problemOptions;
    problemOptions.cost_function_ownership = ceres::TAKE_OWNERSHIP;
    // One loss for every observation, owned here rather than by each residual.
    problemOptions.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    // Declared before problem so that it is destroyed after it, as problem only borrows the
    // pointer. Errors beyond lossScalePx grow linearly instead of quadratically, which limits the
    // pull of wrong matches.
    ceres::HuberLoss loss(options.lossScalePx);
    ceres::Problem problem(problemOptions);
    // The flags are set anew because the last prune may have removed all observations of an image
    // or camera.
    for (PoseBlock& p : poses) p.used = false;
    for (auto& [id, c] : cameras) c.used = false;
    for (const Obs& o : obs) {
      PoseBlock& pose = poses[o.image];
      CameraBlock& cam = cameras.at(model.images[o.image].cameraId);
      auto* cost =
          new ceres::AutoDiffCostFunction<Reprojection, 2, 6, kIntrinsics, 3>(new Reprojection(o.pixel, pose, cam));
      problem.AddResidualBlock(cost, &loss, pose.pose, cam.intrinsics,
                               points[o.point].data());
      pose.used = true;
      cam.used = true;
    }
    bool anyAltitude = false;
    for (const PositionPrior* p : used) {
      PoseBlock& pose = poses[imageIndex.at(p->imageId)];
      // The priors get no robust loss, so a far-off position pulls with its full squared weight.
      // The sigmas are evaluated here, so a changed factor takes effect when the next round builds
      // its problem.
      problem.AddResidualBlock(new ceres::AutoDiffCostFunction<PositionResidual, 3, 6>(
                                   new PositionResidual{p->position, sigmaH(*p), sigmaV(*p)}),
                               nullptr, pose.pose);
      if (p->relativeAltitude) {
        problem.AddResidualBlock(new ceres::AutoDiffCostFunction<RelativeAltitudeResidual, 1, 6, 1>(
                                     new RelativeAltitudeResidual{*p->relativeAltitude, options.relativeAltitudeSigma}),
                                 nullptr, pose.pose, datum);
        anyAltitude = true;
      }
    }
    for (auto& [id, cam] : cameras) {
      if (!cam.used) continue;
      const bool focalFree = options.focal != FocalMode::Fixed;
      if (options.focal == FocalMode::Prior)
        problem.AddResidualBlock(new ceres::AutoDiffCostFunction<FocalResidual, 1, kIntrinsics>(
                                     new FocalResidual{cam.start.fx, options.focalSigma * cam.start.fx}),
                                 nullptr, cam.intrinsics);
      if (options.refineAspect && options.aspectSigma > 0)
        problem.AddResidualBlock(new ceres::AutoDiffCostFunction<AspectResidual, 1, kIntrinsics>(
                                     new AspectResidual{cam.start.fx != 0 ? cam.start.fy / cam.start.fx : 1,
                                                        options.aspectSigma}),
                                 nullptr, cam.intrinsics);
      // Indices into intrinsics that must not move. A fixed focal length and distortion with a
      // free aspect give {0, 1, 2, 3, 4}, so only fy can change.
      std::vector<int> held;
      if (!focalFree) held.push_back(0);
      if (!options.refineDistortion) held.insert(held.end(), {1, 2, 3, 4});
      if (!options.refineAspect) held.push_back(kAspect);
      // With all six entries held there is no free direction left for a manifold, so the whole
      // block is made constant.
      if (held.size() == static_cast<size_t>(kIntrinsics))
        problem.SetParameterBlockConstant(cam.intrinsics);
      else if (!held.empty())
        problem.SetManifold(cam.intrinsics, new ceres::SubsetManifold(kIntrinsics, held));
    }

    // Points first in the elimination order: the Schur complement leaves only the cameras.
    auto ordering = std::make_shared<ceres::ParameterBlockOrdering>();
    for (auto& p : points)
      if (problem.HasParameterBlock(p.data())) ordering->AddElementToGroup(p.data(), 0);
    // This asks the problem and not the used flag, because a photo without observations can still
    // be in it through its position prior. Every block of the problem needs a place in the
    // ordering.
    for (PoseBlock& p : poses)
      if (problem.HasParameterBlock(p.pose)) ordering->AddElementToGroup(p.pose, 1);
    for (auto& [id, cam] : cameras)
      if (cam.used) ordering->AddElementToGroup(cam.intrinsics, 1);
    if (anyAltitude) ordering->AddElementToGroup(datum, 1);

    ceres::Solver::Options solverOptions;
    solverOptions.linear_solver_type = bestSolver();
    solverOptions.linear_solver_ordering = ordering;
    solverOptions.max_num_iterations = options.maxIterations;
    solverOptions.num_threads =
        options.threads > 0 ? options.threads : std::max(1, omp_get_max_threads());  // the cores this process may use
    solverOptions.logging_type = ceres::SILENT;
    solverOptions.minimizer_progress_to_stdout = false;
    ceres::Solver::Summary summary;
    ceres::Solve(solverOptions, &problem, &summary);
    // Ceres lists the evaluation at the starting values as an iteration too, so each round counts
    // it.
    report.iterations += static_cast<int>(summary.iterations.size());
    const bool last = round + 1 == rounds;
    if (summary.termination_type == ceres::FAILURE || summary.termination_type == ceres::USER_FAILURE ||
        !std::isfinite(summary.final_cost))
      throw std::runtime_error("bundle adjustment did not converge: " + summary.message);
    report.converged = summary.termination_type == ceres::CONVERGENCE;
    for (PoseBlock& p : poses) rebase(p);
    // Errors are measured with the parameters just solved. What the last round drops is not
    // followed by another solve.
    const int64_t removed = prune(options.maxReprojectionPx);
    dropped += removed;
    // Once, from the first solution: there the photos, not the priors, shape the block, so
    // each residual has about one degree of freedom. Repeated, the estimate would feed on
    // its own tightening.
    const bool sigmaMoved = options.estimateGpsSigma && round == 0 && !last && estimateFactors();
    // Dropped observations or changed sigmas alter the problem, so either calls for another round
    // even after convergence. A round that hits the iteration limit is continued by the next one,
    // and is an error only if it is the last.
    if (removed == 0 && report.converged && !sigmaMoved) break;
    if (last && !report.converged)
      throw std::runtime_error("bundle adjustment did not converge: " + summary.message);
  }

  // Write the result back: poses, cameras, and the points that kept at least two observations.
  std::vector<std::vector<Observation>> tracks(points.size());
  std::vector<double> errorSum(points.size(), 0);
  double totalError = 0;
  // Tracks are rebuilt from obs alone, so dropped observations and those of left-out images do not
  // return to the model.
  for (const Obs& o : obs) {
    double depth = 0;
    const double e = residualOf(o, depth);
    tracks[o.point].push_back({model.images[o.image].id, o.pixel});
    errorSum[o.point] += e;
    totalError += e;
  }
  // A photo held by its position prior alone has nothing to determine its rotation, so its pose in
  // the model is left as it was.
  for (size_t i = 0; i < model.images.size(); ++i)
    if (poses[i].used) model.images[i] = imageOf(model.images[i], poses[i]);
  for (auto& [id, cam] : cameras)
    if (cam.used) {
      model.cameras[id] = cameraOf(cam);
      report.cameras.push_back({id, model.cameras[id]});
    }
  // The map has no defined order, so sorting by id makes the report repeatable.
  std::sort(report.cameras.begin(), report.cameras.end(),
            [](const AdjustedCamera& a, const AdjustedCamera& b) { return a.cameraId < b.cameraId; });
  // The remaining points keep their order but move up, so point indices from before the call no
  // longer apply.
  std::vector<Point3> kept;
  for (size_t i = 0; i < model.points.size(); ++i) {
    if (tracks[i].size() < 2) continue;
    Point3 p = std::move(model.points[i]);
    p.x = points[i][0];
    p.y = points[i][1];
    p.z = points[i][2];
    p.error = errorSum[i] / static_cast<double>(tracks[i].size());
    p.trackLength = static_cast<int32_t>(tracks[i].size());
    p.track = std::move(tracks[i]);
    kept.push_back(std::move(p));
  }
  model.points = std::move(kept);

  for (const PoseBlock& p : poses) report.registered += p.used ? 1 : 0;
  std::vector<double> residuals;
  // This reads the model after the write-back. A photo with a prior but no observations in the
  // last round counts with the centre it had before the solve.
  for (const PositionPrior* p : used) {
    const Image& img = model.images[imageIndex.at(p->imageId)];
    residuals.push_back(std::hypot(img.C.x - p->position.x, img.C.y - p->position.y, img.C.z - p->position.z));
  }
  report.withPrior = static_cast<int32_t>(used.size());
  std::vector<double> usedH, usedV;
  for (const PositionPrior* p : used) {
    usedH.push_back(sigmaH(*p));
    usedV.push_back(sigmaV(*p));
  }
  report.gpsSigmaH = upperMedian(usedH);
  report.gpsSigmaV = upperMedian(usedV);
  report.points = static_cast<int64_t>(model.points.size());
  report.observations = static_cast<int64_t>(obs.size());
  report.droppedObservations = dropped;
  report.meanReprojectionPx = obs.empty() ? 0 : totalError / static_cast<double>(obs.size());
  // used was checked to be non-empty, so there is a largest element to dereference.
  report.gpsResidualMaxM = *std::max_element(residuals.begin(), residuals.end());
  report.gpsResidualMedianM = upperMedian(residuals);
  return report;
}

}  // namespace skylay
