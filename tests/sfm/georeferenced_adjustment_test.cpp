#include "sfm/georeferenced_adjustment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <tuple>

#include "model/colmap_binary.h"
#include "support/bent_survey.h"
#include "support/sample_survey.h"

namespace skylay {
namespace {

using test::distance3;
using test::rotationZ;

TEST(Similarity, RecoversTheTransformDespiteOutliers) {
  Similarity truth;
  truth.scale = 7.5;
  truth.R = rotationZ(2.5);  // beyond 90 degrees, so no small-angle shortcut passes
  truth.t = {100, -40, 300};
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0, 0.05);
  std::vector<Vec3> from, to;
  for (int i = 0; i < 40; ++i) {
    const Vec3 x{std::cos(i * 0.7) * 10, std::sin(i * 1.3) * 8, 0.3 * (i % 3)};
    Vec3 y = applySimilarity(truth, x);
    y = {y.x + noise(rng), y.y + noise(rng), y.z + noise(rng)};
    if (i % 5 == 0) y.z += 40;  // a fifth are far off
    from.push_back(x);
    to.push_back(y);
  }
  const Similarity s = estimateSimilarity(from, to, 1.0);
  EXPECT_NEAR(s.scale, truth.scale, 0.01);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(s.R[r][c], truth.R[r][c], 1e-3);
  EXPECT_LT(distance3(s.t, truth.t), 0.1);
}

TEST(Similarity, RefusesTooFewOrCollinearPositions) {
  const std::vector<Vec3> two{{0, 0, 0}, {1, 0, 0}};
  EXPECT_THROW(estimateSimilarity(two, two, 1), std::runtime_error);
  const std::vector<Vec3> line{{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {3, 3, 0}};
  EXPECT_THROW(estimateSimilarity(line, line, 1), std::runtime_error);
}

TEST(Similarity, TransformModelKeepsProjectionsAndCentres) {
  Model m;
  m.cameras[1] = Camera{100, 100, 50, 50, 49.5, 49.5, 0, 0, 0, 0, 0, 0, 0, 0};
  Image img;
  img.id = 1;
  img.cameraId = 1;
  img.R = rotationZ(0.3);
  img.t = {1, 2, 10};
  img.C = cameraCentre(img.R, img.t);
  m.images.push_back(img);
  m.points.push_back(Point3{0.5, -0.2, 1, 0, 2, {}});
  const Pixel before = *projectPoint(m.cameras[1], m.images[0], {0.5, -0.2, 1});
  Similarity s;
  s.scale = 3;
  s.R = rotationZ(-2);
  s.t = {5, 6, 7};
  transformModel(m, s);
  const Vec3 X{m.points[0].x, m.points[0].y, m.points[0].z};
  const Pixel after = *projectPoint(m.cameras[1], m.images[0], X);
  EXPECT_NEAR(after.u, before.u, 1e-9);
  EXPECT_NEAR(after.v, before.v, 1e-9);
  EXPECT_LT(distance3(m.images[0].C, cameraCentre(m.images[0].R, m.images[0].t)), 1e-9);
}

const std::vector<std::string> kSurvey = {"--size", "400x300", "--lines", "3", "--per-line", "7", "--points", "1000",
              "--rotation-noise", "0.3", "--pose-noise", "0.3", "--seed", "5", "--no-truth"};

// A small sample survey with true poses, tracks and the true lens, bent and moved as an
// unanchored reconstruction comes out, then adjusted to its GPS positions. Its serpentine lines
// fly north and south, so every other line's rotations are close to half turns.
class AdjustmentOnSample : public test::SampleSurveyTest<AdjustmentOnSample> {
 protected:
  static void SetUpTestSuite() { generate(kSurvey); }
};

struct Scenario {
  const char* name;
  double sigmaH, sigmaV;
  FocalMode focal;
  bool relative;
  double maxCentreRms, maxFocalError, maxHeightMedian;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// One process per scenario, so that they run side by side.
class AdjustmentScenario : public test::SampleSurveyTest<AdjustmentScenario>,
                           public ::testing::WithParamInterface<Scenario> {
 protected:
  static void SetUpTestSuite() { generate(kSurvey); }
};

TEST_P(AdjustmentScenario, RecoversPosesLensAndSurfaceFromABentStart) {
  const Scenario& s = GetParam();
  const Model exported = readColmapModel(path("model"), Tracks::Keep);
  const test::SurveyTruth t = test::readSurveyTruth(path(""), exported);
  ASSERT_FALSE(t.centres.empty());
  // The generator's model is its truth once the reader has taken COLMAP's half pixel off.
  EXPECT_NEAR(exported.cameras.begin()->second.cx, t.camera.cx, 1e-9);

  Model m = exported;
  // Fixed focal lengths are the calibrated one; free ones start 6 % off.
  test::bendLikeAMapper(m, s.focal == FocalMode::Fixed ? 1.0 : 1.06);
  AdjustmentOptions options;
  options.focal = s.focal;
  options.threads = 2;
  const AdjustmentReport report = adjustToGps(m, test::noisyPriors(m, t, s.sigmaH, s.sigmaV, s.relative), options);
  const test::Recovery f = test::measureRecovery(m, t);
  std::cout << s.name << ": centres " << f.centreRms << " m rms, focal " << f.focal << " (true " << t.camera.fx
            << "), k1 " << f.k1 << " (true " << t.camera.k1 << "), points " << f.pointMedian << " m, heights "
            << f.heightMedian << " m, shape " << f.shapeMedian << " m, " << report.meanReprojectionPx
            << " px, gps residual " << report.gpsResidualMedianM << " / " << report.gpsResidualMaxM << " m, "
            << report.points << " points, " << report.iterations << " iterations\n";
  EXPECT_TRUE(report.converged);
  EXPECT_EQ(report.registered, static_cast<int32_t>(m.images.size()));
  EXPECT_LT(report.meanReprojectionPx, 0.6);
  EXPECT_LT(f.centreRms, s.maxCentreRms);
  EXPECT_LT(std::abs(f.focal / t.camera.fx - 1), s.maxFocalError);
  EXPECT_LT(f.heightMedian, s.maxHeightMedian);
  // Whatever the GPS leaves open is a similarity of the whole block: the bowl itself is gone.
  EXPECT_LT(f.shapeMedian, 0.3);  // about 1.7 m before
  if (s.focal != FocalMode::Free || s.sigmaH < 0.1) {
    EXPECT_NEAR(f.k1, t.camera.k1, 0.01);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Priors, AdjustmentScenario,
    testing::Values(
        // RTK positions fix the focal length by themselves.
        Scenario{"rtk, focal free", 0.05, 0.05, FocalMode::Free, false, 0.09, 0.012, 0.8},
        Scenario{"rtk, focal fixed", 0.05, 0.05, FocalMode::Fixed, false, 0.09, 1e-9, 0.15},
        // Consumer GPS cannot: held at the calibrated value the focal length keeps the surface
        // within the GPS's own uncertainty, and relative altitudes narrow that further.
        Scenario{"consumer, focal fixed", 1, 2, FocalMode::Fixed, false, 1.5, 1e-9, 2.0},
        Scenario{"consumer, focal fixed, relative altitude", 1, 2, FocalMode::Fixed, true, 0.8, 1e-9, 0.6},
        // Left free it drifts with the flying height (by 5 to 11 % on this small survey): only
        // the fit and the poses are held to anything.
        Scenario{"consumer, focal free", 1, 2, FocalMode::Free, false, 1.5, 0.25, 30}),
    [](const testing::TestParamInfo<Scenario>& info) {
      std::string name = info.param.name;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

TEST_F(AdjustmentOnSample, DropsPointsBehindCamerasAndFarOffObservations) {
  Model m = readColmapModel(path("model"), Tracks::Keep);
  const test::SurveyTruth t = test::readSurveyTruth(path(""), m);
  const size_t before = m.points.size();
  const Image& a = m.images[0];
  const Image& b = m.images[1];
  // Above the first camera, so behind both; and one seen 40 px from where it projects.
  m.points.push_back(Point3{a.C.x, a.C.y, a.C.z + 30, 0, 2, {{a.id, {100, 100}}, {b.id, {120, 90}}}});
  const Point3& good = m.points[0];
  Point3 far = good;
  far.track[0].pixel.u += 40;
  m.points.push_back(far);
  AdjustmentOptions options;
  options.threads = 2;
  const AdjustmentReport report = adjustToGps(m, test::noisyPriors(m, t, 0.05, 0.05, false), options);
  EXPECT_TRUE(report.converged);
  EXPECT_GE(report.droppedObservations, 3);
  EXPECT_LE(m.points.size(), before + 1);  // the point behind is gone
  for (const Point3& p : m.points) {
    EXPECT_GE(p.track.size(), 2u);
    EXPECT_EQ(p.trackLength, static_cast<int32_t>(p.track.size()));
    EXPECT_LT(p.error, options.maxReprojectionPx);
  }
  EXPECT_LT(report.meanReprojectionPx, 0.6);
  // Every pose keeps C = -R^T t.
  for (const Image& img : m.images) EXPECT_LT(distance3(img.C, cameraCentre(img.R, img.t)), 1e-9);
}

TEST_F(AdjustmentOnSample, FocalPriorHoldsTheFocalLengthNearItsStart) {
  Model m = readColmapModel(path("model"), Tracks::Keep);
  const test::SurveyTruth t = test::readSurveyTruth(path(""), m);
  test::bendLikeAMapper(m, 1.01);
  const double start = m.cameras.begin()->second.fx;
  AdjustmentOptions options;
  options.focal = FocalMode::Prior;
  options.focalSigma = 0.001;
  options.threads = 2;
  adjustToGps(m, test::noisyPriors(m, t, 1, 2, false), options);
  const double focal = m.cameras.begin()->second.fx;
  EXPECT_NE(focal, start);
  EXPECT_NEAR(focal / start, 1, 0.004);
}

TEST_F(AdjustmentOnSample, GpsSigmaFollowsTheResidualsDownButNeverUp) {
  const Model exported = readColmapModel(path("model"), Tracks::Keep);
  const test::SurveyTruth t = test::readSurveyTruth(path(""), exported);
  struct Case {
    double noise;            // what the positions are really off by, each axis
    double lowH, highH;      // the horizontal sigma the adjustment ends with, metres
  };
  // Stated 1 m horizontally, 2 m vertically throughout.
  for (const Case& c : {Case{0.2, 0.13, 0.3}, Case{1, 0.6, 1}, Case{2, 1, 1}, Case{0, 0.05, 0.1}}) {
    SCOPED_TRACE(c.noise);
    Model m = exported;
    auto priors = test::noisyPriors(m, t, c.noise, c.noise, false);
    for (PositionPrior& p : priors) p.sigmaH = 1, p.sigmaV = 2;
    AdjustmentOptions options;
    options.estimateGpsSigma = true;
    options.threads = 2;
    const AdjustmentReport report = adjustToGps(m, priors, options);
    EXPECT_TRUE(report.converged);
    EXPECT_GE(report.gpsSigmaH, c.lowH);
    EXPECT_LE(report.gpsSigmaH, c.highH);
    EXPECT_GE(report.gpsSigmaV, options.minGpsSigmaM);
    EXPECT_LE(report.gpsSigmaV, 2);
  }
}

// Larger photos and more points than the other cases: the aspect shows over the whole frame.
class AspectOnSample : public test::SampleSurveyTest<AspectOnSample> {
 protected:
  static void SetUpTestSuite() {
    generate({"--size", "1000x750", "--lines", "3", "--per-line", "7", "--points", "4000", "--seed", "5", "--no-truth"});
  }
};

TEST_F(AspectOnSample, AspectLeftFreeComesBackWithTheFocalLengthHeld) {
  Model m = readColmapModel(path("model"), Tracks::Keep);
  const test::SurveyTruth t = test::readSurveyTruth(path(""), m);
  const double truth = t.camera.fy / t.camera.fx;
  ASSERT_GT(truth, 1.0002) << "the sample's pixels are not square";
  // Far off at the start. Nadir photos of flat ground see a stretch of the block along the
  // track as they see the aspect: positions this good tell the two apart.
  for (auto& [id, c] : m.cameras) c.fy = c.fx * 1.003;
  for (bool refine : {false, true}) {
    SCOPED_TRACE(refine);
    Model a = m;
    AdjustmentOptions options;
    options.refineAspect = refine;
    options.threads = 2;
    const AdjustmentReport report = adjustToGps(a, test::noisyPriors(a, t, 0.001, 0.001, false), options);
    EXPECT_TRUE(report.converged);
    const Camera& cam = a.cameras.begin()->second;
    EXPECT_EQ(cam.fx, t.camera.fx);
    if (refine) {
      EXPECT_NEAR(cam.fy / cam.fx, truth, 2.5e-4);
      EXPECT_LT(report.meanReprojectionPx, 0.45);
    } else {
      EXPECT_DOUBLE_EQ(cam.fy, cam.fx * 1.003);
    }
  }
}

TEST_F(AdjustmentOnSample, FailuresAreOneLineErrors) {
  Model m = readColmapModel(path("model"), Tracks::Keep);
  const test::SurveyTruth t = test::readSurveyTruth(path(""), m);
  auto message = [](auto&& f) {
    try {
      f();
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  AdjustmentOptions options;
  EXPECT_EQ(message([&] { Model c = m; adjustToGps(c, {}, options); }),
            "bundle adjustment: no photo of the model has a GPS position");
  Model noTracks = readColmapModel(path("model"));
  EXPECT_EQ(message([&] { adjustToGps(noTracks, test::noisyPriors(m, t, 1, 2, false), options); }),
            "bundle adjustment: the model has no observations");
  auto priors = test::noisyPriors(m, t, 1, 2, false);
  priors[3].position.z = NAN;
  EXPECT_EQ(message([&] { Model c = m; adjustToGps(c, priors, options); }),
            "bad GPS prior for image " + std::to_string(priors[3].imageId));
  AdjustmentOptions noLoss;
  noLoss.lossScalePx = 0;
  auto withoutLoss = [&] {
    Model c = m;
    adjustToGps(c, test::noisyPriors(m, t, 1, 2, false), noLoss);
  };
  EXPECT_THROW(withoutLoss(), std::invalid_argument);
  AdjustmentOptions noFloor;
  noFloor.estimateGpsSigma = true;
  noFloor.minGpsSigmaM = 0;
  EXPECT_THROW(([&] { Model c = m; adjustToGps(c, test::noisyPriors(m, t, 1, 2, false), noFloor); })(),
               std::invalid_argument);
  // One iteration from a bent start cannot converge.
  test::bendLikeAMapper(m, 1.05);
  options.focal = FocalMode::Free;
  options.rounds = 1;
  options.maxIterations = 1;
  const std::string e = message([&] { adjustToGps(m, test::noisyPriors(m, t, 1, 2, false), options); });
  EXPECT_EQ(e.rfind("bundle adjustment did not converge: ", 0), 0u) << e;
  EXPECT_EQ(e.find('\n'), std::string::npos) << e;
}

}  // namespace
}  // namespace skylay
