#pragma once
// A sample survey's exported model bent and moved as an unanchored reconstruction comes out,
// and how far an adjusted model lies from the survey's truth. For tests and benchmarks.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "sfm/georeferenced_adjustment.h"

namespace skylay::test {

inline double distance3(const Vec3& a, const Vec3& b) { return std::hypot(a.x - b.x, a.y - b.y, a.z - b.z); }

inline Mat3 rotationZ(double a) {
  return Mat3{{{std::cos(a), -std::sin(a), 0}, {std::sin(a), std::cos(a), 0}, {0, 0, 1}}};
}

struct SurveyTruth {
  std::map<std::string, Vec3> centres;  // true camera centres by photo name
  Camera camera;                        // the true lens (truth/camera.txt)
  // The exported points are the true surface points (to 1 cm); found again by an observation.
  std::map<std::tuple<int32_t, double, double>, Vec3> pointByObservation;
};

inline SurveyTruth readSurveyTruth(const std::string& survey, const Model& exported) {
  SurveyTruth t;
  std::ifstream photos(survey + "/truth/photos.txt");
  std::string line;
  while (std::getline(photos, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string name, kind;
    Vec3 c;
    f >> name >> kind >> c.x >> c.y >> c.z;
    t.centres[name] = c;
  }
  std::ifstream cam(survey + "/truth/camera.txt");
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

inline void keepCentre(Image& img) {
  const auto& R = img.R;
  img.t = {-(R[0][0] * img.C.x + R[0][1] * img.C.y + R[0][2] * img.C.z),
           -(R[1][0] * img.C.x + R[1][1] * img.C.y + R[1][2] * img.C.z),
           -(R[2][0] * img.C.x + R[2][1] * img.C.y + R[2][2] * img.C.z)};
}

// A bowl of bowlM metres at 80 m from the middle (z += c r^2 on points and cameras), the focal
// length times focalFactor, no distortion, and then a frame of the mapper's own.
inline void bendLikeAMapper(Model& m, double focalFactor, double bowlM = 4) {
  double cx = 0, cy = 0;
  for (const Image& img : m.images) {
    cx += img.C.x / m.images.size();
    cy += img.C.y / m.images.size();
  }
  const double curvature = bowlM / (80 * 80);
  auto sag = [&](double x, double y) { return curvature * ((x - cx) * (x - cx) + (y - cy) * (y - cy)); };
  for (Point3& p : m.points) p.z += sag(p.x, p.y);
  for (Image& img : m.images) {
    img.C.z += sag(img.C.x, img.C.y);
    keepCentre(img);
  }
  for (auto& [id, c] : m.cameras) {
    c.fx *= focalFactor;
    c.fy *= focalFactor;
    c.k1 = c.k2 = c.p1 = c.p2 = 0;
  }
  Similarity away;
  away.scale = 0.15;
  away.R = rotationZ(2.2);
  away.t = {3, -8, 1};
  transformModel(m, away);
}

struct Recovery {
  double centreRms = 0;     // metres
  double focal = 0;         // pixels
  double k1 = 0, k2 = 0;
  double pointMedian = 0;   // metres, 3D
  double heightMedian = 0;  // metres, |dz|
  // Left once the best similarity onto the truth is taken out: the bend itself, apart from
  // where the GPS noise puts the whole block.
  double shapeMedian = 0;
};

inline Recovery measureRecovery(const Model& m, const SurveyTruth& t) {
  Recovery f;
  double sum = 0;
  for (const Image& img : m.images) sum += std::pow(distance3(img.C, t.centres.at(img.name)), 2);
  f.centreRms = std::sqrt(sum / m.images.size());
  const Camera& c = m.cameras.begin()->second;
  f.focal = c.fx;
  f.k1 = c.k1;
  f.k2 = c.k2;
  std::vector<double> d, dz;
  std::vector<Vec3> from, to;
  for (const Point3& p : m.points) {
    if (p.track.empty()) continue;
    const Observation& o = p.track.front();
    auto it = t.pointByObservation.find({o.imageId, o.pixel.u, o.pixel.v});
    if (it == t.pointByObservation.end()) continue;
    d.push_back(distance3({p.x, p.y, p.z}, it->second));
    dz.push_back(std::abs(p.z - it->second.z));
    from.push_back({p.x, p.y, p.z});
    to.push_back(it->second);
  }
  if (from.size() >= 3) {
    const Similarity s = estimateSimilarity(from, to, 1e9);
    std::vector<double> shape;
    for (size_t i = 0; i < from.size(); ++i) shape.push_back(distance3(applySimilarity(s, from[i]), to[i]));
    std::nth_element(shape.begin(), shape.begin() + shape.size() / 2, shape.end());
    f.shapeMedian = shape[shape.size() / 2];
  }
  auto median = [](std::vector<double>& v) {
    if (v.empty()) return std::nan("");
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  f.pointMedian = median(d);
  f.heightMedian = median(dz);
  return f;
}

// GPS positions: the true centres with normal noise of the given sigmas (fixed seed), and
// optionally a barometric height above a take-off 300 m down with 0.1 m noise.
inline std::vector<PositionPrior> noisyPriors(const Model& m, const SurveyTruth& t, double sigmaH, double sigmaV,
                                              bool relativeAltitude, unsigned seed = 11) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> nh(0, sigmaH), nv(0, sigmaV), nr(0, 0.1);
  std::vector<PositionPrior> out;
  for (const Image& img : m.images) {
    const Vec3 c = t.centres.at(img.name);
    PositionPrior p;
    p.imageId = img.id;
    p.position = {c.x + nh(rng), c.y + nh(rng), c.z + nv(rng)};
    p.sigmaH = sigmaH;
    p.sigmaV = sigmaV;
    if (relativeAltitude) p.relativeAltitude = c.z - 300 + nr(rng);
    out.push_back(p);
  }
  return out;
}

}  // namespace skylay::test
