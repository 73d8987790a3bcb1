#include "model/colmap_model.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string_view>

#include "core/format.h"

namespace skylay {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Walks the whitespace-separated fields of one line without copying it.
class Fields {
 public:
  explicit Fields(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

  bool next(std::string_view& field) {
    while (p_ != end_ && isBlank(*p_)) ++p_;
    if (p_ == end_) return false;
    const char* start = p_;
    while (p_ != end_ && !isBlank(*p_)) ++p_;
    field = std::string_view(start, static_cast<size_t>(p_ - start));
    return true;
  }
  void skip(int n) {
    std::string_view f;
    for (int i = 0; i < n && next(f); ++i) {
    }
  }
  int64_t count() {
    int64_t n = 0;
    std::string_view f;
    while (next(f)) ++n;
    return n;
  }
  // The rest of the line after the blanks that follow the last field read.
  std::string_view rest() {
    while (p_ != end_ && isBlank(*p_)) ++p_;
    return std::string_view(p_, static_cast<size_t>(end_ - p_));
  }

 private:
  const char* p_;
  const char* end_;
};

// A field converts only as a whole; anything else reads as 0. A leading '+' is accepted
// as the stream extractors do.
template <class T>
bool parseWhole(std::string_view f, T& value) {
  if (!f.empty() && f.front() == '+') f.remove_prefix(1);
  T v{};
  auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  if (ec != std::errc() || ptr != f.data() + f.size()) return false;
  value = v;
  return true;
}

template <class T>
T field(Fields& fields) {
  std::string_view f;
  T v{};
  if (fields.next(f)) parseWhole(f, v);
  return v;
}

struct ModelRule {
  std::string_view name;
  size_t needed;
  bool singleFocal;
};

constexpr ModelRule kModels[] = {
    {"SIMPLE_PINHOLE", 3, true}, {"PINHOLE", 4, false}, {"SIMPLE_RADIAL", 4, true},
    {"RADIAL", 5, true},         {"OPENCV", 8, false},  {"FULL_OPENCV", 12, false},
};

// A camera that would project every point to NaN or to nowhere is refused by name.
void checkCamera(const Camera& cam, int32_t id, const std::string& path) {
  auto fail = [&](const std::string& what, double value) {
    throw std::runtime_error("camera " + std::to_string(id) + ": bad " + what + " " +
                             formatG(value) + " in " + path);
  };
  if (cam.width <= 0) fail("width", cam.width);
  if (cam.height <= 0) fail("height", cam.height);
  if (!(cam.fx > 0) || !std::isfinite(cam.fx)) fail("focal length", cam.fx);
  if (!(cam.fy > 0) || !std::isfinite(cam.fy)) fail("focal length", cam.fy);
  for (double v : {cam.cx, cam.cy, cam.k1, cam.k2, cam.p1, cam.p2})
    if (!std::isfinite(v)) fail("parameter", v);
}

// A quaternion of norm 0 (or an overflowing one) would give a NaN rotation.
void checkImagePose(double qw, double qx, double qy, double qz, const Image& img,
                    const std::string& path) {
  const double norm = std::sqrt(qw * qw + qx * qx + qy * qy + qz * qz);
  const std::string where = "image " + std::to_string(img.id) + ": bad ";
  if (!(norm > 0) || !std::isfinite(norm))
    throw std::runtime_error(where + "quaternion " + formatG(qw) + " " + formatG(qx) + " " +
                             formatG(qy) + " " + formatG(qz) + " in " + path);
  if (!std::isfinite(img.t.x) || !std::isfinite(img.t.y) || !std::isfinite(img.t.z))
    throw std::runtime_error(where + "translation " + formatG(img.t.x) + " " +
                             formatG(img.t.y) + " " + formatG(img.t.z) + " in " + path);
}

Camera parseCamera(const std::string& line, int32_t& id) {
  Fields fields(line);
  id = field<int32_t>(fields);
  std::string_view model;
  fields.next(model);
  Camera cam;
  cam.width = field<int32_t>(fields);
  cam.height = field<int32_t>(fields);

  const ModelRule* rule = nullptr;
  for (const auto& m : kModels)
    if (m.name == model) rule = &m;
  if (!rule) throw std::runtime_error("unsupported camera model " + std::string(model));

  double params[12] = {};
  size_t n = 0;
  std::string_view f;
  while (fields.next(f)) {
    double v = 0;
    if (!parseWhole(f, v)) break;
    if (n < 12) params[n] = v;
    ++n;
  }
  if (n < rule->needed)
    throw std::runtime_error("camera " + std::to_string(id) + ": model " + std::string(model) +
                             " needs " + std::to_string(rule->needed) + " parameters, got " +
                             std::to_string(n));
  if (rule->singleFocal) {
    cam.fx = cam.fy = params[0];
    cam.cx = params[1];
    cam.cy = params[2];
    cam.k1 = params[3];
    cam.k2 = params[4];
  } else {
    cam.fx = params[0];
    cam.fy = params[1];
    cam.cx = params[2];
    cam.cy = params[3];
    if (rule->needed < 8) return cam;  // PINHOLE: no distortion terms
    cam.k1 = params[4];
    cam.k2 = params[5];
    cam.p1 = params[6];
    cam.p2 = params[7];
  }
  return cam;
}

Image parseImage(const std::string& line, const std::string& path) {
  Fields fields(line);
  Image img;
  img.id = field<int32_t>(fields);
  const double qw = field<double>(fields);
  const double qx = field<double>(fields);
  const double qy = field<double>(fields);
  const double qz = field<double>(fields);
  img.t.x = field<double>(fields);
  img.t.y = field<double>(fields);
  img.t.z = field<double>(fields);
  img.cameraId = field<int32_t>(fields);
  img.name = std::string(fields.rest());
  checkImagePose(qw, qx, qy, qz, img, path);
  img.R = quaternionToRotation(qw, qx, qy, qz);
  img.C = cameraCentre(img.R, img.t);
  return img;
}

Point3 parsePoint(const std::string& line, const std::string& path) {
  Fields fields(line);
  Point3 p;
  const int64_t id = field<int64_t>(fields);  // POINT3D_ID, only to name a bad point
  p.x = field<double>(fields);
  p.y = field<double>(fields);
  p.z = field<double>(fields);
  // A point at NaN or infinity would poison the ground height and the surface model.
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
    throw std::runtime_error("point " + std::to_string(id) + ": bad position " + formatG(p.x) + " " +
                             formatG(p.y) + " " + formatG(p.z) + " in " + path);
  fields.skip(3);  // colour
  p.error = field<double>(fields);
  p.trackLength = static_cast<int32_t>(fields.count() / 2);
  return p;
}

}  // namespace

std::ifstream openOrThrow(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  return in;
}

bool dataLine(std::istream& in, std::string& line) {
  while (std::getline(in, line)) {
    // A CR before the line feed belongs to the line end (files written on Windows), not to
    // the last field or the photo name.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] != '#') return true;
  }
  return false;
}

Mat3 quaternionToRotation(double qw, double qx, double qy, double qz) {
  const double n = std::sqrt(qw * qw + qx * qx + qy * qy + qz * qz);
  qw /= n;
  qx /= n;
  qy /= n;
  qz /= n;
  return Mat3::fromRows({1 - 2 * (qy * qy + qz * qz), 2 * (qx * qy - qw * qz), 2 * (qx * qz + qw * qy)},
                        {2 * (qx * qy + qw * qz), 1 - 2 * (qx * qx + qz * qz), 2 * (qy * qz - qw * qx)},
                        {2 * (qx * qz - qw * qy), 2 * (qy * qz + qw * qx), 1 - 2 * (qx * qx + qy * qy)});
}

Vec3 cameraCentre(const Mat3& R, const Vec3& t) {
  const Vec3 c = mulT(R, t);
  return {-c.x, -c.y, -c.z};
}

Model readColmapText(const std::string& dir) {
  Model model;
  std::string line;
  {
    const std::string path = dir + "/cameras.txt";
    std::ifstream in = openOrThrow(path);
    while (dataLine(in, line)) {
      int32_t id = 0;
      Camera cam = parseCamera(line, id);
      checkCamera(cam, id, path);
      model.cameras[id] = cam;
    }
  }
  {
    const std::string path = dir + "/images.txt";
    std::ifstream in = openOrThrow(path);
    std::string points2d;
    while (dataLine(in, line)) {
      model.images.push_back(parseImage(line, path));
      std::getline(in, points2d);  // the 2D point list is not kept
    }
  }
  {
    const std::string path = dir + "/points3D.txt";
    std::ifstream in = openOrThrow(path);
    while (dataLine(in, line)) model.points.push_back(parsePoint(line, path));
  }
  return model;
}

std::optional<Pixel> projectPoint(const Camera& cam, const Image& img, const Vec3& X) {
  const auto& R = img.R;
  const double zc = R[2][0] * X.x + R[2][1] * X.y + R[2][2] * X.z + img.t.z;
  if (!(zc > 1e-6)) return std::nullopt;
  const double xc = R[0][0] * X.x + R[0][1] * X.y + R[0][2] * X.z + img.t.x;
  const double yc = R[1][0] * X.x + R[1][1] * X.y + R[1][2] * X.z + img.t.y;
  const double x = xc / zc;
  const double y = yc / zc;
  const double r2 = x * x + y * y;
  const double radial = 1 + cam.k1 * r2 + cam.k2 * r2 * r2;
  const double xd = x * radial + 2 * cam.p1 * x * y + cam.p2 * (r2 + 2 * x * x);
  const double yd = y * radial + cam.p1 * (r2 + 2 * y * y) + 2 * cam.p2 * x * y;
  return Pixel{cam.fx * xd + cam.cx, cam.fy * yd + cam.cy};
}

}  // namespace skylay
