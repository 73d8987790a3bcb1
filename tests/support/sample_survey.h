#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace skylay::test {

// A sample survey made once per test suite by the real generator. A suite derives from
// SampleSurveyTest<Itself> and calls generate() with the generator's options from its
// SetUpTestSuite; its tests skip when the generator was not built.
template <class Suite>
class SampleSurveyTest : public ::testing::Test {
 protected:
  static void generate(const std::vector<std::string>& options) {
    if (!std::filesystem::exists(sampleExe())) return;
    dir_ = new TempDir;
    std::vector<std::string> args{dir_->file("s")};
    args.insert(args.end(), options.begin(), options.end());
    const RunResult gen = run(sampleExe(), args);
    ok_ = gen.status == 0;
    if (!ok_) std::cerr << gen.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "no skylay-sample";
    ASSERT_TRUE(ok_) << "skylay-sample failed";
  }
  // A path inside the generated survey folder.
  static std::string path(const std::string& name) { return dir_->file("s/" + name); }

  static inline TempDir* dir_ = nullptr;
  static inline bool ok_ = false;
};

}  // namespace skylay::test
