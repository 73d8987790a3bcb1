#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_colmap.h"
#include "support/sample_survey.h"
#include "support/test_support.h"

namespace skylay {
namespace {

namespace fs = std::filesystem;

// `skylay run` with the fake COLMAP, whose mapper hands back the sample's own model.
class RunCommand : public test::SampleSurveyTest<RunCommand> {
 protected:
  static void SetUpTestSuite() {
    generate({"--size", "400x300", "--lines", "2", "--per-line", "5", "--points", "1500"});
    if (!ok_) return;
    test::writeFile(path("colmap"), test::kFakeColmap);
    fs::permissions(path("colmap"), fs::perms::owner_all);
  }
  void SetUp() override {
    SampleSurveyTest::SetUp();
    if (!test::haveTool("colmap")) GTEST_SKIP() << "no colmap";
  }

  test::RunResult run(const std::string& out, std::vector<std::string> extra = {},
                      std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args{"run", path("images"), out, "--colmap", path("colmap"), "--threads", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    env.emplace("FAKE_MODEL", path("model"));
    return test::skylay(args, env);
  }

  // Which stages ran ("r") or were reused ("-"), in order.
  static std::string stages(const std::string& out) {
    std::string s;
    for (const char* name : {"prep", "sfm", "ortho"}) {
      const std::string line = std::string("/3 ") + name;
      size_t at = out.find(line);
      if (at == std::string::npos) return s + "?";
      s += out.compare(at + line.size(), 7, ": reuse") == 0 ? "-" : "r";
    }
    return s;
  }
};

TEST_F(RunCommand, StagesRunOnceAndAgainWhenTheirInputsChange) {
  test::TempDir dir;
  const std::string out = dir.file("job");
  auto r = run(out);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stages(r.out), "rrr");
  for (const char* line : {"stage 1/3 prep\n", "PROGRESS 1/3\n", "stage 2/3 sfm\n", "PROGRESS 2/3\n",
                           "stage 3/3 ortho\n", "10 of 10 photos registered\n", "PROGRESS 3/3\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  EXPECT_LT(r.out.find("PROGRESS 1/3"), r.out.find("stage 2/3"));
  for (const char* f : {"prep/use.txt", "model/0/images.txt", "site_ortho.tif", "site_dsm.tif", "site_preview.jpg"})
    EXPECT_TRUE(fs::exists(out + "/" + f)) << f;

  r = run(out, {"--threads", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stages(r.out), "---") << "another thread count makes nothing stale";

  // A changed ortho option redoes ortho only; the same option again is reused.
  r = run(out, {"--gsd", "0.5"});
  EXPECT_EQ(stages(r.out), "--r");
  r = run(out, {"--gsd", "0.5"});
  EXPECT_EQ(stages(r.out), "---");

  // A failing stage leaves nothing to reuse: the next run does it again.
  fs::last_write_time(path("images/DJI_0005.JPG"), fs::file_time_type::clock::now());
  r = run(out, {"--gsd", "0.5"}, {{"FAKE_FAIL", "mapper"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(stages(r.out), "rr?");
  r = run(out, {"--gsd", "0.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stages(r.out), "-rr");

  r = run(out, {"--gsd", "0.5", "--fresh"});
  EXPECT_EQ(stages(r.out), "rrr");
}

TEST_F(RunCommand, UsageAndOptionValues) {
  auto r = test::skylay({"run", path("images")});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("usage: skylay run <image_dir> <out_dir>", 0), 0u) << r.err;
  r = test::skylay({"run", path("images"), "out", "--gsd"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: --gsd needs 1 value\n");
  r = test::skylay({"run", path("images"), "out", "--extent", "1", "2", "3"});
  EXPECT_EQ(r.err, "error: --extent needs 4 values\n");
  r = test::skylay({"run", path("images"), "out", "--gsd", "1", "--gds", "1"});
  EXPECT_EQ(r.err, "error: unknown option --gds\n");
}

}  // namespace
}  // namespace skylay
