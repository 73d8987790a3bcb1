#include "model/model_loading.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>
#include <limits>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/format.h"
#include "core/median.h"

namespace skylay {

namespace {

constexpr int64_t kCameraStride = 100000;

struct GpsLine {
  std::string name;
  double x = 0, y = 0, z = 0, yaw = 0;
};

bool parseNumber(const std::string& word, double& value) {
  std::string_view f(word);
  if (!f.empty() && f.front() == '+') f.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), value);
  return ec == std::errc() && ptr == f.data() + f.size();
}

std::vector<GpsLine> readGpsFile(const std::string& path) {
  std::ifstream in = openOrThrow(path);
  std::vector<GpsLine> lines;
  std::string line, word;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    GpsLine g;
    if (!(fields >> g.name)) continue;
    double* values[] = {&g.x, &g.y, &g.z, &g.yaw};
    bool ok = true;
    for (double* v : values) ok = ok && (fields >> word) && parseNumber(word, *v);
    // "nan" and "inf" convert: a position at infinity is no position, a yaw of NaN is none.
    ok = ok && std::isfinite(g.x) && std::isfinite(g.y) && std::isfinite(g.z) && !std::isinf(g.yaw);
    if (ok) lines.push_back(std::move(g));
  }
  return lines;
}

// Heading of the photo's upward direction (opposite to the camera y axis), from north
// towards east.
double upHeading(const Mat3& R) { return std::atan2(-R[1][0], -R[1][1]); }

}  // namespace

Model readModels(const std::string& list) {
  Model merged;
  std::unordered_set<std::string> taken;
  int64_t k = 0;
  int32_t nextId = 1;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    const std::string piece = list.substr(start, comma - start);
    start = comma + 1;
    if (piece.empty()) continue;
    Model sub = readColmapModel(piece);
    // Computed wide so that odd ids wrap instead of overflowing.
    auto mergedCameraId = [k](int32_t id) { return static_cast<int32_t>(k * kCameraStride + id); };
    for (const auto& [id, cam] : sub.cameras) merged.cameras[mergedCameraId(id)] = cam;
    for (Image& img : sub.images) {
      if (!taken.insert(img.name).second) continue;
      img.id = nextId++;
      img.cameraId = mergedCameraId(img.cameraId);
      merged.images.push_back(std::move(img));
    }
    merged.points.insert(merged.points.end(), sub.points.begin(), sub.points.end());
    ++k;
  }
  return merged;
}

namespace {

// The circular median of the yaw offsets of the 3 matched photos nearest in capture order
// (ties: the earlier one): the candidate with the smallest sum of angular distances.
double nearbyYawOffset(const std::vector<std::pair<size_t, double>>& matched, size_t at) {
  std::vector<std::pair<size_t, double>> near(matched);
  auto gap = [at](size_t i) { return i > at ? i - at : at - i; };
  const size_t k = std::min<size_t>(3, near.size());
  std::partial_sort(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(k), near.end(),
                    [&](const auto& a, const auto& b) {
                      return gap(a.first) != gap(b.first) ? gap(a.first) < gap(b.first) : a.first < b.first;
                    });
  double best = near.front().second, bestCost = INFINITY;
  for (size_t c = 0; c < k; ++c) {
    double cost = 0;
    for (size_t j = 0; j < k; ++j)
      cost += std::abs(std::remainder(near[j].second - near[c].second, 2 * std::numbers::pi));
    if (cost < bestCost) best = near[c].second, bestCost = cost;
  }
  return best;
}

}  // namespace

double medianGpsDistance(const Model& model, const std::string& gpsPath) {
  std::unordered_map<std::string, const GpsLine*> byName;
  const std::vector<GpsLine> gps = readGpsFile(gpsPath);
  for (const GpsLine& g : gps) byName.emplace(g.name, &g);
  std::vector<double> distances;
  for (const Image& img : model.images) {
    auto it = byName.find(img.name);
    if (it != byName.end() && !img.gpsPlaced) distances.push_back(std::hypot(img.C.x - it->second->x, img.C.y - it->second->y));
  }
  return distances.empty() ? std::nan("") : upperMedian(distances);
}

int32_t addFallbackPoses(Model& model, const std::string& gpsPath) {
  const std::vector<GpsLine> gps = readGpsFile(gpsPath);
  constexpr double kPi = std::numbers::pi;

  std::unordered_map<std::string, const Image*> byName;
  for (const Image& img : model.images) byName.emplace(img.name, &img);

  std::vector<double> dxs, dys, dzs, dyaws;
  std::vector<std::pair<size_t, double>> matchedYaw;  // (line in gps.txt, dyaw)
  for (size_t i = 0; i < gps.size(); ++i) {
    const GpsLine& g = gps[i];
    auto it = byName.find(g.name);
    if (it == byName.end() || std::isnan(g.yaw)) continue;
    const Image& img = *it->second;
    dxs.push_back(img.C.x - g.x);
    dys.push_back(img.C.y - g.y);
    dzs.push_back(img.C.z - g.z);
    dyaws.push_back(std::remainder(upHeading(img.R) - g.yaw * kPi / 180, 2 * kPi));
    matchedYaw.emplace_back(i, dyaws.back());
  }
  if (model.cameras.empty()) return 0;

  double dx = 0, dy = 0, dz = 0, dyaw = 0;
  if (dxs.size() >= 3) {
    dx = upperMedian(dxs);
    dy = upperMedian(dys);
    dz = upperMedian(dzs);
    dyaw = upperMedian(dyaws);
  }
  std::cout << "GPS vs reconstruction: offset " << formatG(dx) << ", " << formatG(dy) << ", "
            << formatG(dz) << " m, yaw " << formatG(dyaw * 180 / kPi) << " deg\n";

  const int32_t cameraId =
      model.images.empty() ? model.cameras.begin()->first : model.images.front().cameraId;
  int32_t lastId = 0;
  for (const Image& img : model.images) lastId = std::max(lastId, img.id);
  std::unordered_set<std::string> posed;
  for (const Image& img : model.images) posed.insert(img.name);
  byName.clear();  // its pointers die with the first append

  int32_t added = 0;
  for (size_t i = 0; i < gps.size(); ++i) {
    const GpsLine& g = gps[i];
    if (posed.count(g.name) || std::isnan(g.yaw)) continue;
    if (lastId == std::numeric_limits<int32_t>::max())
      throw std::runtime_error("no image id left to place " + g.name + " from " + gpsPath);
    // Gimbal yaw can be off by a whole turn of the drone on one flight line (DJI records
    // it so on some lines): take the offset of the photos taken just before and after.
    const double localYaw = dxs.size() >= 3 ? nearbyYawOffset(matchedYaw, i) : 0;
    Image img;
    img.id = ++lastId;
    img.cameraId = cameraId;
    img.name = g.name;
    img.gpsPlaced = true;
    img.C = {g.x + dx, g.y + dy, g.z + dz};
    const double theta = localYaw + g.yaw * kPi / 180;
    const double c = std::cos(theta), s = std::sin(theta);
    // Straight down, top of the photo towards theta.
    img.R = Mat3::fromRows({c, -s, 0}, {-s, -c, 0}, {0, 0, -1});
    img.t = {-(c * img.C.x - s * img.C.y), s * img.C.x + c * img.C.y, img.C.z};
    model.images.push_back(std::move(img));
    ++added;
  }
  return added;
}

}  // namespace skylay
