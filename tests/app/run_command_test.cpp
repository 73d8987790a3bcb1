/*
 * Runs whole survey jobs through skylay run and checks which of the four stages do their work,
 * which are reused and which are skipped. A generated sample survey is shared by the tests, while
 * each test has its own output folder, since the reuse of a stage depends on what earlier runs
 * left there. The successive runs within a test therefore build on each other, and their order
 * cannot be changed freely. Stage progress is read from the printed output and condensed to one
 * letter per stage.
 */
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
    // With no sample there is no folder to rely on, so the fake program is not written either.
    if (!ok_) return;
    test::writeFile(path("colmap"), test::kFakeColmap);
    fs::permissions(path("colmap"), fs::perms::owner_all);
  }
  void SetUp() override {
    // The base class goes first, as it may already have decided on the sample. The check for a
    // colmap tool applies although the runs are pointed at the fake one.
    SampleSurveyTest::SetUp();
    if (!test::haveTool("colmap")) GTEST_SKIP() << "no colmap";
  }

  test::RunResult run(const std::string& out, std::vector<std::string> extra = {},
                      std::map<std::string, std::string> env = {}) {
    // A two-value option too, to be handed on whole.
    std::vector<std::string> args{"run",     path("images"), out, "--colmap", path("colmap"), "--threads", "2",
                                  "--gps-sigma", "1.5",          "3"};
    // Extra words follow the defaults, so a test can give --threads a second time.
    args.insert(args.end(), extra.begin(), extra.end());
    // emplace leaves an entry the caller already made for FAKE_MODEL as it is.
    env.emplace("FAKE_MODEL", path("model"));
    return test::skylay(args, env);
  }

  // Which stages ran ("r"), were reused ("-") or skipped ("s"), in order.
  static std::string stages(const std::string& out) {
    std::string s;
    for (const char* name : {"prep", "sfm", "ortho", "tiles"}) {
      const std::string line = std::string("/4 ") + name;
      // Takes the first mention of the stage and compares the 7 characters after its name: ":
      // reuse" gives "-", ": skipp" gives "s", and anything else, such as the line end, "r". A
      // stage that was never announced ends the string with "?", so a job that breaks off in sfm
      // reads "rr?".
      size_t at = out.find(line);
      if (at == std::string::npos) return s + "?";
      s += out.compare(at + line.size(), 7, ": reuse") == 0  ? "-"
           : out.compare(at + line.size(), 7, ": skipp") == 0 ? "s"
                                                              : "r";
    }
    return s;
  }
};

