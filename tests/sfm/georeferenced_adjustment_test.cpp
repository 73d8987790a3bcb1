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
#include "support/sample_survey.h"

namespace skylay {
namespace {

double dist(const Vec3& a, const Vec3& b) { return std::hypot(a.x - b.x, a.y - b.y, a.z - b.z); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? NAN : v[v.size() / 2];
}

Mat3 rotationZ(double a) {
  return Mat3{{{std::cos(a), -std::sin(a), 0}, {std::sin(a), std::cos(a), 0}, {0, 0, 1}}};
}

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
  EXPECT_LT(dist(s.t, truth.t), 0.1);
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
  EXPECT_LT(dist(m.images[0].C, cameraCentre(m.images[0].R, m.images[0].t)), 1e-9);
}

// A small sample survey with true poses, tracks and the true lens, bent and moved as an
// unanchored reconstruction comes out, then adjusted to its GPS positions.
class AdjustmentOnSample : public test::SampleSurveyTest<AdjustmentOnSample> {
 protected:
  static void SetUpTestSuite() {
    generate({"--size", "640x480", "--lines", "3", "--per-line", "7", "--points", "1500",
              "--rotation-noise", "0.3", "--pose-noise", "0.3", "--seed", "5"});
  }

  struct Truth {
    std::map<std::string, Vec3> centres;
    Camera camera;
    std::map<std::tuple<int32_t, double, double>, Vec3> pointByObservation;
  };

