#pragma once
#include <array>
#include <cstdint>
#include <fstream>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/vec3.h"

namespace skylay {

// One internal camera for every supported COLMAP model; absent terms stay 0.
struct Camera {
  int32_t width = 0;
  int32_t height = 0;
  double fx = 0;
  double fy = 0;
  double cx = 0;
  double cy = 0;
  double k1 = 0;
  double k2 = 0;
  double p1 = 0;
  double p2 = 0;
  // FULL_OPENCV's rational radial terms: (1 + k1 r2 + k2 r4 + k3 r6) / (1 + k4 r2 + k5 r4 + k6 r6).
  double k3 = 0;
  double k4 = 0;
  double k5 = 0;
  double k6 = 0;
};

// A posed photo: Xc = R X + t, with the centre C = -R^T t kept in step with R and t.
struct Image {
  int32_t id = 0;
  int32_t cameraId = 0;
  std::string name;  // relative to the photo folder
  Mat3 R{};
  Vec3 t;
  Vec3 C;
  bool gpsPlaced = false;  // pose made from GPS and gimbal, not reconstructed
};

// Pixel coordinates in the full-resolution photo, with the centre of the top-left pixel at
// (0, 0). COLMAP's files put it at (0.5, 0.5): the readers subtract kColmapPixelCentre from
// principal points and observations, the writers add it back.
inline constexpr double kColmapPixelCentre = 0.5;

struct Pixel {
  double u = 0;
  double v = 0;
};

// One photo's sight of a 3D point.
struct Observation {
  int32_t imageId = 0;
  Pixel pixel;
};

struct Point3 {
  double x = 0;
  double y = 0;
  double z = 0;
  double error = 0;         // mean reprojection error in pixels
  int32_t trackLength = 0;  // number of observations
  std::vector<Observation> track;  // empty unless read with Tracks::Keep
};

struct Model {
  std::unordered_map<int32_t, Camera> cameras;
  std::vector<Image> images;
  std::vector<Point3> points;
};

// Whether a reader keeps each point's observations or only counts them.
enum class Tracks { Count, Keep };

// Reads dir/cameras.txt, dir/images.txt and dir/points3D.txt (COLMAP text export).
// Principal points and observations are moved by -0.5 px into the program's convention.
// Throws "cannot open " + path, "unsupported camera model " + word, and names the file and
// the value for a camera whose size or focal length is not positive or whose parameters
// are not finite, for an image whose quaternion (norm 0) or translation is not usable, and
// for a point whose position is not finite.
Model readColmapText(const std::string& dir, Tracks tracks = Tracks::Count);

// One camera from a COLMAP model name and parameter list, the same rules for text and binary
// models; the principal point is moved into the program's convention. Throws
// "unsupported camera model " + name, or when the list is shorter than the model needs.
Camera makeCamera(int32_t id, std::string_view model, int64_t width, int64_t height,
                  const double* params, size_t count);

// One posed image from COLMAP's quaternion (scalar first) and translation.
Image makeImage(int32_t id, const std::array<double, 4>& q, const Vec3& t, int32_t cameraId,
                std::string name);

// Opens a text file for reading; throws "cannot open " + path.
std::ifstream openOrThrow(const std::string& path);

// Reads lines until one is neither empty nor starts with '#'; false at end of file. A CR
// before the line feed is dropped with it.
bool dataLine(std::istream& in, std::string& line);

// The one camera projection: pinhole with k1, k2 radial and p1, p2 tangential terms, and
// FULL_OPENCV's k3..k6 where a camera has them.
// None when the point is not in front of the camera (depth <= 1e-6).
std::optional<Pixel> projectPoint(const Camera& camera, const Image& image, const Vec3& world);

// R from a quaternion (scalar first), normalised first.
Mat3 quaternionToRotation(double qw, double qx, double qy, double qz);

// C = -R^T t.
Vec3 cameraCentre(const Mat3& R, const Vec3& t);

}  // namespace skylay
