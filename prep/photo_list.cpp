/*
 * Builds a folder's photo list by testing each entry's name first and its file type second, then
 * sorting what remains.
 */
#include "prep/photo_list.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>

namespace skylay {

namespace {

bool isJpegName(const std::string& name) {
  size_t dot = name.rfind('.');
  // A leading dot does not count, so a file named just .jpg has no extension and is refused.
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "jpg" || ext == "jpeg";
}

}  // namespace

std::vector<std::string> listPhotoFiles(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw std::runtime_error("cannot open " + dir);
  std::vector<std::string> names;
  for (const fs::directory_entry& e : it) {
    std::string name = e.path().filename().string();
    // A name with a line break could not stand in an image list.
    if (name.find_first_of("\r\n") != std::string::npos || !isJpegName(name)) continue;
    if (e.is_regular_file(ec)) names.push_back(std::move(name));
  }
  // Directory iteration order is unspecified, so sorting is what makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace skylay
