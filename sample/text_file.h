#pragma once
#include <cstdio>
#include <string>

namespace skylay::sample {

// An output text file for printf-style writing. close() fails with "cannot create " +
// path when anything could not be written; the destructor closes silently.
class TextFile {
 public:
  explicit TextFile(const std::string& path);
  ~TextFile();
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;

  FILE* get() const { return file_; }
  void close();

 private:
  std::string path_;
  FILE* file_ = nullptr;
};

}  // namespace skylay::sample
