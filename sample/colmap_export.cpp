/*
 * Makes a synthetic structure-from-motion result from a scene and writes it as COLMAP text.
 * reconstruct first fixes the exported poses, then samples surface points through the true poses
 * and links each accepted point to its observations. splitModel can cut the result into smaller
 * models with indexes of their own, and writeColmapText writes any such model. Points and images
 * refer to each other by index in both directions, so tracks, observations and point ids have to
 * change together.
 */
#include "sample/colmap_export.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <stdexcept>

#include "core/format.h"
#include "core/parallel.h"
#include "sample/photo_renderer.h"
#include "sample/text_file.h"

namespace skylay::sample {

namespace {

Pose readBackPose(const std::array<double, 4>& q, Vec3 t) {
  Pose p;
  p.R = rotationFromQuaternion(q);
  p.t = t;
  const auto& R = p.R.m;
  for (int j = 0; j < 3; ++j) {
    // C = -R^T t: component j is column j of R times t, negated.
    double c = -(R[0][j] * t.x + R[1][j] * t.y + R[2][j] * t.z);
    (j == 0 ? p.C.x : j == 1 ? p.C.y : p.C.z) = c;
  }
  return p;
}

double meanReprojection(const CameraModel& camera, const std::vector<ColmapImage>& images, const ColmapPoint& p) {
  double sum = 0;
  for (auto [img, obs] : p.track) {
    auto uv = projectPoint(camera, images[img].pose, p.X);
    const auto& o = images[img].observations[obs];
    // A point without a projection counts as 10000 pixels off, so it raises the mean sharply
    // instead of being left out.
    sum += uv ? std::hypot(uv->first - o[0], uv->second - o[1]) : 1e4;
  }
  return p.track.empty() ? 0 : sum / p.track.size();
}

bool visibleFrom(const Scene& scene, Vec3 C, Vec3 X) {
  Vec3 d = X - C;
  double dist = norm(d);
  SurfaceHit hit;
  if (!scene.intersect(C, (1 / dist) * d, hit)) return false;
  // The first surface on the ray must not lie clearly in front of X. The slack absorbs
  // intersection error and grows with distance: at 100 it is 0.03 + 0.02 = 0.05.
  return hit.t >= dist - (0.03 + 2e-4 * dist);
}

}  // namespace

ColmapModel reconstruct(const Scene& scene, const CameraModel& camera, const std::vector<Shot>& shots,
                        const std::vector<int32_t>& modelShots, const SfmOptions& options, Random& rng) {
  ColmapModel model;
  const double degree = std::numbers::pi / 180;
  for (int32_t s : modelShots) {
    ColmapImage img;
    img.shot = s;
    img.name = shots[s].name;
    const Pose& truth = shots[s].pose;
    // The braces matter here and in the draws below: a braced list is evaluated from left to
    // right, while function arguments have no fixed order, and the same seed must give the same
    // model.
    Vec3 C = truth.C + Vec3{rng.normal(options.positionNoise), rng.normal(options.positionNoise),
                            rng.normal(options.positionNoise)};
    // Noise draws happen whether or not noise is asked for, so the points stay the same.
    Mat3 R = smallRotation({rng.normal(options.rotationNoise * degree), rng.normal(options.rotationNoise * degree),
                            rng.normal(options.rotationNoise * degree)}) * truth.R;
    img.q = quaternionFromRotation(R);
    // The translation is computed from the rotation that the quaternion gives back, not from R, so
    // a reader of the files recovers the centre C without the rounding of the conversion.
    Mat3 Rq = rotationFromQuaternion(img.q);
    Vec3 rc = Rq * C;
    img.t = {-rc.x, -rc.y, -rc.z};
    img.pose = readBackPose(img.q, img.t);
    model.images.push_back(std::move(img));
  }
  if (model.images.empty()) return model;

  const int32_t n = static_cast<int32_t>(model.images.size());
  // Bounds the work when few rays give a usable point; 15000 points allow 451000 attempts.
  const int64_t maxAttempts = 30LL * options.points + 1000;
  // Drawn once, after the pose noise; every attempt derives its own seed from it.
  const uint64_t pointSeed = rng.next();

  // One candidate point per attempt, each from its own random stream, so attempts can be
  // worked on in parallel and kept in attempt order whatever the number of threads.
  struct Candidate {
    bool ok = false;
    ColmapPoint point;
    std::vector<std::pair<int32_t, std::array<double, 2>>> observations;
  };
  // Measures against the exported poses, while the observations come from the true ones, so pose
  // noise shows up in the error.
  auto reprojection = [&](const Candidate& c, Vec3 X) {
    double sum = 0;
    for (const auto& [j, o] : c.observations) {
      auto uv = projectPoint(camera, model.images[j].pose, X);
      sum += uv ? std::hypot(uv->first - o[0], uv->second - o[1]) : 1e4;
    }
    return sum / c.observations.size();
  };
  auto sample = [&](int64_t attempt, Candidate& c) {
    // Depends on the attempt number alone, not on the thread or on earlier attempts.
    Random r(hashOf(pointSeed, static_cast<uint64_t>(attempt)));
    // Candidate slots are reused from round to round, so the result of an earlier attempt has to
    // be cleared.
    c.ok = false;
    c.observations.clear();
    int32_t from = r.below(n);
    // The true pose casts the ray; the noisy exported pose would put the point where the photo
    // does not look.
    const Pose& pose = shots[model.images[from].shot].pose;
    double u = r.uniform(2, camera.width - 3), v = r.uniform(2, camera.height - 3);
    auto [x, y] = camera.undistort(u, v);
    Vec3 dir = normalized(mulT(pose.R, Vec3{x, y, 1}));
    SurfaceHit hit;
    if (!scene.intersect(pose.C, dir, hit)) return;
    Vec3 X = hit.p;
    for (int32_t j = 0; j < n; ++j) {
      const Pose& pj = shots[model.images[j].shot].pose;
      auto uv = projectPoint(camera, pj, X);
      // Pixel centres are whole numbers, so the valid range runs from 0 to width - 1 and height -
      // 1.
      if (!uv || uv->first < 0 || uv->second < 0 || uv->first > camera.width - 1 || uv->second > camera.height - 1)
        continue;
      if (!visibleFrom(scene, pj.C, X)) continue;
      c.observations.push_back({j, {uv->first, uv->second}});
    }
    // A point needs two views to be triangulated. The outlier choice below also relies on this, as
    // below(m - 1) needs m >= 2.
    if (c.observations.size() < 2) return;
    ColmapPoint& p = c.point;
    p = ColmapPoint{};
    p.outlier = r.uniform() < options.outlierFraction;
    if (p.outlier) {
      // A false match: two photos, and a triangulated point far off the surface.
      auto m = static_cast<int32_t>(c.observations.size());
      int32_t a = r.below(m);
      // Steps 1 to m - 1 places on from a, so b is never a: with m = 5, a = 3 and a draw of 2, b =
      // 6 % 5 = 1. The min and max below keep the pair in image order.
      int32_t b = (a + 1 + r.below(m - 1)) % m;
      c.observations = {c.observations[std::min(a, b)], c.observations[std::max(a, b)]};
    }
    Vec3 radiance = scene.radiance(hit, 0.05);
    // Adding 0.5 makes the cast round to the nearest value instead of cutting off.
    p.rgb = {static_cast<uint8_t>(linearToSrgb255(radiance.x) + 0.5),
             static_cast<uint8_t>(linearToSrgb255(radiance.y) + 0.5),
             static_cast<uint8_t>(linearToSrgb255(radiance.z) + 0.5)};
    for (auto& [j, o] : c.observations) {
      o[0] += r.normal(options.pixelNoise);
      o[1] += r.normal(options.pixelNoise);
    }
    p.X = X + Vec3{r.normal(0.01), r.normal(0.01), r.normal(0.01)};
    p.error = reprojection(c, p.X);
    // Moves an outlier 3 to 10 units off the surface until its mean error exceeds 4 pixels. A move
    // along the viewing rays can leave the error small, hence the retries; after 20 the last
    // position stands.
    for (int k = 0; p.outlier && p.error <= 4 && k < 20; ++k) {
      Vec3 off{r.normal(1), r.normal(1), r.normal(1)};
      p.X = X + (r.uniform(3, 10) / norm(off)) * off;
      p.error = reprojection(c, p.X);
    }
    c.ok = true;
  };

  std::vector<Candidate> candidates;
  for (int64_t first = 0, count = 0; first < maxAttempts && static_cast<int32_t>(model.points.size()) < options.points;
       first += count) {
    // Most attempts give a point: ask for a little more than what is missing, so that
    // few rounds (and thread barriers) are needed. The result does not depend on it.
    int64_t missing = options.points - static_cast<int64_t>(model.points.size());
    // With 15000 points missing, a round asks for 15000 + 3750 + 64 = 18814 attempts. The upper
    // limit of 65536 bounds the candidate buffer, and the last term keeps the total within
    // maxAttempts.
    count = std::min(std::clamp(missing + missing / 4 + 64, int64_t{256}, int64_t{1} << 16), maxAttempts - first);
    if (static_cast<int64_t>(candidates.size()) < count) candidates.resize(count);
    // Each call writes only to its own slot and reads the model, which therefore must not change
    // until the round is finished.
    parallelFor(count, {.chunk = 16}, [&](int64_t k) { sample(first + k, candidates[k]); });
    // Candidates are taken in attempt order, and those left over once the target is reached are
    // discarded; this is what makes the result independent of the round size.
    for (int64_t k = 0; k < count && static_cast<int32_t>(model.points.size()) < options.points; ++k) {
      Candidate& c = candidates[k];
      if (!c.ok) continue;
      auto id = static_cast<int64_t>(model.points.size());
      for (const auto& [j, o] : c.observations) {
        ColmapImage& img = model.images[j];
        // The size before the push is the index the observation is about to get, so the track
        // entry has to come first.
        c.point.track.push_back({j, static_cast<int32_t>(img.observations.size())});
        img.observations.push_back(o);
        img.observationPoint.push_back(id);
      }
      model.points.push_back(std::move(c.point));
    }
  }
  return model;
}

std::vector<ColmapModel> splitModel(const ColmapModel& model, const CameraModel& camera, int32_t parts) {
  const auto n = static_cast<int32_t>(model.images.size());
  // At least one part and no more parts than images, so no part is empty unless the model has no
  // images.
  parts = std::clamp(parts, 1, std::max(1, n));
  std::vector<int32_t> partOf(n), indexIn(n);
  std::vector<ColmapModel> out(parts);
  for (int32_t i = 0; i < n; ++i) {
    // Ten images in three parts give sizes 4, 3 and 3. The product is taken in 64 bits so that it
    // cannot overflow.
    partOf[i] = static_cast<int32_t>(static_cast<int64_t>(i) * parts / n);
    ColmapImage img = model.images[i];
    // The copy keeps its pose but starts without observations, since only those of points assigned
    // to this part are added back.
    img.observations.clear();
    img.observationPoint.clear();
    indexIn[i] = static_cast<int32_t>(out[partOf[i]].images.size());
    out[partOf[i]].images.push_back(std::move(img));
  }
  std::vector<int32_t> votes(parts);
  for (const ColmapPoint& p : model.points) {
    std::fill(votes.begin(), votes.end(), 0);
    for (auto [img, obs] : p.track) ++votes[partOf[img]];
    // A tie goes to the earlier part, as max_element returns the first maximum.
    auto part = static_cast<int32_t>(std::max_element(votes.begin(), votes.end()) - votes.begin());
    // A point seen once in each of several parts is dropped, because no part could triangulate it.
    if (votes[part] < 2) continue;
    ColmapModel& m = out[part];
    ColmapPoint q = p;
    q.track.clear();
    auto id = static_cast<int64_t>(m.points.size());
    for (auto [img, obs] : p.track) {
      if (partOf[img] != part) continue;
      ColmapImage& target = m.images[indexIn[img]];
      // Both indexes are renumbered: the image by its place in the part, the observation by its
      // place in the new list.
      q.track.push_back({indexIn[img], static_cast<int32_t>(target.observations.size())});
      target.observations.push_back(model.images[img].observations[obs]);
      target.observationPoint.push_back(id);
    }
    // The old error averaged over the full track, so it is recomputed for the shortened one, once
    // the observations it refers to are in place.
    q.error = meanReprojection(camera, m.images, q);
    m.points.push_back(std::move(q));
  }
  return out;
}

// The camera model puts pixel centres at whole coordinates; COLMAP puts the centre of the
// top-left pixel at (0.5, 0.5), so the model is written as COLMAP would write it.
constexpr double kColmapCentre = 0.5;

void writeColmapText(const std::string& dir, const CameraModel& camera, const ColmapModel& model) {
  std::filesystem::create_directories(dir);
  // 17 significant digits are enough for a double to read back unchanged, which the stored poses
  // rely on.
  auto g = [](double v) { return formatG(v, 17); };
  {
    std::string path = dir + "/cameras.txt";
    TextFile out(path);
    FILE* f = out.get();
    std::fprintf(f, "# Camera list with one line of data per camera:\n");
    std::fprintf(f, "#   CAMERA_ID, MODEL, WIDTH, HEIGHT, PARAMS[]\n# Number of cameras: 1\n");
    std::fprintf(f, "1 OPENCV %d %d %s %s %s %s %s %s %s %s\n", camera.width, camera.height, g(camera.fx).c_str(),
                 g(camera.fy).c_str(), g(camera.cx + kColmapCentre).c_str(), g(camera.cy + kColmapCentre).c_str(), g(camera.k1).c_str(),
                 g(camera.k2).c_str(), g(camera.p1).c_str(), g(camera.p2).c_str());
    out.close();
  }
  {
    std::string path = dir + "/images.txt";
    TextFile out(path);
    FILE* f = out.get();
    size_t observations = 0;
    for (const ColmapImage& img : model.images) observations += img.observations.size();
    std::fprintf(f, "# Image list with two lines of data per image:\n");
    std::fprintf(f, "#   IMAGE_ID, QW, QX, QY, QZ, TX, TY, TZ, CAMERA_ID, NAME\n");
    std::fprintf(f, "#   POINTS2D[] as (X, Y, POINT3D_ID)\n");
    std::fprintf(f, "# Number of images: %zu, mean observations per image: %g\n", model.images.size(),
                 model.images.empty() ? 0.0 : static_cast<double>(observations) / model.images.size());
    for (size_t i = 0; i < model.images.size(); ++i) {
      const ColmapImage& img = model.images[i];
      // Image ids start at 1 in the file and at 0 in memory; the 1 before the name is the id of
      // the single camera.
      std::fprintf(f, "%zu %s %s %s %s %s %s %s 1 %s\n", i + 1, g(img.q[0]).c_str(), g(img.q[1]).c_str(),
                   g(img.q[2]).c_str(), g(img.q[3]).c_str(), g(img.t.x).c_str(), g(img.t.y).c_str(),
                   g(img.t.z).c_str(), img.name.c_str());
      for (size_t k = 0; k < img.observations.size(); ++k)
        std::fprintf(f, "%s%.2f %.2f %lld", k ? " " : "", img.observations[k][0] + kColmapCentre,
                     img.observations[k][1] + kColmapCentre,
                     static_cast<long long>(img.observationPoint[k] + 1));
      // Written for an image without observations too, since the format expects two lines per
      // image.
      std::fprintf(f, "\n");
    }
    out.close();
  }
  {
    std::string path = dir + "/points3D.txt";
    TextFile out(path);
    FILE* f = out.get();
    std::fprintf(f, "# 3D point list with one line of data per point:\n");
    std::fprintf(f, "#   POINT3D_ID, X, Y, Z, R, G, B, ERROR, TRACK[] as (IMAGE_ID, POINT2D_IDX)\n");
    std::fprintf(f, "# Number of points: %zu\n", model.points.size());
    for (size_t i = 0; i < model.points.size(); ++i) {
      const ColmapPoint& p = model.points[i];
      std::fprintf(f, "%zu %s %s %s %d %d %d %s", i + 1, g(p.X.x).c_str(), g(p.X.y).c_str(), g(p.X.z).c_str(),
                   p.rgb[0], p.rgb[1], p.rgb[2], g(p.error).c_str());
      // The image id is shifted by one to match images.txt, but the observation index stays
      // zero-based: the entry (0, 5) is written as "1 5".
      for (auto [img, obs] : p.track) std::fprintf(f, " %d %d", img + 1, obs);
      std::fprintf(f, "\n");
    }
    out.close();
  }
}

}  // namespace skylay::sample
