#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/vec3.h"

namespace skylay::sample {

// The survey camera: COLMAP's OPENCV model (pinhole with k1, k2 radial and p1, p2
// tangential terms). Pixel (i, j) of a photo has its centre at u = i, v = j.
struct CameraModel {
  int32_t width = 0;
  int32_t height = 0;
  double fx = 0, fy = 0, cx = 0, cy = 0;
  double k1 = 0, k2 = 0, p1 = 0, p2 = 0;

  // Distorted image coordinates of a point on the normalised plane (x, y, 1).
  std::pair<double, double> distort(double x, double y) const;
  // The normalised-plane point whose image is pixel (u, v) (inverse of the distortion).
  std::pair<double, double> undistort(double u, double v) const;
};

// World-to-camera pose: Xc = R X + t, centre C = -R^T t. Camera axes: x right, y down,
// z along the view.
struct Pose {
  Mat3 R = Mat3::identity();
  Vec3 t;
  Vec3 C;
};

// The pixel of a world point, or none when it lies at depth 1e-6 or less.
std::optional<std::pair<double, double>> projectPoint(const CameraModel& camera, const Pose& pose,
                                                      Vec3 X);

// Camera rotation from DJI gimbal angles in degrees: yaw from north towards east (the
// heading of the top of a nadir photo), pitch from the horizon (-90 straight down), roll
// about the view axis.
Mat3 rotationFromGimbal(double yawDeg, double pitchDeg, double rollDeg);
Pose poseFromRotation(const Mat3& R, Vec3 C);

// Unit quaternion (w, x, y, z) of a rotation matrix, and back with COLMAP's formula
// (the quaternion is normalised first).
std::array<double, 4> quaternionFromRotation(const Mat3& R);
Mat3 rotationFromQuaternion(std::array<double, 4> q);

// A rotation by a small vector of angles (radians) about the world axes.
Mat3 smallRotation(Vec3 angles);

}  // namespace skylay::sample
