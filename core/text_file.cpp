/*
 * Writes a whole text to a file, byte for byte.
 */
#include "core/text_file.h"

#include <cstdio>
#include <stdexcept>

namespace skylay {

void writeTextFile(const std::string& path, std::string_view text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + path);
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose stands first so that a short write cannot skip closing the file.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) throw std::runtime_error("cannot create " + path);
}

}  // namespace skylay
