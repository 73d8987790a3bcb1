#pragma once
#include <string>
#include <string_view>

namespace skylay {

// Creates or truncates the file and writes the text; throws "cannot create " + path when
// the file cannot be created or not all of it reaches the disk (a full disk shows at close).
void writeTextFile(const std::string& path, std::string_view text);

}  // namespace skylay
