#pragma once
#include <cstdint>
#include <string>

namespace skylay {

// A project's coordinate system (EPSG code) and local origin: local x = easting - ox,
// y = northing - oy. Written by prep as georef.txt, read by ortho.
struct Georef {
  int32_t epsg = 0;
  double ox = 0;
  double oy = 0;

  // Writes the three lines "epsg", "ox", "oy" (12 significant digits); throws
  // "cannot create " + path when the file cannot be created or fully written.
  void save(const std::string& path) const;
  // Reads keys in any order, skipping stray words; throws "cannot open " + path, and
  // names the file and the value when a key is missing, a value does not parse, ox or oy
  // is not finite, or epsg is not a projected system in metres known to PROJ.
  static Georef load(const std::string& path);
};

}  // namespace skylay
