/*
 * Parses COLMAP's text model, builds cameras and images from raw values, and projects world points
 * into a photo. readColmapText reads cameras, images and points in that order; when tracks are
 * kept, the 2D points of the images supply the pixels for the points' tracks. Fields splits the
 * lines, and since a missing or malformed number reads as 0, the range checks that follow are what
 * refuses many bad records. makeImage and projectPoint rely on the same pose convention, in which
 * R X + t takes a world point to the camera.
 */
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

  // The field is a view into the line and is valid only as long as the line's text. At the end of
  // the line the caller's view is left as it was.
  bool next(std::string_view& field) {
    while (p_ != end_ && isBlank(*p_)) ++p_;
    if (p_ == end_) return false;
    const char* start = p_;
    while (p_ != end_ && !isBlank(*p_)) ++p_;
    field = std::string_view(start, static_cast<size_t>(p_ - start));
    return true;
  }
  // Stops quietly when the line ends, so callers need not know how many fields are left.
  void skip(int n) {
    std::string_view f;
    for (int i = 0; i < n && next(f); ++i) {
    }
  }
  // Uses up the rest of the line, so nothing can be read from it afterwards.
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
  // std::from_chars does not accept a plus sign. One is removed, so +5 gives 5 while ++5 fails.
  if (!f.empty() && f.front() == '+') f.remove_prefix(1);
  T v{};
  auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  // Characters left over make the conversion fail, so 12abc does not read as 12. On failure, value
  // keeps what it held.
  if (ec != std::errc() || ptr != f.data() + f.size()) return false;
  value = v;
  return true;
}

// Gives 0 both at the end of the line and for a field that does not convert; a caller cannot tell
// either from a written 0.
template <class T>
T field(Fields& fields) {
  std::string_view f;
  T v{};
  if (fields.next(f)) parseWhole(f, v);
  return v;
}

// Tells makeCamera how to read a model's parameter list.
struct ModelRule {
  std::string_view name;
  // The least number of parameters. For models with two focal lengths it also selects the
  // distortion terms that are read.
  size_t needed;
  bool singleFocal;
};

// The binary reader's table knows more names than this one. A FOV camera, for example, is read
// there with its 5 parameters and then refused by makeCamera, because it has no rule here.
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
  // The negated comparison also catches NaN, which a test for fx <= 0 would miss.
  if (!(cam.fx > 0) || !std::isfinite(cam.fx)) fail("focal length", cam.fx);
  if (!(cam.fy > 0) || !std::isfinite(cam.fy)) fail("focal length", cam.fy);
  for (double v : {cam.cx, cam.cy, cam.k1, cam.k2, cam.p1, cam.p2, cam.k3, cam.k4, cam.k5, cam.k6})
    if (!std::isfinite(v)) fail("parameter", v);
}

// A quaternion of norm 0 (or an overflowing one) would give a NaN rotation.
void checkImagePose(int32_t id, const std::array<double, 4>& q, const Vec3& t,
                    const std::string& path) {
  const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  const std::string where = "image " + std::to_string(id) + ": bad ";
  // Finite entries can still fail: the square of 1e200 overflows to infinity, and so does the
  // norm.
  if (!(norm > 0) || !std::isfinite(norm))
    throw std::runtime_error(where + "quaternion " + formatG(q[0]) + " " + formatG(q[1]) + " " +
                             formatG(q[2]) + " " + formatG(q[3]) + " in " + path);
  if (!std::isfinite(t.x) || !std::isfinite(t.y) || !std::isfinite(t.z))
    throw std::runtime_error(where + "translation " + formatG(t.x) + " " + formatG(t.y) + " " +
                             formatG(t.z) + " in " + path);
}

Camera parseCamera(const std::string& line, int32_t& id) {
  Fields fields(line);
  id = field<int32_t>(fields);
  std::string_view model;
  fields.next(model);
  // A size that is no number or does not fit 32 bits reads as 0, which checkCamera then refuses.
  const auto width = field<int32_t>(fields);
  const auto height = field<int32_t>(fields);
  double params[12] = {};
  size_t n = 0;
  std::string_view f;
  while (fields.next(f)) {
    double v = 0;
    // The first field that is no number ends the list; if too few came before it, makeCamera
    // reports the shortage.
    if (!parseWhole(f, v)) break;
    // Parameters beyond the twelfth are counted but not stored.
    if (n < 12) params[n] = v;
    ++n;
  }
  return makeCamera(id, model, width, height, params, n);
}

