/*
 * Parses COLMAP's three binary files into a Model. A bounds-checked Reader walks the bytes of
 * cameras, then images, then points; the order matters because tracks are resolved against the 2D
 * points gathered from the images. The raw values pass through makeCamera and makeImage, which the
 * text reader uses too, so both formats give the same conventions. Damaged input ends in an
 * exception and not in a partial model.
 */
#include "model/colmap_binary.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace skylay {

namespace {


// Reads little-endian records from a byte range; every read is checked against its end.
class Reader {
 public:
  Reader(std::string_view bytes, std::string path) : bytes_(bytes), path_(std::move(path)) {}

  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("bad COLMAP model " + path_ + ": " + what);
  }

  template <class T>
  T get() {
    static_assert(std::is_trivially_copyable_v<T>);
    // pos_ never passes the end, so this subtraction cannot wrap below zero.
    if (bytes_.size() - pos_ < sizeof(T)) fail("cut short");
    T v;
    // Records are packed without padding, so a value may start at any address; memcpy reads it
    // without a misaligned access.
    std::memcpy(&v, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }

  std::string cString() {
    // The terminator is consumed but not returned. An empty name is accepted here, a missing
    // terminator is not.
    const size_t end = bytes_.find('\0', pos_);
    if (end == std::string_view::npos) fail("cut short");
    std::string s(bytes_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return s;
  }

  // A record count, refused when even the smallest records could not fit in what is left,
  // so that no damaged count makes the reader reserve memory for it.
  uint64_t count(size_t minRecordBytes) {
    const auto n = get<uint64_t>();
    // Dividing what is left avoids the overflow that n * minRecordBytes could have. With 100 bytes
    // left and records of at least 24, a count of 4 passes and 5 is refused.
    if (n > (bytes_.size() - pos_) / minRecordBytes) fail("count " + std::to_string(n) + " past the end");
    return n;
  }

 private:
  std::string_view bytes_;
  std::string path_;
  size_t pos_ = 0;
};

struct BinaryModel {
  const char* name;
  // How many doubles follow the camera's size. The record itself carries no such count, so a wrong
  // number here would shift everything read after it; more than 12 would overrun the params buffer
  // in parseColmapBinary.
  int params;
};

// COLMAP's model ids in order; those the program cannot apply are refused by makeCamera.
constexpr BinaryModel kBinaryModels[] = {
    {"SIMPLE_PINHOLE", 3}, {"PINHOLE", 4},          {"SIMPLE_RADIAL", 4},
    {"RADIAL", 5},         {"OPENCV", 8},           {"OPENCV_FISHEYE", 8},
    {"FULL_OPENCV", 12},   {"FOV", 5},              {"SIMPLE_RADIAL_FISHEYE", 4},
    {"RADIAL_FISHEYE", 5}, {"THIN_PRISM_FISHEYE", 12},
};

// Values no reconstruction holds, which would turn every projection into NaN.
void checkCamera(const Reader& r, int32_t id, const Camera& c) {
  const double terms[] = {c.cx, c.cy, c.k1, c.k2, c.p1, c.p2, c.k3, c.k4, c.k5, c.k6};
  bool finite = true;
  for (double v : terms) finite = finite && std::isfinite(v);
  // NaN fails every comparison, so !(fx > 0) refuses it where fx <= 0 would let it pass. The sum
  // of the two focal lengths is finite only if both are.
  if (c.width <= 0 || c.height <= 0 || !(c.fx > 0) || !(c.fy > 0) || !std::isfinite(c.fx + c.fy) || !finite)
    r.fail("camera " + std::to_string(id) + " has a size, focal length or term no camera has");
}

void checkPose(const Reader& r, int32_t id, const std::array<double, 4>& q, const Vec3& t) {
  // makeImage divides by this norm, so 0, NaN or squares that overflow to infinity would spoil the
  // rotation. One non-finite component is enough to make the sum of t non-finite.
  const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (!(norm > 0) || !std::isfinite(norm) || !std::isfinite(t.x + t.y + t.z))
    r.fail("image " + std::to_string(id) + " has no usable pose");
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot open " + path);
  return bytes;
}

}  // namespace

Model parseColmapBinary(std::string_view camerasBytes, std::string_view imagesBytes,
                        std::string_view pointsBytes, const std::string& dir, Tracks tracks) {
  Model model;
  {
    Reader r(camerasBytes, dir + "/cameras.bin");
    // The smallest camera record is two 4-byte ids and two 8-byte sizes, 24 bytes, before any
    // parameters.
    const uint64_t n = r.count(24);
    for (uint64_t i = 0; i < n; ++i) {
      const auto id = r.get<int32_t>();
      const auto modelId = r.get<int32_t>();
      const auto width = r.get<uint64_t>();
      const auto height = r.get<uint64_t>();
      // Checked before the id indexes the table, whose entry says how many parameters to read
      // next.
      if (modelId < 0 || modelId >= static_cast<int32_t>(std::size(kBinaryModels)))
        throw std::runtime_error("unsupported camera model id " + std::to_string(modelId));
      const BinaryModel& m = kBinaryModels[modelId];
      double params[12] = {};
      for (int k = 0; k < m.params; ++k) params[k] = r.get<double>();
      // Sizes are 64-bit in the file and 32-bit in Camera; refusing large ones here keeps the
      // narrowing in makeCamera exact.
      if (width > INT32_MAX || height > INT32_MAX) r.fail("camera " + std::to_string(id) + " size");
      const Camera cam = makeCamera(id, m.name, static_cast<int64_t>(width), static_cast<int64_t>(height),
                                    params, static_cast<size_t>(m.params));
      checkCamera(r, id, cam);
      model.cameras[id] = cam;
    }
  }
  std::unordered_map<int32_t, std::vector<Pixel>> points2d;
  {
    Reader r(imagesBytes, dir + "/images.bin");
    // The smallest image record has 73 bytes: id 4, quaternion and translation 56, camera id 4,
    // the NUL of an empty name 1, and the 2D point count 8.
    const uint64_t n = r.count(4 + 7 * 8 + 4 + 1 + 8);
    model.images.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      const auto id = r.get<int32_t>();
      std::array<double, 4> q;
      for (double& v : q) v = r.get<double>();
      Vec3 t;
      t.x = r.get<double>();
      t.y = r.get<double>();
      t.z = r.get<double>();
      const auto cameraId = r.get<int32_t>();
      std::string name = r.cString();
      const uint64_t count = r.count(24);
      std::vector<Pixel>* keep = tracks == Tracks::Keep ? &points2d[id] : nullptr;
      if (keep) {
        // A repeated image id gets the same entry again; clearing it lets the last record win
        // instead of mixing two point lists, which would shift the indices that tracks use.
        keep->clear();
        keep->reserve(count);
      }
      // The 2D points are read even when they are not kept, because the next image record starts
      // right behind them.
      for (uint64_t k = 0; k < count; ++k) {
        const auto x = r.get<double>();
        const auto y = r.get<double>();
        r.get<int64_t>();  // POINT3D_ID
        // The shift is the one makeCamera applies to the principal point, so observations and
        // projected points share one pixel convention.
        if (keep) keep->push_back({x - kColmapPixelCentre, y - kColmapPixelCentre});
      }
      // Must come before makeImage, which normalises the quaternion without checking it.
      checkPose(r, id, q, t);
      model.images.push_back(makeImage(id, q, t, cameraId, std::move(name)));
    }
  }
  {
    Reader r(pointsBytes, dir + "/points3D.bin");
    // The smallest point record has 51 bytes: id 8, position 24, colour 3, error 8 and track
    // length 8.
    const uint64_t n = r.count(8 + 24 + 3 + 8 + 8);
    model.points.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      Point3 p;
      r.get<uint64_t>();  // POINT3D_ID
      p.x = r.get<double>();
      p.y = r.get<double>();
      p.z = r.get<double>();
      // The three colour bytes are not kept, but must be consumed to reach the error.
      r.get<uint8_t>();
      r.get<uint8_t>();
      r.get<uint8_t>();
      if (!std::isfinite(p.x + p.y + p.z)) r.fail("a point lies at no finite position");
      p.error = r.get<double>();
      // A track element takes 8 bytes: an image id and the index of a 2D point in that image, 4
      // bytes each.
      const uint64_t length = r.count(8);
      if (length > INT32_MAX) r.fail("track too long");
      // This is the stored length. Observations dropped below do not lower it, so it can exceed
      // the size of p.track.
      p.trackLength = static_cast<int32_t>(length);
      if (tracks == Tracks::Keep) p.track.reserve(length);
      for (uint64_t k = 0; k < length; ++k) {
        const auto imageId = r.get<int32_t>();
        const auto index = r.get<uint32_t>();
        if (tracks != Tracks::Keep) continue;
        // An observation that names no 2D point of a known image cannot be used.
        auto it = points2d.find(imageId);
        if (it == points2d.end() || index >= it->second.size()) continue;
        p.track.push_back({imageId, it->second[index]});
      }
      model.points.push_back(std::move(p));
    }
  }
  return model;
}

Model readColmapBinary(const std::string& dir, Tracks tracks) {
  // All three files are loaded before parsing begins, so a missing one is reported before any
  // content is judged. The parser only views these strings, which live until it returns.
  const std::string cameras = readWhole(dir + "/cameras.bin");
  const std::string images = readWhole(dir + "/images.bin");
  const std::string points = readWhole(dir + "/points3D.bin");
  return parseColmapBinary(cameras, images, points, dir, tracks);
}

Model readColmapModel(const std::string& dir, Tracks tracks) {
  // With an error code, a failed lookup counts as an absent file instead of throwing. If neither
  // cameras file exists, the text reader is chosen and reports that cameras.txt cannot be opened.
  std::error_code ec;
  if (!std::filesystem::exists(dir + "/cameras.txt", ec) && std::filesystem::exists(dir + "/cameras.bin", ec))
    return readColmapBinary(dir, tracks);
  return readColmapText(dir, tracks);
}

}  // namespace skylay
