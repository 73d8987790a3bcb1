#include "geo/georef.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/format.h"
#include "core/text_file.h"
#include "geo/wgs84_transform.h"

namespace skylay {

namespace {

// A value converts only as a whole; a leading '+' is accepted as the stream extractors do.
template <class T>
bool parseWhole(std::string_view text, T& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  value = v;
  return true;
}

// A value as a message shows it: a binary file given as georef.txt must not put pages of
// control bytes on the terminal.
std::string shown(const std::string& value) {
  constexpr size_t kLongest = 40;
  std::string s = value.size() > kLongest ? value.substr(0, kLongest) + "..." : value;
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  return s;
}

}  // namespace

void Georef::save(const std::string& path) const {
  std::string text = "epsg " + std::to_string(epsg) + "\nox " + formatG(ox, 12) + "\noy " +
                     formatG(oy, 12) + "\n";
  writeTextFile(path, text);
}

Georef Georef::load(const std::string& path) {
  std::ifstream in(path);
  // A folder opens as a stream that reads nothing: it would load as an empty record.
  std::error_code error;
  if (!in || std::filesystem::is_directory(path, error))
    throw std::runtime_error("cannot open " + path);
  Georef g;
  bool haveEpsg = false, haveOx = false, haveOy = false;
  std::string key, value;
  auto bad = [&](const std::string& detail) {
    return std::runtime_error("bad " + key + " " + shown(value) + detail + " in " + path);
  };
  while (in >> key) {
    if (key != "epsg" && key != "ox" && key != "oy") continue;
    if (!(in >> value)) break;  // a key without a value is missing
    if (key == "epsg") {
      if (!parseWhole(value, g.epsg) || g.epsg <= 0) throw bad("");
      haveEpsg = true;
    } else {
      double& field = key == "ox" ? g.ox : g.oy;
      if (!parseWhole(value, field) || !std::isfinite(field)) throw bad("");
      (key == "ox" ? haveOx : haveOy) = true;
    }
  }
  for (auto [name, present] : {std::pair{"epsg", haveEpsg}, {"ox", haveOx}, {"oy", haveOy}})
    if (!present) throw std::runtime_error(std::string("missing ") + name + " in " + path);
  // The local coordinates are metres east and north: anything else (degrees of EPSG:4326,
  // feet) would place the orthophoto somewhere else entirely.
  key = "epsg";
  value = std::to_string(g.epsg);
  switch (epsgKind(g.epsg)) {
    case EpsgKind::ProjectedMetres:
      break;
    case EpsgKind::Other:
      throw bad(" (not a projected system in metres)");
    case EpsgKind::Unknown:
      throw bad(" (not an EPSG system PROJ knows)");
    case EpsgKind::NoDatabase:
      throw std::runtime_error("no PROJ database to check epsg " + value + " of " + path);
  }
  return g;
}

}  // namespace skylay