// The 2D points of one image: x y POINT3D_ID triples, moved into the program's convention.
std::vector<Pixel> parsePoints2D(const std::string& line) {
  Fields fields(line);
  std::vector<Pixel> points;
  std::string_view fx, fy;
  // An x without its y ends the loop, so a line cut off there adds no half point.
  while (fields.next(fx) && fields.next(fy)) {
    Pixel p;
    parseWhole(fx, p.u);
    parseWhole(fy, p.v);
    p.u -= kColmapPixelCentre;
    p.v -= kColmapPixelCentre;
    // Points without a 3D point are kept too, because tracks address this list by position;
    // leaving one out would shift all later indices.
    points.push_back(p);
    fields.skip(1);
  }
  return points;
}

Image parseImage(const std::string& line, const std::string& path) {
  Fields fields(line);
  const auto id = field<int32_t>(fields);
  std::array<double, 4> q;
  for (double& v : q) v = field<double>(fields);
  Vec3 t;
  t.x = field<double>(fields);
  t.y = field<double>(fields);
  t.z = field<double>(fields);
  const auto cameraId = field<int32_t>(fields);
  checkImagePose(id, q, t, path);
  // The name is everything left on the line, so a photo name with spaces, such as strip 2
  // 0007.jpg, stays whole.
  return makeImage(id, q, t, cameraId, std::string(fields.rest()));
}

using Points2D = std::unordered_map<int32_t, std::vector<Pixel>>;

// A null points2d means that only the length of the track is wanted, not its observations.
Point3 parsePoint(const std::string& line, const Points2D* points2d, const std::string& path) {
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
  if (!points2d) {
    // The remaining fields are pairs of image id and point index, so 6 fields give a length of 3;
    // an odd last field is dropped by the division.
    p.trackLength = static_cast<int32_t>(fields.count() / 2);
    return p;
  }
  int64_t pairs = 0;
  std::string_view fi, fk;
  while (fields.next(fi) && fields.next(fk)) {
    // Counted before the pair is examined, so trackLength includes observations that cannot be
    // used and agrees with the result of the counting path above.
    ++pairs;
    int32_t imageId = 0;
    int64_t index = -1;
    if (!parseWhole(fi, imageId) || !parseWhole(fk, index)) continue;
    // An observation that names no 2D point of a known image cannot be used; it is left out.
    auto it = points2d->find(imageId);
    if (it == points2d->end() || index < 0 || index >= static_cast<int64_t>(it->second.size())) continue;
    p.track.push_back({imageId, it->second[static_cast<size_t>(index)]});
  }
  p.trackLength = static_cast<int32_t>(pairs);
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
    // Only an empty line, or one with # in its first column, is passed over; a line that starts
    // with blanks counts as data.
    if (!line.empty() && line[0] != '#') return true;
  }
  return false;
}

// Scaling the quaternion does not change the result: (2, 0, 0, 0) gives the identity just as (1,
// 0, 0, 0) does. The norm must be finite and not 0, which both readers check before they get here.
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
  // The centre C solves R C + t = 0, and the inverse of a rotation is its transpose. With R the
  // identity and t = (1, 2, 3), the centre is (-1, -2, -3).
  const Vec3 c = mulT(R, t);
  return {-c.x, -c.y, -c.z};
}

// Checks only the model name and the number of parameters; sizes and values are left to the
// checkCamera of each reader, which runs on the result.
Camera makeCamera(int32_t id, std::string_view model, int64_t width, int64_t height,
                  const double* params, size_t n) {
  const ModelRule* rule = nullptr;
  for (const auto& m : kModels)
    if (m.name == model) rule = &m;
  if (!rule) throw std::runtime_error("unsupported camera model " + std::string(model));
  if (n < rule->needed)
    throw std::runtime_error("camera " + std::to_string(id) + ": model " + std::string(model) +
                             " needs " + std::to_string(rule->needed) + " parameters, got " +
                             std::to_string(n));
  // Parameters that were not given read as 0, which switches the distortion term they belong to
  // off.
  auto param = [&](size_t i) { return i < n ? params[i] : 0.0; };
  Camera cam;
  cam.width = static_cast<int32_t>(width);
  cam.height = static_cast<int32_t>(height);
  // The order is f, cx, cy, k1, k2. SIMPLE_RADIAL with 1000 640 480 0.1 gives fx = fy = 1000 and
  // k1 = 0.1, while k2 lies past the end and becomes 0.
  if (rule->singleFocal) {
    cam.fx = cam.fy = param(0);
    cam.cx = param(1);
    cam.cy = param(2);
    cam.k1 = param(3);
    cam.k2 = param(4);
  } else {
    cam.fx = param(0);
    cam.fy = param(1);
    cam.cx = param(2);
    cam.cy = param(3);
    // PINHOLE needs 4 and skips both blocks, OPENCV needs 8 and takes this one, FULL_OPENCV needs
    // 12 and takes both.
    if (rule->needed >= 8) {
      cam.k1 = param(4);
      cam.k2 = param(5);
      cam.p1 = param(6);
      cam.p2 = param(7);
    }
    if (rule->needed >= 12) {
      cam.k3 = param(8);
      cam.k4 = param(9);
      cam.k5 = param(10);
      cam.k6 = param(11);
    }
  }
  // Moves the principal point into the program's pixel convention. The readers shift the 2D points
  // by the same amount; changing one without the other would offset projections against
  // observations.
  cam.cx -= kColmapPixelCentre;
  cam.cy -= kColmapPixelCentre;
  return cam;
}

