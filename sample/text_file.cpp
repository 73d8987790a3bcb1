/*
 * Wraps a C output stream so that write failures surface in close(), which callers must reach
 * before the destructor cleans up silently.
 */
#include "sample/text_file.h"

#include <stdexcept>

namespace skylay::sample {

TextFile::TextFile(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "w")) {
  if (!file_) throw std::runtime_error("cannot create " + path);
}

TextFile::~TextFile() {
  if (file_) std::fclose(file_);
}

void TextFile::close() {
  if (!file_) return;
  // Read the error flag before fclose, which ends the stream and can itself fail while flushing.
  bool bad = std::ferror(file_) != 0;
  bad = std::fclose(file_) != 0 || bad;
  file_ = nullptr;
  if (bad) throw std::runtime_error("cannot create " + path_);
}

}  // namespace skylay::sample
