/*
 * Checks what happens around the commands: how the first word picks one, and how the program finds
 * a PROJ database near its own executable. The database tests build a small folder tree in a
 * temporary directory, copy an executable into it and plant proj.db files at the candidate places.
 * A probe then prints the resulting variables, and a last test repeats the idea with a copy of
 * skylay and a real coordinate transform.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/test_support.h"
#include "support/tiff_fixture.h"

namespace skylay::test {
namespace {

namespace fs = std::filesystem;

void plantDb(const fs::path& shareProj) {
  fs::create_directories(shareProj);
  // One byte is enough for a search that looks for the file, yet it is no usable database; the
  // last test depends on that.
  std::ofstream(shareProj / "proj.db") << "x";
}

struct DispatchCase {
  std::vector<std::string> args;
  int status;
  std::string err;
};

TEST(FrontEnd, DispatchStatusesAndMessages) {
  // Command names must match in full and in case: neither "ORTHO" nor the prefix "orth" is
  // accepted. The last row has the right shape, so it gets as far as the file and ends with 1
  // instead of 2.
  const DispatchCase cases[] = {
      {{}, 2, "usage: skylay prep|sfm|run|ortho|crop|clip|align|shift|satclip|superres|tiles ...\n"
              "skylay --help says what each command does\n"},
      {{"Ortho"}, 2, "unknown command Ortho\n"},
      {{"ORTHO"}, 2, "unknown command ORTHO\n"},
      {{"orth"}, 2, "unknown command orth\n"},
      {{""}, 2, "unknown command \n"},
      {{"shift"}, 2, "usage: skylay shift <tif> <east_m> <north_m>\n"},
      {{"shift", "a.tif", "1"}, 2, "usage: skylay shift <tif> <east_m> <north_m>\n"},
      {{"shift", "/nonexistent/a.tif", "1", "2"}, 1, "error: cannot open /nonexistent/a.tif\n"},
  };
  for (const DispatchCase& c : cases) {
    RunResult r = skylay(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_EQ(r.out, "") << label;
  }
}

// A copy of an executable in a folder of its own, with proj.db candidates beside it.
class ProjDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // The extra level keeps root/share/proj, the candidate above the executable, inside the
    // temporary directory too.
    root_ = dir_.path() / "root";
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    fs::copy_file(PROJ_PROBE_EXE, bin_ / "probe");
    fs::permissions(bin_ / "probe", fs::perms::owner_all);
  }
  // Runs the copy through a path with a dot segment, as a parent process might.
  RunResult probe(const std::map<std::string, std::string>& env) {
    // Starts with both variables unset, so the settings of the machine running the tests cannot
    // decide the result; a test's own entries then replace these.
    std::map<std::string, std::string> e = {{"PROJ_DATA", kUnset}, {"PROJ_LIB", kUnset}};
    for (const auto& [k, v] : env) e[k] = v;
    return run((bin_ / "." / "probe").string(), {}, e);
  }
  TempDir dir_;
  fs::path root_, bin_;
};

TEST_F(ProjDiscovery, CandidateBesideExecutable) {
  plantDb(bin_ / "share" / "proj");
  RunResult r = probe({});
  EXPECT_EQ(r.out, "PROJ_DATA=" + fs::weakly_canonical(bin_ / "share" / "proj").string() + "\n");
}

TEST_F(ProjDiscovery, CandidateAboveExecutableIsCanonical) {
  plantDb(root_ / "share" / "proj");
  RunResult r = probe({});
  std::string expected = fs::weakly_canonical(root_).string() + "/share/proj";
  EXPECT_EQ(r.out, "PROJ_DATA=" + expected + "\n");
  EXPECT_EQ(r.out.find(".."), std::string::npos);
}

TEST_F(ProjDiscovery, BothCandidatesPreferTheOneBesideExecutable) {
  plantDb(bin_ / "share" / "proj");
  plantDb(root_ / "share" / "proj");
  RunResult r = probe({});
  EXPECT_EQ(r.out, "PROJ_DATA=" + fs::weakly_canonical(bin_ / "share" / "proj").string() + "\n");
}

TEST_F(ProjDiscovery, NeitherCandidateChangesNothing) {
  EXPECT_EQ(probe({}).out, "PROJ_DATA unset PROJ_LIB unset\n");
}

TEST_F(ProjDiscovery, VariablesAlreadySetWin) {
  plantDb(bin_ / "share" / "proj");
  // Set but empty still counts as set, so the planted database is passed over.
  EXPECT_EQ(probe({{"PROJ_DATA", ""}}).out, "PROJ_DATA=\n");
  EXPECT_EQ(probe({{"PROJ_DATA", "/elsewhere"}}).out, "PROJ_DATA=/elsewhere\n");
  // PROJ_LIB set, even to a wrong folder: PROJ_DATA stays unset and PROJ_LIB is not touched.
  EXPECT_EQ(probe({{"PROJ_LIB", "/wrong"}}).out, "PROJ_DATA unset PROJ_LIB=/wrong\n");
}

TEST(FrontEnd, RealCopyOfSkylayUsesTheProjDatabaseBesideIt) {
  // A copy of skylay with an unusable proj.db beside it must take that database, so its
  // transforms fail; without the file the same copy converts as usual.
  TempDir dir;
  fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  fs::copy_file(skylayExe(), bin / "skylay");
  fs::permissions(bin / "skylay", fs::perms::owner_all);
  TestTiff t;
  // Longitude 15 is the central meridian of this zone, at easting 500000, which lies 50 m east of
  // the tie point.
  t.tieX = 499950;
  t.tieY = 4983000;  // around longitude 15, latitude 45 in EPSG:32633
  t.width = t.height = 100;
  writeTestTiff(dir.file("o.tif"), t, patternRgba(100, 100));
  const std::vector<std::string> args = {"crop", dir.file("o.tif"), "15", "45", "20", dir.file("c.jpg"), "32"};
  const std::map<std::string, std::string> env = {{"PROJ_DATA", kUnset}, {"PROJ_LIB", kUnset}};

  // Must run before the file is planted: its success shows that the copy and the arguments work,
  // so the later failure can be put down to the database.
  RunResult plain = run((bin / "skylay").string(), args, env);
  EXPECT_EQ(plain.status, 0) << plain.err;

  plantDb(bin / "share" / "proj");
  RunResult broken = run((bin / "skylay").string(), args, env);
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err, "error: cannot create transform EPSG:4326 -> EPSG:32633\n");
}

}  // namespace
}  // namespace skylay::test