  static Truth truth(const Model& exported) {
    Truth t;
    std::ifstream photos(path("truth/photos.txt"));
    std::string line;
    while (std::getline(photos, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream f(line);
      std::string name, kind;
      Vec3 c;
      f >> name >> kind >> c.x >> c.y >> c.z;
      t.centres[name] = c;
    }
    std::ifstream cam(path("truth/camera.txt"));
    std::string word;
    Camera& k = t.camera;
    while (cam >> word) {
      if (word == "size") cam >> k.width >> k.height;
      if (word == "opencv") cam >> k.fx >> k.fy >> k.cx >> k.cy >> k.k1 >> k.k2 >> k.p1 >> k.p2;
    }
    for (const Point3& p : exported.points)
      for (const Observation& o : p.track) t.pointByObservation[{o.imageId, o.pixel.u, o.pixel.v}] = {p.x, p.y, p.z};
    return t;
  }

  // Bowl, unknown frame, wrong focal length and no distortion, as an unanchored mapper leaves it.
  static void bend(Model& m, double focalFactor) {
    double cx = 0, cy = 0;
    for (const Image& img : m.images) {
      cx += img.C.x / m.images.size();
      cy += img.C.y / m.images.size();
    }
    const double curvature = 4.0 / (80 * 80);  // 4 m at 80 m from the middle
    auto sag = [&](double x, double y) { return curvature * ((x - cx) * (x - cx) + (y - cy) * (y - cy)); };
    for (Point3& p : m.points) p.z += sag(p.x, p.y);
    for (Image& img : m.images) {
      img.C.z += sag(img.C.x, img.C.y);
      const auto& R = img.R;
      img.t = {-(R[0][0] * img.C.x + R[0][1] * img.C.y + R[0][2] * img.C.z),
               -(R[1][0] * img.C.x + R[1][1] * img.C.y + R[1][2] * img.C.z),
               -(R[2][0] * img.C.x + R[2][1] * img.C.y + R[2][2] * img.C.z)};
    }
    Camera& c = m.cameras.begin()->second;
    c.fx *= focalFactor;
    c.fy *= focalFactor;
    c.k1 = c.k2 = c.p1 = c.p2 = 0;
    Similarity away;
    away.scale = 0.15;
    away.R = rotationZ(2.2);
    away.t = {3, -8, 1};
    transformModel(m, away);
  }

  struct Figures {
    double centreRms = 0, focal = 0, k1 = 0, pointMedian = 0, heightMedian = 0, meanPx = 0;
  };

  static Figures measure(const Model& m, const Truth& t) {
    Figures f;
    double sum = 0;
    for (const Image& img : m.images) sum += std::pow(dist(img.C, t.centres.at(img.name)), 2);
    f.centreRms = std::sqrt(sum / m.images.size());
    const Camera& c = m.cameras.begin()->second;
    f.focal = c.fx;
    f.k1 = c.k1;
    std::vector<double> d, dz;
    for (const Point3& p : m.points) {
      if (p.track.empty()) continue;
      const Observation& o = p.track.front();
      auto it = t.pointByObservation.find({o.imageId, o.pixel.u, o.pixel.v});
      if (it == t.pointByObservation.end()) continue;
      d.push_back(dist({p.x, p.y, p.z}, it->second));
      dz.push_back(std::abs(p.z - it->second.z));
    }
    f.pointMedian = median(d);
    f.heightMedian = median(dz);
    return f;
  }

  static std::vector<PositionPrior> priors(const Model& m, const Truth& t, double sigmaH, double sigmaV,
                                           bool relative) {
    std::mt19937 rng(11);
    std::normal_distribution<double> nh(0, sigmaH), nv(0, sigmaV), nr(0, 0.1);
    std::vector<PositionPrior> out;
    for (const Image& img : m.images) {
      const Vec3 c = t.centres.at(img.name);
      PositionPrior p;
      p.imageId = img.id;
      p.position = {c.x + nh(rng), c.y + nh(rng), c.z + nv(rng)};
      p.sigmaH = sigmaH;
      p.sigmaV = sigmaV;
      if (relative) p.relativeAltitude = c.z - 300 + nr(rng);  // any take-off height will do
      out.push_back(p);
    }
    return out;
  }
};

struct Scenario {
  const char* name;
  double sigmaH, sigmaV;
  FocalMode focal;
  bool relative;
  double maxCentreRms, maxFocalError, maxHeightMedian;
};

TEST_F(AdjustmentOnSample, RecoversPosesLensAndSurfaceFromABentStart) {
  const Model exported = readColmapModel(path("model"), Tracks::Keep);
  const Truth t = truth(exported);
  ASSERT_FALSE(t.centres.empty());
  // The generator's model is its truth once the reader has taken COLMAP's half pixel off.
  EXPECT_NEAR(exported.cameras.begin()->second.cx, t.camera.cx, 1e-9);

  const Scenario scenarios[] = {
      // RTK positions fix the focal length by themselves.
      {"rtk, focal free", 0.05, 0.05, FocalMode::Free, false, 0.09, 0.012, 0.8},
      {"rtk, focal fixed", 0.05, 0.05, FocalMode::Fixed, false, 0.09, 1e-9, 0.15},
      // Consumer GPS cannot: held at the calibrated value the focal length keeps the surface
      // within the GPS's own uncertainty, and relative altitudes narrow that further.
      {"consumer, focal fixed", 1, 2, FocalMode::Fixed, false, 1.5, 1e-9, 2.0},
      {"consumer, focal fixed, relative altitude", 1, 2, FocalMode::Fixed, true, 0.8, 1e-9, 0.6},
      // Left free it drifts with the flying height.
      {"consumer, focal free", 1, 2, FocalMode::Free, false, 1.5, 0.06, 6},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    Model m = exported;
    // Fixed focal lengths are the calibrated one; free ones start 6 % off.
    bend(m, s.focal == FocalMode::Fixed ? 1.0 : 1.06);
    AdjustmentOptions options;
    options.focal = s.focal;
    options.threads = 2;
    const AdjustmentReport report = adjustToGps(m, priors(m, t, s.sigmaH, s.sigmaV, s.relative), options);
    const Figures f = measure(m, t);
    std::cout << s.name << ": centres " << f.centreRms << " m rms, focal " << f.focal << " (true "
              << t.camera.fx << "), k1 " << f.k1 << " (true " << t.camera.k1 << "), points "
              << f.pointMedian << " m, heights " << f.heightMedian << " m, " << report.meanReprojectionPx
              << " px, gps residual " << report.gpsResidualMedianM << " / " << report.gpsResidualMaxM
              << " m, " << report.points << " points, " << report.iterations << " iterations\n";
    EXPECT_TRUE(report.converged);
    EXPECT_EQ(report.registered, static_cast<int32_t>(m.images.size()));
    EXPECT_LT(report.meanReprojectionPx, 0.6);
    EXPECT_LT(f.centreRms, s.maxCentreRms);
    EXPECT_LT(std::abs(f.focal / t.camera.fx - 1), s.maxFocalError);
    EXPECT_LT(f.heightMedian, s.maxHeightMedian);
    if (s.focal != FocalMode::Free || s.sigmaH < 0.1) {
      EXPECT_NEAR(f.k1, t.camera.k1, 0.01);
    }
  }
}

}  // namespace
}  // namespace skylay
