#include "sfm/model_export.h"

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "geo/text_file.h"
#include "model/colmap_model.h"

namespace skylay {

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in = openOrThrow(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whitespace-separated fields of a line.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

int64_t toInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size())
    throw std::runtime_error("bad number " + std::string(s) + " in a COLMAP model");
  return v;
}

// The NAME of an images.txt record: everything after the blanks that follow the 9th field.
std::string_view imageName(std::string_view line) {
  size_t i = 0;
  for (int field = 0; field < 9; ++field) {
    while (i < line.size() && line[i] == ' ') ++i;
    while (i < line.size() && line[i] != ' ') ++i;
  }
  while (i < line.size() && line[i] == ' ') ++i;
  std::string_view name = line.substr(i);
  if (!name.empty() && name.back() == '\r') name.remove_suffix(1);
  return name;
}

struct ImageRecord {
  std::string header;
  std::string observations;
};

}  // namespace

ExportedModel exportPhotos(const std::string& fromDir, const std::string& toDir,
                           const std::set<std::string>& names) {
  const std::string cameras = readAll(fromDir + "/cameras.txt");

  std::vector<ImageRecord> kept;
  std::unordered_set<int64_t> keptIds;
  {
    std::ifstream in = openOrThrow(fromDir + "/images.txt");
    std::string line, points;
    while (dataLine(in, line)) {
      std::getline(in, points);
      if (!names.count(std::string(imageName(line)))) continue;
      std::vector<std::string_view> f = fields(line);
      if (f.empty()) continue;
      keptIds.insert(toInt(f[0]));
      kept.push_back({line, points});
    }
  }

  ExportedModel result;
  result.images = kept.size();
  std::unordered_set<int64_t> keptPoints;
  std::string pointsOut = "# 3D point list with one line of data per point:\n"
                          "#   POINT3D_ID, X, Y, Z, R, G, B, ERROR, TRACK[] as (IMAGE_ID, POINT2D_IDX)\n";
  {
    std::ifstream in = openOrThrow(fromDir + "/points3D.txt");
    std::string line;
    while (dataLine(in, line)) {
      std::vector<std::string_view> f = fields(line);
      if (f.size() < 8) continue;
      std::string track;
      int observations = 0;
      for (size_t i = 8; i + 1 < f.size(); i += 2) {
        if (!keptIds.count(toInt(f[i]))) continue;
        track += " ";
        track += f[i];
        track += " ";
        track += f[i + 1];
        ++observations;
      }
      if (observations < 2) continue;
      keptPoints.insert(toInt(f[0]));
      for (size_t i = 0; i < 8; ++i) {
        if (i) pointsOut += ' ';
        pointsOut += f[i];
      }
      pointsOut += track;
      pointsOut += '\n';
      ++result.points;
    }
  }

  std::string imagesOut = "# Image list with two lines of data per image:\n"
                          "#   IMAGE_ID, QW, QX, QY, QZ, TX, TY, TZ, CAMERA_ID, NAME\n"
                          "#   POINTS2D[] as (X, Y, POINT3D_ID)\n";
  for (const ImageRecord& r : kept) {
    imagesOut += r.header;
    imagesOut += '\n';
    std::vector<std::string_view> f = fields(r.observations);
    for (size_t i = 0; i + 2 < f.size(); i += 3) {
      if (i) imagesOut += ' ';
      imagesOut += f[i];
      imagesOut += ' ';
      imagesOut += f[i + 1];
      imagesOut += ' ';
      int64_t id = toInt(f[i + 2]);
      imagesOut += keptPoints.count(id) ? std::string(f[i + 2]) : std::string("-1");
    }
    imagesOut += '\n';
  }

  std::error_code ec;
  std::filesystem::create_directories(toDir, ec);
  writeTextFile(toDir + "/cameras.txt", cameras);
  writeTextFile(toDir + "/images.txt", imagesOut);
  writeTextFile(toDir + "/points3D.txt", pointsOut);
  return result;
}

}  // namespace skylay
