#pragma once
// Helpers shared by the fuzz targets: the readers under test take paths, so each input is
// written to files in a scratch folder of this process first.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace skylay::fuzz {

// A folder of this process (in memory where /dev/shm exists), removed at exit.
inline const std::string& scratchDir() {
  static const std::string dir = [] {
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/skylay-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    static std::string removeAtExit;
    removeAtExit = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removeAtExit, ignored);
    });
    return pattern;
  }();
  return dir;
}

// Writes bytes to name inside the scratch folder (replacing it) and returns the path.
inline std::string writeScratch(const std::string& name, std::string_view bytes) {
  const std::string path = scratchDir() + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
  return path;
}

// Cuts the input at each occurrence of `separator` into at most `parts` pieces (the last
// piece keeps any further separators); missing pieces are empty.
inline std::vector<std::string_view> cut(const uint8_t* data, size_t size, std::string_view separator,
                                         size_t parts) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> pieces;
  while (pieces.size() + 1 < parts) {
    const size_t at = rest.find(separator);
    if (at == std::string_view::npos) break;
    pieces.push_back(rest.substr(0, at));
    rest.remove_prefix(at + separator.size());
  }
  pieces.push_back(rest);
  pieces.resize(parts);
  return pieces;
}

// Keeps what the code under test prints on standard output out of the fuzzer's log.
inline void silenceStdout() {
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
}

}  // namespace skylay::fuzz
