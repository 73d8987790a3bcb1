#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace skylay::test {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs an executable with arguments (no shell), capturing both streams. `env` entries
// are set in the child; an entry with an empty optional-like value "\x01" is unset.
RunResult run(const std::string& exe, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env = {});
// Runs the skylay executable.
RunResult skylay(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {});
// Runs any command line through /bin/sh (for gdalinfo and other outside tools).
RunResult shell(const std::string& command);

// The value that makes run() unset a variable in the child.
inline const std::string kUnset = "\x01";

// A fresh folder removed when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string skylayExe();
std::string sampleExe();
// ../shared/data beside the project; empty when absent (as on a user's clone).
std::string sharedData();
bool haveTool(const std::string& name);

// Other names of an existing file: path/./name, a symlink and a hard link beside it
// (named name + ".symlink" and name + ".hardlink"), and its own spelling first.
std::vector<std::string> sameFileSpellings(const std::string& path);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

}  // namespace skylay::test

// Skips the current test when ../shared/data is absent.
#define SKIP_WITHOUT_SHARED_DATA()                                  \
  do {                                                              \
    if (skylay::test::sharedData().empty()) GTEST_SKIP() << "no ../shared/data"; \
  } while (0)

#define SKIP_WITHOUT_TOOL(name)                                     \
  do {                                                              \
    if (!skylay::test::haveTool(name)) GTEST_SKIP() << "no " << name; \
  } while (0)
