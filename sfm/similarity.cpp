/*
 * Finds the scale, rotation and shift that take a model's positions onto known ones, and applies
 * them to a whole model. Estimation has two stages: fits to triples of pairs compete by how many
 * pairs they bring within the threshold, then least-squares fits to the largest such set replace
 * the triple's own, noisier fit. Both stages share one fit and one inlier test, so a degenerate
 * set and an inlier mean the same in each. Nothing is kept between calls.
 */
#include "sfm/similarity.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>

namespace skylay {

namespace {

Eigen::Vector3d toEigen(const Vec3& v) { return {v.x, v.y, v.z}; }

// Least-squares similarity (Umeyama) taking the chosen from-points onto the to-points.
// False when the from-points are (nearly) in one line, where the rotation about it is unknown.
bool fitSimilarity(const std::vector<Vec3>& from, const std::vector<Vec3>& to,
                   const std::vector<size_t>& use, Similarity& out) {
  const auto n = static_cast<double>(use.size());
  Eigen::Vector3d mf = Eigen::Vector3d::Zero(), mt = Eigen::Vector3d::Zero();
  for (size_t i : use) {
    mf += toEigen(from[i]);
    mt += toEigen(to[i]);
  }
  mf /= n;
  mt /= n;
  Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
  double varFrom = 0;
  for (size_t i : use) {
    const Eigen::Vector3d a = toEigen(from[i]) - mf, b = toEigen(to[i]) - mt;
    // To-side times from-side transposed: U of the decomposition then belongs to the to-points and
    // V to the from-points, which makes U S V^T turn from into to.
    cov += b * a.transpose();
    varFrom += a.squaredNorm();
  }
  cov /= n;
  varFrom /= n;
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(cov, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Vector3d sv = svd.singularValues();
  // Points in one plane leave the third singular value at zero and still fix the rotation; points
  // in one line lose the second as well. The negated comparisons also refuse NaN.
  if (!(varFrom > 0) || !(sv(1) > 1e-9 * sv(0))) return false;
  Eigen::Matrix3d S = Eigen::Matrix3d::Identity();
  // U and V may together make a mirror image; flipping the direction of the smallest singular
  // value gives the best proper rotation instead.
  if (svd.matrixU().determinant() * svd.matrixV().determinant() < 0) S(2, 2) = -1;
  const Eigen::Matrix3d R = svd.matrixU() * S * svd.matrixV().transpose();
  const double scale = (sv.asDiagonal() * S).trace() / varFrom;
  const Eigen::Vector3d t = mt - scale * R * mf;
  if (!std::isfinite(scale) || !(scale > 0) || !t.allFinite()) return false;
  out.scale = scale;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out.R[r][c] = R(r, c);
  out.t = {t(0), t(1), t(2)};
  return true;
}

double distance(const Vec3& a, const Vec3& b) { return std::hypot(a.x - b.x, a.y - b.y, a.z - b.z); }

// Indices come out ascending, so two inlier sets can be compared with ==. The threshold itself
// still counts as inside.
std::vector<size_t> inliersOf(const Similarity& s, const std::vector<Vec3>& from, const std::vector<Vec3>& to,
                              double threshold) {
  std::vector<size_t> in;
  for (size_t i = 0; i < from.size(); ++i)
    if (distance(applySimilarity(s, from[i]), to[i]) <= threshold) in.push_back(i);
  return in;
}

}  // namespace

Vec3 applySimilarity(const Similarity& s, const Vec3& x) {
  const auto& R = s.R;
  return {s.scale * (R[0][0] * x.x + R[0][1] * x.y + R[0][2] * x.z) + s.t.x,
          s.scale * (R[1][0] * x.x + R[1][1] * x.y + R[1][2] * x.z) + s.t.y,
          s.scale * (R[2][0] * x.x + R[2][1] * x.y + R[2][2] * x.z) + s.t.z};
}

void transformModel(Model& model, const Similarity& s) {
  for (Point3& p : model.points) {
    const Vec3 X = applySimilarity(s, {p.x, p.y, p.z});
    p.x = X.x;
    p.y = X.y;
    p.z = X.z;
  }
  for (Image& img : model.images) {
    // Xc = R X + t with X = (X' - t_s) / s R_s^T: the new rotation is R R_s^T, and the
    // translation follows from the moved centre.
    Mat3 Rn{};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) Rn[i][j] += img.R[i][k] * s.R[j][k];
    // Order matters from here: the centre is moved first, and t = -R C is then built from the new
    // rotation and the new centre.
    img.R = Rn;
    img.C = applySimilarity(s, img.C);
    img.t = {-(Rn[0][0] * img.C.x + Rn[0][1] * img.C.y + Rn[0][2] * img.C.z),
             -(Rn[1][0] * img.C.x + Rn[1][1] * img.C.y + Rn[1][2] * img.C.z),
             -(Rn[2][0] * img.C.x + Rn[2][1] * img.C.y + Rn[2][2] * img.C.z)};
  }
}

Similarity estimateSimilarity(const std::vector<Vec3>& from, const std::vector<Vec3>& to,
                              double inlierThreshold) {
  if (from.size() != to.size()) throw std::invalid_argument("estimateSimilarity: sizes differ");
  const size_t n = from.size();
  if (n < 3) throw std::runtime_error("too few positions to place the model (" + std::to_string(n) + ", need 3)");
  // One NaN or infinity among the six values makes their sum non-finite, so a single test covers
  // the pair.
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(from[i].x + from[i].y + from[i].z + to[i].x + to[i].y + to[i].z))
      throw std::runtime_error("a position to place the model on is not finite");

  // Minimal samples: all triples of a small set, else a fixed number drawn with a fixed seed
  // so that the same input always gives the same answer.
  std::vector<std::array<size_t, 3>> samples;
  // 24 pairs give 24 * 23 * 22 / 6 = 2024 triples, about as many as the 2000 drawn for larger
  // sets.
  if (n <= 24) {
    for (size_t a = 0; a < n; ++a)
      for (size_t b = a + 1; b < n; ++b)
        for (size_t c = b + 1; c < n; ++c) samples.push_back({a, b, c});
  } else {
    std::mt19937_64 rng(20261231);
    std::uniform_int_distribution<size_t> pick(0, n - 1);
    while (samples.size() < 2000) {
      const size_t a = pick(rng), b = pick(rng), c = pick(rng);
      if (a != b && b != c && a != c) samples.push_back({a, b, c});
    }
  }
  std::vector<size_t> best;
  for (const auto& sample : samples) {
    Similarity s;
    if (!fitSimilarity(from, to, {sample[0], sample[1], sample[2]}, s)) continue;
    std::vector<size_t> in = inliersOf(s, from, to, inlierThreshold);
    // Strictly greater: among equally large sets the first one found stays, which keeps the result
    // tied to the sample order.
    if (in.size() > best.size()) best = std::move(in);
  }
  if (best.size() < 3)
    throw std::runtime_error("cannot place the model on the positions: they lie in one line or agree nowhere");
  // Refit on the consensus until it settles.
  Similarity s;
  for (int round = 0; round < 5; ++round) {
    if (!fitSimilarity(from, to, best, s))
      throw std::runtime_error("cannot place the model on the positions: they lie in one line");
    std::vector<size_t> in = inliersOf(s, from, to, inlierThreshold);
    // Leaving here keeps the s just fitted to best, also when its own inliers have dropped below
    // the three a fit needs.
    if (in.size() < 3 || in == best) break;
    best = std::move(in);
  }
  return s;
}

}  // namespace skylay
