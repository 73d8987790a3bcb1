/*
 * Turns a Model into the three text files of a COLMAP export, building all the text in memory
 * before the first file is written. Points are handled before images because they share one table:
 * walking the tracks gives each kept observation the next free 2D index of its image, and the
 * image lines then print the pixels in that same order. A model whose tracks were only counted is
 * refused before any output starts.
 */
#include "model/colmap_writer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/format.h"
#include "core/output_files.h"
#include "core/text_file.h"

namespace skylay {

namespace {


// Enough digits that a written model reads back to the same doubles.
std::string g(double v) { return formatG(v, 17); }

// Parameters are positional, so a model's earlier terms are written even when they are 0: a camera
// with only k3 = 0.01 becomes FULL_OPENCV with four zeros for k1, k2, p1 and p2 ahead of it.
std::string cameraLine(int32_t id, const Camera& c) {
  const bool rational = c.k3 != 0 || c.k4 != 0 || c.k5 != 0 || c.k6 != 0;
  const bool distorted = rational || c.k1 != 0 || c.k2 != 0 || c.p1 != 0 || c.p2 != 0;
  std::string line = std::to_string(id) + (rational ? " FULL_OPENCV " : distorted ? " OPENCV " : " PINHOLE ") +
                     std::to_string(c.width) + " " + std::to_string(c.height) + " " + g(c.fx) + " " +
                     g(c.fy) + " " + g(c.cx + kColmapPixelCentre) + " " + g(c.cy + kColmapPixelCentre);
  if (distorted) line += " " + g(c.k1) + " " + g(c.k2) + " " + g(c.p1) + " " + g(c.p2);
  if (rational) line += " " + g(c.k3) + " " + g(c.k4) + " " + g(c.k5) + " " + g(c.k6);
  return line + "\n";
}

// The unit quaternion (scalar first, qw >= 0) of a rotation matrix.
std::array<double, 4> rotationToQuaternion(const Mat3& R) {
  const double tr = R[0][0] + R[1][1] + R[2][2];
  std::array<double, 4> q;
  // The largest component first keeps the division well conditioned.
  if (tr > 0) {
    // s is 4 qw and exceeds 2 because tr > 0. The identity has tr = 3, so s = 4 and q = (1, 0, 0,
    // 0).
    const double s = std::sqrt(tr + 1) * 2;
    q = {s / 4, (R[2][1] - R[1][2]) / s, (R[0][2] - R[2][0]) / s, (R[1][0] - R[0][1]) / s};
  } else if (R[0][0] > R[1][1] && R[0][0] > R[2][2]) {
    // At a half turn qw is 0 and the formula above would divide by it. diag(1, -1, -1) has tr = -1
    // and comes here: s = 4 and q = (0, 1, 0, 0).
    const double s = std::sqrt(1 + R[0][0] - R[1][1] - R[2][2]) * 2;
    q = {(R[2][1] - R[1][2]) / s, s / 4, (R[0][1] + R[1][0]) / s, (R[0][2] + R[2][0]) / s};
  } else if (R[1][1] > R[2][2]) {
    const double s = std::sqrt(1 + R[1][1] - R[0][0] - R[2][2]) * 2;
    q = {(R[0][2] - R[2][0]) / s, (R[0][1] + R[1][0]) / s, s / 4, (R[1][2] + R[2][1]) / s};
  } else {
    const double s = std::sqrt(1 + R[2][2] - R[0][0] - R[1][1]) * 2;
    q = {(R[1][0] - R[0][1]) / s, (R[0][2] + R[2][0]) / s, (R[1][2] + R[2][1]) / s, s / 4};
  }
  // q and -q are the same rotation, and the last three branches can give a negative qw.
  if (q[0] < 0)
    for (double& v : q) v = -v;
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  for (double& v : q) v /= n;
  return q;
}

}  // namespace

void writeColmapText(const Model& model, const std::string& dir) {
  // Points written without their observations would read back as seen by no photo.
  for (const Point3& p : model.points)
    if (p.track.empty() && p.trackLength > 0)
      throw std::invalid_argument("writeColmapText: the model was read without its tracks");
  std::string cameras = "# Camera list with one line of data per camera:\n"
                        "#   CAMERA_ID, MODEL, WIDTH, HEIGHT, PARAMS[]\n"
                        "# Number of cameras: " + std::to_string(model.cameras.size()) + "\n";
  std::vector<int32_t> ids;
  for (const auto& [id, cam] : model.cameras) ids.push_back(id);
  // The map's iteration order is unspecified; sorting fixes the order of the camera lines.
  std::sort(ids.begin(), ids.end());
  for (int32_t id : ids) cameras += cameraLine(id, model.cameras.at(id));

  // Each observation becomes the next 2D point of its image; the track names it by index.
  struct Point2D {
    Pixel pixel;
    int64_t pointId;
  };
  std::unordered_map<int32_t, std::vector<Point2D>> points2d;
  // Creates an entry even for an image that no point sees: the lookup below takes a missing entry
  // to mean that the image is not in the model.
  for (const Image& img : model.images) points2d[img.id];
  std::string points = "# 3D point list with one line of data per point:\n"
                       "#   POINT3D_ID, X, Y, Z, R, G, B, ERROR, TRACK[] as (IMAGE_ID, POINT2D_IDX)\n"
                       "# Number of points: " + std::to_string(model.points.size()) + "\n";
  for (size_t i = 0; i < model.points.size(); ++i) {
    const Point3& p = model.points[i];
    // Point3 holds no id, so a point is numbered by its position, from 1, and the image lines use
    // the same number.
    const auto pointId = static_cast<int64_t>(i + 1);
    points += std::to_string(pointId) + " " + g(p.x) + " " + g(p.y) + " " + g(p.z) + " 128 128 128 " + g(p.error);
    for (const Observation& o : p.track) {
      auto it = points2d.find(o.imageId);
      if (it == points2d.end()) continue;  // an image no longer in the model
      // The list's size before the push is the index the new 2D point gets: image 7's first
      // observation writes "7 0", its second "7 1".
      points += " " + std::to_string(o.imageId) + " " + std::to_string(it->second.size());
      it->second.push_back({o.pixel, pointId});
    }
    points += "\n";
  }

  std::string images = "# Image list with two lines of data per image:\n"
                       "#   IMAGE_ID, QW, QX, QY, QZ, TX, TY, TZ, CAMERA_ID, NAME\n"
                       "#   POINTS2D[] as (X, Y, POINT3D_ID)\n"
                       "# Number of images: " + std::to_string(model.images.size()) + "\n";
  for (const Image& img : model.images) {
    const auto q = rotationToQuaternion(img.R);
    images += std::to_string(img.id) + " " + g(q[0]) + " " + g(q[1]) + " " + g(q[2]) + " " + g(q[3]) + " " +
              g(img.t.x) + " " + g(img.t.y) + " " + g(img.t.z) + " " + std::to_string(img.cameraId) + " " +
              img.name + "\n";
    const auto& list = points2d[img.id];
    for (size_t k = 0; k < list.size(); ++k) {
      if (k) images += ' ';
      images += g(list[k].pixel.u + kColmapPixelCentre) + " " + g(list[k].pixel.v + kColmapPixelCentre) + " " +
                std::to_string(list[k].pointId);
    }
    // Needed for an image without points too: each image takes two lines, and without this one the
    // next image's header would stand where this image's points belong.
    images += "\n";
  }
  // All three files or none: a reader never meets a half-written model.
  PendingOutputs outputs;
  writeTextFile(outputs.add(dir + "/cameras.txt"), cameras);
  writeTextFile(outputs.add(dir + "/images.txt"), images);
  writeTextFile(outputs.add(dir + "/points3D.txt"), points);
  outputs.commit();
}

}  // namespace skylay
