#pragma once
#include <string>

#include "support/test_support.h"

namespace skylay::test {

// Writes the model `kind` of tests/satellite/make_onnx_model.py into `dir` and returns its path.
std::string makeOnnxModel(const TempDir& dir, const std::string& kind);

// True when the runtime library that dev.sh installs sits in lib/ beside the executables.
bool haveOnnxRuntime();

}  // namespace skylay::test

#define SKIP_WITHOUT_ONNX_RUNTIME()                                                        \
  do {                                                                                     \
    if (!skylay::test::haveOnnxRuntime())                                                  \
      GTEST_SKIP() << "no lib/libonnxruntime.so.1 beside the executable (scripts/dev.sh deps)"; \
  } while (0)
