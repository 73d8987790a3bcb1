// prep on the generated sample survey, whose truth says which photos it must keep and where
// their cameras were.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "support/test_support.h"

namespace skylay {
namespace {

namespace fs = std::filesystem;

// What the test keeps of a row in truth/photos.txt: the kind of photo, the local camera centre and
// the gimbal yaw.
struct TruePhoto {
  std::string kind;
  double x, y, z, yaw;
};

// One generated survey: what names the test instance, options go to the generator after the common
// ones, and epsg is the code prep must report.
struct Survey {
  const char* what;
  std::vector<std::string> options;
  const char* epsg;
};

class PrepOnSampleSurvey : public testing::TestWithParam<Survey> {};

// Generates a survey, runs prep on it and compares the results with the generator's truth files.
// The kinds counted in the truth table predict the report, and its rows of kind survey, in table
// order, predict use.txt.
TEST_P(PrepOnSampleSurvey, KeepsTheNadirPhotosAtTheirCameraCentres) {
  if (!fs::exists(test::sampleExe())) GTEST_SKIP() << "no skylay-sample";
  test::TempDir dir;
  const std::string s = dir.file("survey");
  std::vector<std::string> args = {s, "--size", "320x240", "--lines", "2", "--per-line", "5",
                                   "--points", "500"};
  args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
  auto gen = test::run(test::sampleExe(), args);
  ASSERT_EQ(gen.status, 0) << gen.err;

  std::vector<std::string> order;
  std::map<std::string, TruePhoto> truth;
  std::map<std::string, int> kinds;
  std::istringstream table(test::readFile(s + "/truth/photos.txt"));
  for (std::string line; std::getline(table, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string name, kind;
    double x, y, z, lon, lat, height, yaw;
    ASSERT_TRUE(f >> name >> kind >> x >> y >> z >> lon >> lat >> height >> yaw) << line;
    truth[name] = {kind, x, y, z, yaw};
    order.push_back(name);
    ++kinds[kind];
  }
  // prep needs enough kept photos to succeed, so a survey that is too small stops here rather than
  // looking like a prep failure.
  ASSERT_GT(kinds["survey"], 3);

  const std::string out = dir.file("out");
  fs::create_directory(out);
  auto r = test::skylay({"prep", s + "/images", s + "/list.txt", out});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string report;
  // prep prints a skip line only for a count above zero, in the order take-off/landing, GPS,
  // oblique.
  if (int n = kinds["takeoff"] + kinds["landing"])
    report += std::to_string(n) + " photos from take-off/landing skipped\n";
  if (kinds["nogps"]) report += std::to_string(kinds["nogps"]) + " photos without GPS skipped\n";
  if (kinds["oblique"]) report += std::to_string(kinds["oblique"]) + " oblique photos skipped\n";
  EXPECT_EQ(r.out, report + std::to_string(kinds["survey"]) + " photos, EPSG:" + GetParam().epsg + "\n");

  std::string survey;
  for (const std::string& name : order)
    if (truth[name].kind == "survey") survey += name + "\n";
  EXPECT_EQ(test::readFile(out + "/use.txt"), survey);
  EXPECT_EQ(test::readFile(out + "/georef.txt"), test::readFile(s + "/georef.txt"));

  for (const char* file : {"/ref.txt", "/gps.txt"}) {
    std::istringstream lines(test::readFile(out + file));
    int n = 0;
    for (std::string line; std::getline(lines, line); ++n) {
      std::istringstream f(line);
      std::string name;
      double x, y, z, yaw;
      ASSERT_TRUE(f >> name >> x >> y >> z) << line;
      SCOPED_TRACE(line);
      const TruePhoto& t = truth.at(name);
      EXPECT_NEAR(x, t.x, 1e-3);
      EXPECT_NEAR(y, t.y, 1e-3);
      EXPECT_NEAR(z, t.z, 1e-3);
      // Rows of gps.txt carry a yaw and rows of ref.txt don't, so for ref.txt this read fails and
      // the check is passed over.
      if (f >> yaw) {
        EXPECT_NEAR(yaw, t.yaw, 1e-9);
      }
    }
    // Without this count, a file with missing rows or none at all would pass the loop above.
    EXPECT_EQ(n, kinds["survey"]) << file;
  }

  // The calibration keys hold fx, cx and cy of the model's camera.
  std::istringstream cameras(test::readFile(s + "/model/cameras.txt"));
  std::string line, model;
  // Skips comments and blank lines, leaving the first camera row in line.
  while (std::getline(cameras, line) && (line.empty() || line[0] == '#')) {
  }
  std::istringstream cam(line);
  int id, w, h;
  double fx, fy, cx, cy;
  ASSERT_TRUE(cam >> id >> model >> w >> h >> fx >> fy >> cx >> cy) << line;
  std::istringstream written(test::readFile(out + "/camera.txt"));
  double f1, f2, c1, c2;
  ASSERT_TRUE(written >> f1 >> f2 >> c1 >> c2);
  // camera.txt holds the focal length twice, then cx and cy, so f2 must repeat f1.
  EXPECT_NEAR(f1, fx, 1e-6);
  EXPECT_EQ(f2, f1);
  // camera.txt has pixel centres at whole numbers, the COLMAP model at +0.5.
  EXPECT_NEAR(c1, cx - 0.5, 1e-6);
  EXPECT_NEAR(c2, cy - 0.5, 1e-6);
}

// The second survey covers the southern hemisphere and the misspelt longitude key. Longitude 21
// gives floor(201 / 6) + 1 = zone 34, hence 32734.
INSTANTIATE_TEST_SUITE_P(
    Surveys, PrepOnSampleSurvey,
    testing::Values(Survey{"north", {"--seed", "3"}, "32633"},
                    Survey{"south_longtitude",
                           {"--seed", "4", "--longtitude", "--lat", "-33.9", "--lon", "21"},
                           "32734"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace skylay