TEST_F(RunCommand, StagesRunOnceAndAgainWhenTheirInputsChange) {
  test::TempDir dir;
  const std::string out = dir.file("job");
  auto r = run(out);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stages(r.out), "rrrr");
  const char* inOrder[] = {"stage 1/4 prep\n", "PROGRESS 1/4\n", "stage 2/4 sfm\n", "10 of 10 photos registered\n",
                           "PROGRESS 2/4\n",   "stage 3/4 ortho\n", "PROGRESS 3/4\n", "stage 4/4 tiles\n",
                           " tiles in " ,     "PROGRESS 4/4\n"};
  // Each search starts where the last text was found, which checks the order. After a miss the
  // position stays, so one missing line does not make the later ones fail too.
  size_t at = 0;
  for (const char* line : inOrder) {
    const size_t found = r.out.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << r.out;
    if (found != std::string::npos) at = found;
  }
  EXPECT_TRUE(r.out.ends_with("orthophoto " + out + "/site_ortho.tif\nviewer " + out + "/web/index.html\n")) << r.out;
  for (const char* f : {"prep/use.txt", "model/0/images.txt", "site_ortho.tif", "site_dsm.tif", "site_preview.jpg",
                        "web/index.html", "web/leaflet.js"})
    EXPECT_TRUE(fs::exists(out + "/" + f)) << f;
  // run's --threads reaches sfm.
  EXPECT_NE(test::readFile(out + "/model/work/args_feature_extractor.txt").find("\n--SiftExtraction.num_threads\n2\n"),
            std::string::npos);

  r = run(out, {"--threads", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stages(r.out), "----") << "another thread count makes nothing stale";

  // A changed ortho option redoes ortho and the web map; the same option again, in either
  // spelling, is reused.
  r = run(out, {"--gsd", "0.5"});
  EXPECT_EQ(stages(r.out), "--rr");
  r = run(out, {"--gsd=0.5"});
  EXPECT_EQ(stages(r.out), "----");

  // A web map that went missing is made again, alone.
  fs::remove(out + "/web/index.html");
  r = run(out, {"--gsd", "0.5"});
  EXPECT_EQ(stages(r.out), "---r");
  EXPECT_TRUE(fs::exists(out + "/web/index.html"));

  // A failing stage leaves nothing to reuse: the next run does it again.
  fs::last_write_time(path("images/DJI_0005.JPG"), fs::file_time_type::clock::now());
  r = run(out, {"--gsd", "0.5"}, {{"FAKE_FAIL", "mapper"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(stages(r.out), "rr?");
  r = run(out, {"--gsd", "0.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  // prep had finished before the failure and is kept; sfm is done again although its options are
  // the same as in the failed run.
  EXPECT_EQ(stages(r.out), "-rrr");
  EXPECT_NE(r.out.find("\ndense points "), std::string::npos) << r.out;

  // sfm's --no-dense reaches sfm and counts as one of its inputs.
  r = run(out, {"--gsd", "0.5", "--no-dense"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stages(r.out), "-rrr");
  EXPECT_EQ(r.out.find("dense points"), std::string::npos) << r.out;

  // Leaving out --no-dense already changes sfm's inputs, so the first letter is the telling one:
  // --fresh redoes prep as well.
  r = run(out, {"--gsd", "0.5", "--fresh"});
  EXPECT_EQ(stages(r.out), "rrrr");
}

TEST_F(RunCommand, NoTilesEndsTheJobWithOrtho) {
  test::TempDir dir;
  const std::string out = dir.file("job");
  auto r = run(out, {"--no-tiles", "--gsd", "0.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The skipped stage still reports PROGRESS 4/4, so a reader of the output sees the job reach its
  // end.
  EXPECT_EQ(stages(r.out), "rrrs");
  EXPECT_NE(r.out.find("stage 4/4 tiles: skipped, --no-tiles\nPROGRESS 4/4\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("orthophoto " + out + "/site_ortho.tif\n")) << r.out;
  EXPECT_TRUE(fs::exists(out + "/site_ortho.tif"));
  EXPECT_FALSE(fs::exists(out + "/web"));

  // Without it, the next run adds the web map to the finished stages.
  r = run(out, {"--gsd", "0.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stages(r.out), "---r");
  EXPECT_TRUE(fs::exists(out + "/web/index.html"));
}

// Every value is checked before the first stage: nothing is printed or made.
TEST_F(RunCommand, UsageAndOptionValues) {
  test::TempDir dir;
  const std::string out = dir.file("job");
  auto r = test::skylay({"run", path("images")});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("usage: skylay run <image_dir> <out_dir>", 0), 0u) << r.err;
  // Runs in the same order as misuseLines below; the two arrays are matched by index and must stay
  // equally long.
  const test::RunResult misuse[] = {
      test::skylay({"run", path("images"), out, "--gsd"}),
      test::skylay({"run", path("images"), out, "--extent", "1", "2", "3"}),
      test::skylay({"run", path("images"), out, "--gsd", "1", "--gds", "1"}),
      test::skylay({"run", path("images"), out, "--no-tiles=yes"}),
  };
  const char* misuseLines[] = {"--gsd needs a value\n", "--extent needs 4 values\n", "unknown option --gds\n",
                               "--no-tiles takes no value\n"};
  for (size_t i = 0; i < std::size(misuse); ++i) {
    EXPECT_EQ(misuse[i].status, 2) << misuseLines[i];
    EXPECT_EQ(misuse[i].err.rfind("usage: skylay run ", 0), 0u) << misuse[i].err;
    EXPECT_TRUE(misuse[i].err.ends_with(misuseLines[i])) << misuse[i].err;
  }
  // Messages quote the value as typed: "1O" ends in a letter O, and 1e6 is a valid number,
  // 1000000, that lies above the limit of 100000. For the two-value --gps-sigma just the refused
  // -2 is quoted.
  const std::vector<std::pair<std::vector<std::string>, std::string>> values{
      {{"--gsd", "abc"}, "--gsd: not a number: abc"},
      {{"--gsd=5cm"}, "--gsd: not a number: 5cm"},
      {{"--extent", "0", "0", "10", "1O"}, "--extent: not a number: 1O"},
      {{"--cache-mb", "-1"}, "--cache-mb: must be >= 0: -1"},
      {{"--threads", "two"}, "--threads: not a number: two"},
      {{"--gps-sigma", "1", "-2"}, "--gps-sigma: must be > 0: -2"},
      {{"--max-image-size", "1e6"}, "--max-image-size: must be from 100 to 100000: 1e6"},
      {{"--matching", "vocab"}, "--matching: not auto, exhaustive, spatial or sequential: vocab"},
  };
  for (const auto& [extra, message] : values) {
    std::vector<std::string> args{"run", path("images"), out};
    args.insert(args.end(), extra.begin(), extra.end());
    r = test::skylay(args);
    EXPECT_EQ(r.status, 1) << message;
    EXPECT_EQ(r.err, "error: " + message + "\n");
    EXPECT_EQ(r.out, "");
  }
  // Holds for all the calls above together, as they share one output path: had any of them started
  // a stage, the folder could be there.
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace skylay