Image makeImage(int32_t id, const std::array<double, 4>& q, const Vec3& t, int32_t cameraId,
                std::string name) {
  Image img;
  img.id = id;
  img.cameraId = cameraId;
  img.name = std::move(name);
  img.R = quaternionToRotation(q[0], q[1], q[2], q[3]);
  img.t = t;
  // Derived from R and t and stored beside them, so code that changes the pose later must compute
  // it again.
  img.C = cameraCentre(img.R, img.t);
  return img;
}

Model readColmapText(const std::string& dir, Tracks tracks) {
  Model model;
  std::string line;
  {
    const std::string path = dir + "/cameras.txt";
    std::ifstream in = openOrThrow(path);
    while (dataLine(in, line)) {
      int32_t id = 0;
      Camera cam = parseCamera(line, id);
      // Runs before the camera is stored, so no refused camera enters the model.
      checkCamera(cam, id, path);
      model.cameras[id] = cam;
    }
  }
  Points2D points2d;
  {
    const std::string path = dir + "/images.txt";
    std::ifstream in = openOrThrow(path);
    std::string pointsLine;
    while (dataLine(in, line)) {
      model.images.push_back(parseImage(line, path));
      // The line after an image holds its 2D points and is empty when there are none. dataLine
      // would skip the empty line and take the next image for the points, so plain getline is
      // used.
      std::getline(in, pointsLine);
      // Stored under the image id because the tracks in points3D.txt name images by id, not by
      // their place in the file.
      if (tracks == Tracks::Keep) points2d[model.images.back().id] = parsePoints2D(pointsLine);
    }
  }
  {
    const std::string path = dir + "/points3D.txt";
    std::ifstream in = openOrThrow(path);
    const Points2D* lookup = tracks == Tracks::Keep ? &points2d : nullptr;
    while (dataLine(in, line)) model.points.push_back(parsePoint(line, lookup, path));
  }
  return model;
}

std::optional<Pixel> projectPoint(const Camera& cam, const Image& img, const Vec3& X) {
  const auto& R = img.R;
  // The depth along the viewing axis, the third row of R X + t, is computed first so that points
  // without an image leave early.
  const double zc = R[2][0] * X.x + R[2][1] * X.y + R[2][2] * X.z + img.t.z;
  // Refuses points behind the camera or practically in its plane, where the divisions below would
  // give meaningless or huge values. The negated test refuses a NaN depth as well.
  if (!(zc > 1e-6)) return std::nullopt;
  const double xc = R[0][0] * X.x + R[0][1] * X.y + R[0][2] * X.z + img.t.x;
  const double yc = R[1][0] * X.x + R[1][1] * X.y + R[1][2] * X.z + img.t.y;
  // Distortion works on these coordinates, which are free of the focal length; only the last step
  // scales them to pixels.
  const double x = xc / zc;
  const double y = yc / zc;
  const double r2 = x * x + y * y;
  // With k1 = 0.1, k2 = 0 and a point at x = 0.5, y = 0, r2 is 0.25 and the factor 1.025.
  double radial = 1 + cam.k1 * r2 + cam.k2 * r2 * r2;
  // FULL_OPENCV's rational terms; skipped when absent so that the common models keep their
  // exact arithmetic.
  if (cam.k3 != 0 || cam.k4 != 0 || cam.k5 != 0 || cam.k6 != 0) {
    const double r4 = r2 * r2;
    // radial already holds 1 + k1 r2 + k2 r4, so adding the k3 term completes the numerator.
    radial = (radial + cam.k3 * r4 * r2) / (1 + cam.k4 * r2 + cam.k5 * r4 + cam.k6 * r4 * r2);
  }
  // The p1 and p2 terms are the tangential distortion, with x and y changing roles between the two
  // lines. On the optical axis all terms vanish and the point lands on (cx, cy).
  const double xd = x * radial + 2 * cam.p1 * x * y + cam.p2 * (r2 + 2 * x * x);
  const double yd = y * radial + cam.p1 * (r2 + 2 * y * y) + 2 * cam.p2 * x * y;
  // The pixel is not compared with the image size, so a point outside the photo still gets a
  // value; callers that need it inside must test that themselves.
  return Pixel{cam.fx * xd + cam.cx, cam.fy * yd + cam.cy};
}

}  // namespace skylay
