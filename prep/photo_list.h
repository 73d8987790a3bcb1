#pragma once
#include <string>
#include <vector>

namespace skylay {

// The JPEG files (.jpg or .jpeg, any case) directly inside a folder, by name in byte order.
// Throws "cannot open " + dir when it is not a readable folder.
std::vector<std::string> listPhotoFiles(const std::string& dir);

}  // namespace skylay
