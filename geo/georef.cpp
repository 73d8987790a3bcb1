#include "geo/georef.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "core/format.h"
#include "core/text_file.h"

namespace skylay {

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
  std::string key;
  while (in >> key) {
    if (key == "epsg") {
      if (!(in >> g.epsg)) break;
    } else if (key == "ox") {
      if (!(in >> g.ox)) break;
    } else if (key == "oy") {
      if (!(in >> g.oy)) break;
    }
  }
  return g;
}

}  // namespace skylay
