/*
 * Builds test models by running a Python script, and looks for the runtime library in lib/ beside
 * the executable.
 */
#include "onnx_test_models.h"

#include <filesystem>
#include <stdexcept>

namespace skylay::test {

std::string makeOnnxModel(const TempDir& dir, const std::string& kind) {
  std::string path = dir.file(kind + ".onnx");
  auto r = run("/usr/bin/python3",
               {std::string(SKYLAY_SOURCE_DIR) + "/tests/satellite/make_onnx_model.py", kind, path});
  // Passing on the script's error output shows why a model could not be built.
  if (r.status != 0) throw std::runtime_error("cannot build test model " + kind + ": " + r.err);
  return path;
}

bool haveOnnxRuntime() {
  return std::filesystem::exists(std::filesystem::path(skylayExe()).parent_path() / "lib" /
                                 "libonnxruntime.so.1");
}

}  // namespace skylay::test
