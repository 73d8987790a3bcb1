/*
 * Runs the skylay sfm command as a separate program on small generated surveys and checks its exit
 * status, its messages and the model folders it leaves. Most tests put a fake COLMAP script in
 * place of the real one; environment variables tell it which step fails and which prepared model
 * the mapper hands over, and it records its arguments in the work folder for the tests to read
 * back. Each fixture first generates a survey and runs prep on it, because sfm takes its photo
 * list and camera from the prep folder. The last fixture runs the real COLMAP and compares the
 * result with the generator's true positions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "model/colmap_model.h"
#include "model/colmap_writer.h"
#include "sfm/georeferenced_adjustment.h"
#include "support/bent_survey.h"
#include "support/fake_colmap.h"
#include "support/sample_survey.h"
#include "support/test_support.h"

namespace skylay {
namespace {

namespace fs = std::filesystem;

// The survey has 2 lines of 5 photos, which is where the "of 10" in the expected messages comes
// from. The generated folder is shared by the tests of this suite, so a test that changes
// something works in its own temporary folder.
class SfmCommand : public test::SampleSurveyTest<SfmCommand> {
 protected:
  static void SetUpTestSuite() {
    generate({"--size", "400x300", "--lines", "2", "--per-line", "5", "--points", "1500"});
    // Without a generated survey there is nothing for prep to read, so the failure is left in ok_
    // and the rest is skipped.
    if (!ok_) return;
    const test::RunResult r =
        test::skylay({"prep", path("images"), path("list.txt"), path("prep")});
    ok_ = r.status == 0;
    test::writeFile(path("colmap"), test::kFakeColmap);
    // A file without the execute bit is reported as "colmap not found", so the script must be made
    // executable before a test passes it to --colmap.
    fs::permissions(path("colmap"), fs::perms::owner_all);
  }

  // Runs sfm with the shared photos, prep folder and fake COLMAP. The map sets environment
  // variables for the child, which is how a test steers the fake. Tests that need another prep
  // folder or no --colmap call test::skylay themselves.
  test::RunResult sfm(const std::string& modelDir, const std::map<std::string, std::string>& env,
                      std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"sfm", path("images"), path("prep"), modelDir, "--colmap",
                                  path("colmap"), "--threads", "3"};
    // Extra options go last, behind the paths and the fixed options. The fixed --threads 3 is the
    // value the argument test later looks for in what COLMAP was given.
    args.insert(args.end(), extra.begin(), extra.end());
    return test::skylay(args, env);
  }

  // Lines of a recorded argument file.
  static std::vector<std::string> lines(const std::string& file) {
    std::vector<std::string> out;
    std::istringstream in(test::readFile(file));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Gives the argument that follows the first occurrence of option. With {"--a", "3"}, "--a" gives
  // "3". An option that is missing, or that stands last with nothing behind it, gives "(absent)",
  // which then shows up in the failed comparison.
  static std::string after(const std::vector<std::string>& args, const std::string& option) {
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == option) return args[i + 1];
    return "(absent)";
  }

  // A copy of the sample's text model holding only the photos named.
  std::string modelWith(const test::TempDir& dir, const std::set<std::string>& names,
                        const std::string& folder = "fake_model") {
    const std::string out = dir.file(folder);
    fs::create_directories(out);
    fs::copy_file(path("model/cameras.txt"), out + "/cameras.txt");
    // The points are copied whole, so their tracks may still name photos that are left out of
    // images.txt.
    fs::copy_file(path("model/points3D.txt"), out + "/points3D.txt");
    std::istringstream in(test::readFile(path("model/images.txt")));
    std::string images, line, points;
    // COLMAP's text format gives each photo two lines: the pose, ending in the file name, and then
    // its observations.
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      // Read unconditionally, also for a photo that is dropped and when the line is empty.
      // Otherwise an observation line would be taken for the next pose and the pairs would slip.
      std::getline(in, points);
      // The name is what follows the last space, so this works for names without spaces, as the
      // sample's are.
      if (names.count(line.substr(line.rfind(' ') + 1))) images += line + "\n" + points + "\n";
    }
    test::writeFile(out + "/images.txt", images);
    return out;
  }
};

// Misuse of the command line ends with status 2 and the usage line; a well-formed option with a
// bad value ends with status 1 and one error line. The folders a, b and c are never set up, so the
// expected messages also show that options are checked before folders.
TEST_F(SfmCommand, UsageAndBadOptions) {
  auto r = test::skylay({"sfm", "a", "b"});
  EXPECT_EQ(r.status, 2);
  // rfind with position 0 can match at the very start only, so this is a prefix test.
  EXPECT_EQ(r.err.rfind("usage: skylay sfm <image_dir> <prep_dir> <model_dir>", 0), 0u) << r.err;
  // Misuse: the usage line, then the word that is wrong.
  const std::vector<std::pair<std::vector<std::string>, std::string>> misuse{
      {{"--gps-sigma", "1"}, "--gps-sigma needs 2 values"},
      {{"--colmap"}, "--colmap needs a value"},
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"--no-adjust=1"}, "--no-adjust takes no value"},
  };
  // A bad value: one error line naming the option and the text.
  const std::vector<std::pair<std::vector<std::string>, std::string>> values{
      {{"--threads", "4x"}, "--threads: not a number: 4x"},
      {{"--threads", "0"}, "--threads: must be from 1 to 1024: 0"},
      {{"--gps-sigma", "1", "nan"}, "--gps-sigma: not a finite number: nan"},
      {{"--gps-sigma=0", "1"}, "--gps-sigma: must be > 0: 0"},
      {{"--max-image-size", "3200px"}, "--max-image-size: not a number: 3200px"},
      {{"--max-image-size", "99"}, "--max-image-size: must be from 100 to 100000: 99"},
      {{"--matching", "vocab"}, "--matching: not auto, exhaustive, spatial or sequential: vocab"},
  };
  for (const auto& [extra, message] : misuse) {
    std::vector<std::string> args{"sfm", "a", "b", "c"};
    args.insert(args.end(), extra.begin(), extra.end());
    r = test::skylay(args);
    EXPECT_EQ(r.status, 2) << message;
    // Cuts out the last line of the error text. The text ends in a newline at size - 1, so the
    // search starts at size - 2 to find the newline before it. If there is none, npos + 1 wraps to
    // 0 and the whole text is compared.
    EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1), message + "\n");
  }
  for (const auto& [extra, message] : values) {
    std::vector<std::string> args{"sfm", "a", "b", "c"};
    args.insert(args.end(), extra.begin(), extra.end());
    r = test::skylay(args);
    EXPECT_EQ(r.status, 1) << message;
    // Compared whole, so a usage line or a second message would fail the test.
    EXPECT_EQ(r.err, "error: " + message + "\n");
  }
}

TEST_F(SfmCommand, ColmapMissing) {
  test::TempDir dir;
  const std::string message = "error: colmap not found: install Debian's colmap or pass --colmap\n";
  // PATH points at an empty folder, so a colmap installed on the test machine cannot be found.
  auto r = test::skylay({"sfm", path("images"), path("prep"), dir.file("m")}, {{"PATH", dir.path()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, message);
  r = test::skylay({"sfm", path("images"), path("prep"), dir.file("m"), "--colmap", dir.file("nope")});
  EXPECT_EQ(r.err, message);
  // This file exists but has no execute bit, and must be refused with the same message as a
  // missing one.
  test::writeFile(dir.file("not_executable"), "#!/bin/sh\n");
  r = test::skylay({"sfm", path("images"), path("prep"), dir.file("m"), "--colmap", dir.file("not_executable")});
  EXPECT_EQ(r.err, message);
  EXPECT_FALSE(fs::exists(dir.file("m"))) << "nothing is made before colmap is found";
}

TEST_F(SfmCommand, FailingStepNamesItsStatusAndLog) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string step, status;
  };
  const Case cases[] = {
      {{{"FAKE_FAIL", "feature_extractor"}}, "feature_extractor", "status 3"},
      {{{"FAKE_FAIL", "exhaustive_matcher"}}, "exhaustive_matcher", "status 3"},
      {{{"FAKE_KILL", "mapper"}}, "mapper", "killed by signal 9"},
  };
  // Each case gets a new folder, so a log read below cannot be left over from the case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    test::TempDir dir;
    auto r = sfm(dir.file("m"), c.env);
    // The message gives the log as an absolute, normalized path, so the expected one is built the
    // same way even if the temporary folder is relative.
    const std::string log = fs::absolute(dir.file("m/work/" + c.step + ".log")).lexically_normal().string();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: COLMAP " + c.step + " failed (" + c.status + "), see " + log + "\n");
    EXPECT_NE(test::readFile(log).find("fake " + c.step + " output"), std::string::npos);
  }
}

TEST_F(SfmCommand, FewerThanThreeRegistered) {
  test::TempDir dir;
  auto r = sfm(dir.file("m"), {});  // the mapper makes no model at all
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: only 0 of 10 photos registered: fewer than 3\n");
  // The part above passes without COLMAP installed; the part below needs the real program as well
  // as the fake.
  SKIP_WITHOUT_TOOL("colmap");
  // The mapper now hands over a model of two photos. Being below the minimum of three it is not
  // counted at all, so the message still says 0, not 2.
  r = sfm(dir.file("m"), {{"FAKE_MODEL", modelWith(dir, {"DJI_0003.JPG", "DJI_0004.JPG"})}});
  EXPECT_EQ(r.err, "error: only 0 of 10 photos registered: fewer than 3\n");
}

// Components that share photos: each photo counts once, and every component is exported.
TEST_F(SfmCommand, APhotoInTwoComponentsCountsOnce) {
  SKIP_WITHOUT_TOOL("colmap");
  test::TempDir dir;
  const std::vector<std::string> use = lines(path("prep/use.txt"));
  ASSERT_EQ(use.size(), 10u);
  // Seven photos in one, six in the other, three of them in both.
  const std::set<std::string> first(use.begin(), use.begin() + 7), second(use.begin() + 4, use.end());
  const std::string a = modelWith(dir, first, "a"), b = modelWith(dir, second, "b");
  const std::string modelDir = dir.file("m");
  auto r = sfm(modelDir, {{"FAKE_MODEL", a}, {"FAKE_MODEL2", b}}, {"--no-dense"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Seven and six photos with three shared make 7 + 6 - 3 = 10. Adding up the components without
  // regard to names would print 13.
  EXPECT_NE(r.out.find("\n10 of 10 photos registered\n"), std::string::npos) << r.out;
  // Taking everything from the last "model " to the end also checks that this is the final line of
  // the output. Scripts can rely on it for the list of folders.
  EXPECT_EQ(r.out.substr(r.out.rfind("model ")), "model " + modelDir + "/0," + modelDir + "/1\n");
}

// prep's camera files are read as strictly as the command line, and named in the message.
TEST_F(SfmCommand, ACameraFileThatIsNotNumbersIsRefusedByName) {
  test::TempDir dir;
  const std::string prep = dir.file("prep");
  // A private copy, since the cases overwrite camera files that the other tests read from the
  // shared prep folder.
  fs::copy(path("prep"), prep);
  const struct {
    const char* file;
    const char* text;
    std::string message;
  } cases[] = {
      {"colmap_camera.txt", "1000,1000,200.5,x\n", "colmap_camera.txt is not a number: x"},
      {"colmap_camera.txt", "1000,1000,200.5,150.5px\n", "colmap_camera.txt is not a number: 150.5px"},
      {"camera.txt", "1000 1000 nan 150\n", "camera.txt is not a finite number: nan"},
  };
  for (const auto& c : cases) {
    // The first two cases write this file again. The third does not, so camera.txt is then the
    // only camera file left, and the message must name it. That case comes last because its bad
    // camera.txt stays in the folder.
    fs::remove(prep + "/colmap_camera.txt");
    test::writeFile(prep + "/" + c.file, c.text);
    const test::RunResult r =
        test::skylay({"sfm", path("images"), prep, dir.file("m"), "--colmap", path("colmap")});
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.err, "error: " + prep + "/" + c.message + "\n");
  }
}

// What sfm hands COLMAP: no shell, the work folder, the camera from prep in COLMAP's pixel
// convention, and every photo with a position except take-off and landing.
TEST_F(SfmCommand, ArgumentsGivenToColmap) {
  SKIP_WITHOUT_TOOL("colmap");
  test::TempDir dir;
  const std::string modelDir = dir.file("m");
  fs::create_directories(modelDir + "/7");  // a stale component of an earlier run
  test::writeFile(modelDir + "/7/images.txt", "");
  std::set<std::string> all;
  for (const std::string& n : lines(path("prep/use.txt"))) all.insert(n);
  auto r = sfm(modelDir, {{"FAKE_MODEL", modelWith(dir, all)}}, {"--no-adjust"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string work = fs::absolute(modelDir + "/work").lexically_normal().string();

  auto extract = lines(work + "/args_feature_extractor.txt");
  ASSERT_GE(extract.size(), 2u);
  EXPECT_EQ(extract[0], work);
  EXPECT_EQ(extract[1], "offscreen");
  EXPECT_EQ(after(extract, "--ImageReader.camera_model"), "OPENCV");
  // The sample's camera, with the top-left pixel's centre at (0.5, 0.5), distortion free.
  auto cam = lines(path("prep/camera.txt"))[0];
  std::istringstream c(cam);
  double fx, fy, cx, cy;
  c >> fx >> fy >> cx >> cy;
  std::ostringstream want;
  // The parameters are compared as text, so the digits must come out alike. At the stream's
  // default of 6 digits, 1000.125 would be written as 1000.12 or 1000.13 and the comparison would
  // fail.
  want.precision(12);
  want << fx << "," << fy << "," << cx + 0.5 << "," << cy + 0.5 << ",0,0,0,0";
  EXPECT_EQ(after(extract, "--ImageReader.camera_params"), want.str());
  EXPECT_EQ(after(extract, "--SiftExtraction.num_threads"), "3");
  // Calibrated: tie points from the photos at full size, fainter ones included.
  EXPECT_EQ(after(extract, "--SiftExtraction.first_octave"), "0");
  EXPECT_EQ(after(extract, "--SiftExtraction.peak_threshold"), "0.004");
  auto listed = lines(work + "/images.txt");
  EXPECT_EQ(listed.size(), 12u) << "10 survey photos and 2 obliques";
  EXPECT_TRUE(std::count(listed.begin(), listed.end(), "DJI_0001.JPG") == 0) << "take-off stays out";

  auto matcher = lines(work + "/args_exhaustive_matcher.txt");
  EXPECT_EQ(after(matcher, "--SiftMatching.num_threads"), "3");
  auto mapper = lines(work + "/args_mapper.txt");
  // The calibrated focal length is held while the mapper may still refine the distortion, which
  // starts from the zeros above.
  EXPECT_EQ(after(mapper, "--Mapper.ba_refine_focal_length"), "0");
  EXPECT_EQ(after(mapper, "--Mapper.ba_refine_extra_params"), "1");

  // COLMAP is given 12 photos, but the total here is 10: the two obliques help the matching list
  // without counting as survey photos.
  EXPECT_NE(r.out.find("10 of 10 photos registered\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("GPS sigma used: "), std::string::npos) << "not adjusted: " << r.out;
  EXPECT_EQ(r.out.substr(r.out.rfind("model ")), "model " + modelDir + "/0\n");
  EXPECT_FALSE(fs::exists(modelDir + "/7"));
  Model m = readColmapText(modelDir + "/0");
  EXPECT_EQ(m.images.size(), 10u);
}

// The dense points come after COLMAP's; --no-dense leaves the model as COLMAP's points alone.
TEST_F(SfmCommand, DensePointsFollowColmapsAndNoDenseLeavesThemOut) {
  SKIP_WITHOUT_TOOL("colmap");
  test::TempDir dir;
  std::set<std::string> all;
  for (const std::string& n : lines(path("prep/use.txt"))) all.insert(n);
  const std::string fake = modelWith(dir, all);
  // Both runs start from the same fake model and differ in --no-dense alone, so whatever differs
  // between the two results comes from the dense step.
  auto sparse = sfm(dir.file("sparse"), {{"FAKE_MODEL", fake}}, {"--no-dense"});
  ASSERT_EQ(sparse.status, 0) << sparse.err;
  EXPECT_EQ(sparse.out.find("dense points"), std::string::npos) << sparse.out;
  auto dense = sfm(dir.file("dense"), {{"FAKE_MODEL", fake}});
  ASSERT_EQ(dense.status, 0) << dense.err;
  const size_t at = dense.out.find("\ndense points ");
  ASSERT_NE(at, std::string::npos) << dense.out;
  EXPECT_LT(at, dense.out.find(" photos registered\n")) << dense.out;
  // The sample's GPS is exact and its camera calibrated: the stated 1 m and 2 m come down,
  // the heights to the 2 cm floor.
  const size_t sigma = dense.out.find("\nGPS sigma used: ");
  ASSERT_NE(sigma, std::string::npos) << dense.out;
  // 17 is the length of "\nGPS sigma used: ", so stod starts at the first digit and stops at the
  // unit. The 15 below skips " m horizontal, " in the same way.
  EXPECT_LT(std::stod(dense.out.substr(sigma + 17)), 0.5) << dense.out;
  const size_t vertical = dense.out.find(" m horizontal, ", sigma);
  ASSERT_NE(vertical, std::string::npos) << dense.out;
  EXPECT_DOUBLE_EQ(std::stod(dense.out.substr(vertical + 15)), 0.02) << dense.out;

  const Model a = readColmapText(dir.file("sparse/0"), Tracks::Keep);
  const Model b = readColmapText(dir.file("dense/0"), Tracks::Keep);
  // Must stop the test on failure: the sizes are unsigned, so the difference below would wrap, and
  // the loop over a.points would read past the end of b.points.
  ASSERT_GT(b.points.size(), a.points.size());
  // 14 is the length of "\ndense points ". The number printed must equal the count of points added
  // to the file.
  EXPECT_EQ(std::stol(dense.out.substr(at + 14)), static_cast<long>(b.points.size() - a.points.size()));
  ASSERT_EQ(a.images.size(), b.images.size());
  for (size_t i = 0; i < a.images.size(); ++i) {
    EXPECT_NEAR(a.images[i].C.x, b.images[i].C.x, 1e-6);
    EXPECT_NEAR(a.images[i].C.z, b.images[i].C.z, 1e-6);
  }
  for (size_t i = 0; i < a.points.size(); ++i) {
    EXPECT_NEAR(a.points[i].z, b.points[i].z, 1e-6);
    ASSERT_EQ(a.points[i].track.size(), b.points[i].track.size());
    for (size_t k = 0; k < a.points[i].track.size(); ++k)
      EXPECT_EQ(a.points[i].track[k].pixel.u, b.points[i].track[k].pixel.u);
  }
  // Still a model COLMAP reads.
  const auto converted = test::shell("colmap model_converter --input_path " + dir.file("dense/0") +
                                     " --output_path " + dir.file("dense/0") + " --output_type BIN");
  EXPECT_EQ(converted.status, 0) << converted.err;
}

// A survey with consumer-grade GPS, prepared as photos without a calibration come out of prep.
class SfmUncalibrated : public test::SampleSurveyTest<SfmUncalibrated> {
 protected:
  static void SetUpTestSuite() {
    generate({"--size", "800x600", "--lines", "3", "--per-line", "6", "--points", "4000", "--gps-noise", "0.5"});
    if (!ok_) return;
    ok_ = test::skylay({"prep", path("images"), path("list.txt"), path("prep")}).status == 0;
    // Emptied after prep has run, because prep writes these files itself. Empty camera files are
    // what tells sfm that there is no calibration.
    for (const char* f : {"camera.txt", "colmap_camera.txt"}) test::writeFile(path("prep/") + f, "");
    test::writeFile(path("colmap"), test::kFakeColmap);
    fs::permissions(path("colmap"), fs::perms::owner_all);
  }
};

// Without a calibration the mapper's solution is kept and only placed on the GPS positions:
// on a model that is a least-squares optimum of noisy observations (as the mapper leaves it),
// the photos keep their relative positions and the camera stays as it was.
TEST_F(SfmUncalibrated, TheMappersSolutionIsPlacedNotBent) {
  SKIP_WITHOUT_TOOL("colmap");
  test::TempDir dir;
  const std::string prep = path("prep");

  // The tracks are needed twice: the noise is added to their pixels, and adjustToGps refuses a
  // model without observations.
  Model mapped = readColmapText(path("model"), Tracks::Keep);
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0, 0.8);  // a real flight's spread, many above 1 px
  for (Point3& p : mapped.points)
    for (Observation& o : p.track) o.pixel = {o.pixel.u + noise(rng), o.pixel.v + noise(rng)};
  std::vector<PositionPrior> datumOnly;
  // Each photo is tied to its own present centre with a sigma of 1000 m. That is far too weak to
  // work against the pixels, but it settles the position, rotation and scale of the whole block,
  // which the observations alone leave open.
  for (const Image& im : mapped.images) datumOnly.push_back({im.id, im.C, 1e3, 1e3, std::nullopt});
  AdjustmentOptions leastSquares;
  // With both limits at 10000 px, noise of about 1 px stays in the quadratic part of the loss and
  // is not dropped as an outlier. The result is thus a plain least-squares optimum, and any later
  // adjustment that weighs the observations differently would move the photos.
  leastSquares.lossScalePx = leastSquares.maxReprojectionPx = 1e4;
  leastSquares.refineDistortion = false;
  leastSquares.threads = 2;
  adjustToGps(mapped, datumOnly, leastSquares);
  fs::create_directories(dir.file("mapped"));
  writeColmapText(mapped, dir.file("mapped"));

  auto r = test::skylay({"sfm", path("images"), prep, dir.file("m"), "--colmap", path("colmap"), "--threads", "3",
                         "--no-dense"},
                        {{"FAKE_MODEL", dir.file("mapped")}});
  ASSERT_EQ(r.status, 0) << r.err;
  const Model out = readColmapText(dir.file("m/0"));
  std::map<std::string, Vec3> before;
  // Matched by file name, which does not depend on the ids or the order of photos in the output.
  for (const Image& im : mapped.images) before[im.name] = im.C;
  std::vector<Vec3> from, to;
  for (const Image& im : out.images) {
    from.push_back(before.at(im.name));
    to.push_back(im.C);
  }
  // 3 lines of 6 photos: every survey photo must be in the output, or the comparison below would
  // cover only some of them.
  ASSERT_EQ(from.size(), 18u);
  // Placing the model on the GPS may shift, turn and scale it as a whole. Fitting that similarity
  // and taking it out leaves only how far photos moved against each other.
  const Similarity s = estimateSimilarity(from, to, 1.0);
  double worst = 0;
  for (size_t i = 0; i < from.size(); ++i) worst = std::max(worst, test::distance3(applySimilarity(s, from[i]), to[i]));
  // The survey was generated with --gps-noise 0.5, so photos pulled one by one towards their GPS
  // positions would miss this limit clearly.
  EXPECT_LT(worst, 0.015) << "metres a photo moved against the others";
  EXPECT_DOUBLE_EQ(out.cameras.begin()->second.fx, mapped.cameras.begin()->second.fx);
  EXPECT_DOUBLE_EQ(out.cameras.begin()->second.k1, mapped.cameras.begin()->second.k1);
  // The self-calibration rests on COLMAP's own features.
  const std::string extract = test::readFile(dir.file("m/work/args_feature_extractor.txt"));
  // The recorded file has one argument per line, so the newlines on both sides match a whole
  // argument and not part of a longer one.
  for (const std::string option : {"--SiftExtraction.first_octave", "--SiftExtraction.peak_threshold",
                                   "--ImageReader.camera_params"})
    EXPECT_EQ(extract.find("\n" + option + "\n"), std::string::npos) << option;
}

// One real COLMAP run on a small survey: every photo registered, in the local frame, near
// its true position, with the calibrated focal length kept.
class SfmWithColmap : public test::SampleSurveyTest<SfmWithColmap> {
 protected:
  static void SetUpTestSuite() {
    generate({"--size", "640x480", "--lines", "2", "--per-line", "5", "--points", "1500"});
    if (ok_) ok_ = test::skylay({"prep", path("images"), path("list.txt"), path("prep")}).status == 0;
  }
};

TEST_F(SfmWithColmap, ReconstructsTheSurveyInTheLocalFrame) {
  SKIP_WITHOUT_TOOL("colmap");
  const std::string modelDir = path("m");
  // No --colmap here: the installed program is found through PATH.
  auto r = test::skylay({"sfm", path("images"), path("prep"), modelDir, "--threads", "4"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("10 of 10 photos registered\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.rfind("model ")), "model " + modelDir + "/0\n");
  for (const char* log : {"feature_extractor.log", "exhaustive_matcher.log", "mapper.log"})
    EXPECT_TRUE(fs::exists(modelDir + "/work/" + log)) << log;

  Model m = readColmapText(modelDir + "/0");
  ASSERT_EQ(m.images.size(), 10u);
  std::istringstream cam(test::readFile(path("prep/camera.txt")));
  double fx = 0;
  cam >> fx;
  // Equal, not merely close: the calibrated focal length must pass unchanged through the mapper,
  // the adjustment and the text files.
  EXPECT_DOUBLE_EQ(m.cameras.begin()->second.fx, fx);
  std::map<std::string, Vec3> truth;
  std::istringstream photos(test::readFile(path("truth/photos.txt")));
  for (std::string line; std::getline(photos, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string name, kind;
    Vec3 c;
    // The second column is read only to get past it to the coordinates.
    f >> name >> kind >> c.x >> c.y >> c.z;
    truth[name] = c;
  }
  for (const Image& im : m.images) {
    SCOPED_TRACE(im.name);
    // at() throws for a photo the truth does not list, so an unexpected name fails the test
    // instead of being compared with zeros.
    const Vec3& t = truth.at(im.name);
    EXPECT_LT(std::hypot(im.C.x - t.x, im.C.y - t.y, im.C.z - t.z), 1.0);
  }
  EXPECT_GT(m.points.size(), 100u);
}

}  // namespace
}  // namespace skylay
