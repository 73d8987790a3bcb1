/*
 * Holds the geometry between world points, camera axes and pixels. A world point is moved into
 * camera axes by a pose, divided by its depth and then distorted into a pixel; undistort goes back
 * from the pixel to the normalised plane. Rotations are built from gimbal angles or small angle
 * vectors and pass through quaternions for export. The functions keep no state, so they can be
 * called from several threads at once.
 */
#include "sample/camera_model.h"

#include <cmath>
#include <numbers>

namespace skylay::sample {

std::pair<double, double> CameraModel::distort(double x, double y) const {
  double r2 = x * x + y * y;
  double radial = 1 + k1 * r2 + k2 * r2 * r2;
  // With k1 = 0.1 and the other terms 0, the point (0.5, 0) has r2 = 0.25 and radial = 1.025, so
  // xd = 0.5125. Focal length and centre are applied last, which lets undistort strip them first.
  double xd = x * radial + 2 * p1 * x * y + p2 * (r2 + 2 * x * x);
  double yd = y * radial + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y;
  return {fx * xd + cx, fy * yd + cy};
}

std::pair<double, double> CameraModel::undistort(double u, double v) const {
  double xd = (u - cx) / fx, yd = (v - cy) / fy;
  // The distorted point is the starting guess; it is already the answer when all the distortion
  // terms are 0.
  double x = xd, y = yd;
  // Newton steps on the distortion map; the terms are mild, so a few steps reach
  // machine precision.
  for (int it = 0; it < 20; ++it) {
    double r2 = x * x + y * y;
    double radial = 1 + k1 * r2 + k2 * r2 * r2;
    double dRadial = k1 + 2 * k2 * r2;  // d radial / d r2
    // The residual: how far the distorted guess still is from the target. It must use the same
    // formula as distort, or the two stop being inverses.
    double fxv = x * radial + 2 * p1 * x * y + p2 * (r2 + 2 * x * x) - xd;
    double fyv = y * radial + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y - yd;
    // a, b, c and d are the partial derivatives of the residual by x and y; b equals c because the
    // matrix is symmetric. A change to the distortion formula has to be carried over here.
    double a = radial + 2 * x * x * dRadial + 2 * p1 * y + 6 * p2 * x;
    double b = 2 * x * y * dRadial + 2 * p1 * x + 2 * p2 * y;
    double c = 2 * x * y * dRadial + 2 * p1 * x + 2 * p2 * y;
    double d = radial + 2 * y * y * dRadial + 6 * p1 * y + 2 * p2 * x;
    double det = a * d - b * c;
    // Solves the 2 by 2 system by Cramer's rule.
    double dx = (d * fxv - b * fyv) / det;
    double dy = (a * fyv - c * fxv) / det;
    x -= dx;
    y -= dy;
    if (std::abs(dx) + std::abs(dy) < 1e-15) break;
  }
  return {x, y};
}

std::optional<std::pair<double, double>> projectPoint(const CameraModel& camera, const Pose& pose,
                                                      Vec3 X) {
  Vec3 c = pose.R * X + pose.t;
  // Points behind the camera would otherwise be mirrored into the image by the division, and a
  // depth of 0 would divide by zero.
  if (c.z <= 1e-6) return std::nullopt;
  return camera.distort(c.x / c.z, c.y / c.z);
}

Mat3 rotationFromGimbal(double yawDeg, double pitchDeg, double rollDeg) {
  const double k = std::numbers::pi / 180;
  double yaw = yawDeg * k, pitch = pitchDeg * k, roll = rollDeg * k;
  Vec3 forward{std::sin(yaw) * std::cos(pitch), std::cos(yaw) * std::cos(pitch), std::sin(pitch)};
  // Taken from the yaw alone, so it stays defined when the view is straight down and forward has
  // no heading. Yaw 0 and pitch -90 give right = east and down = south, so north is at the top of
  // the photo.
  Vec3 right0{std::cos(yaw), -std::sin(yaw), 0};
  Vec3 down0 = cross(forward, right0);
  Vec3 right = std::cos(roll) * right0 + std::sin(roll) * down0;
  Vec3 down = std::cos(roll) * down0 - std::sin(roll) * right0;
  Mat3 R;
  // The camera axes in world coordinates form the rows, which makes R map world to camera.
  const Vec3 rows[3] = {right, down, forward};
  for (int i = 0; i < 3; ++i) {
    R.m[i][0] = rows[i].x;
    R.m[i][1] = rows[i].y;
    R.m[i][2] = rows[i].z;
  }
  return R;
}

Pose poseFromRotation(const Mat3& R, Vec3 C) {
  Pose p;
  p.R = R;
  p.C = C;
  Vec3 rc = R * C;
  p.t = {-rc.x, -rc.y, -rc.z};
  return p;
}

std::array<double, 4> quaternionFromRotation(const Mat3& R) {
  const auto& m = R.m;
  double tr = m[0][0] + m[1][1] + m[2][2];
  std::array<double, 4> q;
  // Shepperd's choice of the largest component keeps the division well conditioned.
  if (tr > 0) {
    // The component taken from the diagonal is s / 4, and the others are divided by s. A half turn
    // about z, with diagonal -1, -1, 1, reaches the last branch with s = 4 and gives (0, 0, 0, 1).
    double s = 2 * std::sqrt(1 + tr);
    q = {0.25 * s, (m[2][1] - m[1][2]) / s, (m[0][2] - m[2][0]) / s, (m[1][0] - m[0][1]) / s};
  } else if (m[0][0] > m[1][1] && m[0][0] > m[2][2]) {
    double s = 2 * std::sqrt(1 + m[0][0] - m[1][1] - m[2][2]);
    q = {(m[2][1] - m[1][2]) / s, 0.25 * s, (m[0][1] + m[1][0]) / s, (m[0][2] + m[2][0]) / s};
  } else if (m[1][1] > m[2][2]) {
    double s = 2 * std::sqrt(1 + m[1][1] - m[0][0] - m[2][2]);
    q = {(m[0][2] - m[2][0]) / s, (m[0][1] + m[1][0]) / s, 0.25 * s, (m[1][2] + m[2][1]) / s};
  } else {
    double s = 2 * std::sqrt(1 + m[2][2] - m[0][0] - m[1][1]);
    q = {(m[1][0] - m[0][1]) / s, (m[0][2] + m[2][0]) / s, (m[1][2] + m[2][1]) / s, 0.25 * s};
  }
  // q and -q are the same rotation; the sign with w >= 0 is chosen.
  if (q[0] < 0)
    for (double& v : q) v = -v;
  double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  for (double& v : q) v /= n;
  return q;
}

Mat3 rotationFromQuaternion(std::array<double, 4> q) {
  double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  double w = q[0] / n, x = q[1] / n, y = q[2] / n, z = q[3] / n;
  Mat3 R;
  R.m[0][0] = 1 - 2 * (y * y + z * z);
  R.m[0][1] = 2 * (x * y - w * z);
  R.m[0][2] = 2 * (x * z + w * y);
  R.m[1][0] = 2 * (x * y + w * z);
  R.m[1][1] = 1 - 2 * (x * x + z * z);
  R.m[1][2] = 2 * (y * z - w * x);
  R.m[2][0] = 2 * (x * z - w * y);
  R.m[2][1] = 2 * (y * z + w * x);
  R.m[2][2] = 1 - 2 * (x * x + y * y);
  return R;
}

Mat3 smallRotation(Vec3 a) {
  double angle = norm(a);
  // A zero vector has no axis to normalise.
  if (angle == 0) return Mat3::identity();
  // Rodrigues' formula about the unit axis k, exact for large angles too.
  Vec3 k = (1 / angle) * a;
  double c = std::cos(angle), s = std::sin(angle), v = 1 - c;
  Mat3 R;
  R.m[0][0] = k.x * k.x * v + c;
  R.m[0][1] = k.x * k.y * v - k.z * s;
  R.m[0][2] = k.x * k.z * v + k.y * s;
  R.m[1][0] = k.y * k.x * v + k.z * s;
  R.m[1][1] = k.y * k.y * v + c;
  R.m[1][2] = k.y * k.z * v - k.x * s;
  R.m[2][0] = k.z * k.x * v - k.y * s;
  R.m[2][1] = k.z * k.y * v + k.x * s;
  R.m[2][2] = k.z * k.z * v + c;
  return R;
}

}  // namespace skylay::sample
