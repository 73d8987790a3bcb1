/*
 * Runs small generated models through the ONNX session wrapper and checks the output's values,
 * type and shape as well as the errors that come back. Each test that needs the runtime library
 * skips itself when the library is absent, before it builds a model.
 */
#include "satellite/onnx_runtime.h"

#include <gtest/gtest.h>

#include "onnx_test_models.h"

namespace skylay {
namespace {

const int64_t kShape[] = {1, 4, 128, 128};

// Values climb from 0 to 0.999 and start over after 1000 elements, so neighbouring pixels differ
// and a misplaced one shows.
std::vector<float> ramp() {
  std::vector<float> v(4 * 128 * 128);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 1000) * 0.001f;
  return v;
}

std::string failure(auto&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

TEST(OnnxRuntime, RunsModelOverCallerBuffer) {
  SKIP_WITHOUT_ONNX_RUNTIME();
  test::TempDir dir;
  OnnxSession session(test::makeOnnxModel(dir, "resize"), "test", 0);
  auto input = ramp();
  for (int pass = 0; pass < 2; ++pass) {
    OnnxValue out = session.run("lr", input, kShape, "sr");
    ASSERT_TRUE(out.isTensor());
    EXPECT_EQ(out.elementType(), kOnnxFloat);
    EXPECT_EQ(out.shape(), (std::vector<int64_t>{1, 4, 512, 512}));
    const float* sr = static_cast<const float*>(out.data());
    // The model repeats each input pixel 4 x 4 times. The last sample, b = 3, y = 511, x = 510,
    // maps to row 127, column 127, which is input element 65535, the very last.
    for (int b : {0, 3})
      for (int y : {0, 5, 511})
        for (int x : {0, 6, 510})
          ASSERT_EQ(sr[(size_t(b) * 512 + y) * 512 + x], input[(size_t(b) * 128 + y / 4) * 128 + x / 4]);
    // The input tensor wraps the buffer: a change shows in the next run.
    for (float& v : input) v += 1.0f;
  }
}

TEST(OnnxRuntime, ReportsTypeAndShapeOfOtherOutputs) {
  SKIP_WITHOUT_ONNX_RUNTIME();
  test::TempDir dir;
  auto input = ramp();
  OnnxSession half(test::makeOnnxModel(dir, "half"), "test", 1);
  EXPECT_EQ(half.run("lr", input, kShape, "sr").shape(), (std::vector<int64_t>{1, 4, 256, 256}));
  OnnxSession dbl(test::makeOnnxModel(dir, "double"), "test", 0);
  EXPECT_EQ(onnxTypeName(dbl.run("lr", input, kShape, "sr").elementType()), "double");
  EXPECT_EQ(onnxTypeName(1), "float");
  EXPECT_EQ(onnxTypeName(99), "type 99");
}

TEST(OnnxRuntime, PassesRuntimeMessagesThrough) {
  SKIP_WITHOUT_ONNX_RUNTIME();
  test::TempDir dir;
  std::string missing = failure([&] { OnnxSession(dir.file("none.onnx"), "test", 0); });
  EXPECT_NE(missing.find("Load model from " + dir.file("none.onnx") + " failed:"), std::string::npos)
      << missing;
  EXPECT_NE(missing.find("File doesn't exist"), std::string::npos) << missing;
  test::writeFile(dir.file("junk.onnx"), "not a model");
  EXPECT_NE(failure([&] { OnnxSession(dir.file("junk.onnx"), "test", 0); }), "no failure");

  OnnxSession session(test::makeOnnxModel(dir, "noname"), "test", 0);
  auto input = ramp();
  EXPECT_EQ(failure([&] { session.run("lr", input, kShape, "sr"); }), "Invalid input name: lr");
  // 1 x 4 x 64 x 256 is 65536 elements, just as many as in kShape, so the buffer size fits and the
  // shape alone is wrong.
  const int64_t wrong[] = {1, 4, 64, 256};
  EXPECT_NE(failure([&] { session.run("x", input, wrong, "sr"); }), "no failure");
}

}  // namespace
}  // namespace skylay
