#include "model/model_loading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <numbers>
#include <set>
#include <sstream>

#include "support/sample_survey.h"
#include "support/test_support.h"

namespace skylay {
namespace {

using test::TempDir;
using test::writeFile;

// A model folder with one PINHOLE camera per id and images named by `names` (identity
// pose, centre (i, 0, 0) for the i-th), plus `points` point lines.
void writeModel(const std::string& dir, const std::vector<int>& cameraIds,
                const std::vector<std::string>& names, int points = 1) {
  std::filesystem::create_directories(dir);
  std::string cams;
  for (int id : cameraIds) cams += std::to_string(id) + " PINHOLE " + std::to_string(100 + id) + " 10 1 1 1 1\n";
  writeFile(dir + "/cameras.txt", cams);
  std::string imgs;
  for (size_t i = 0; i < names.size(); ++i)
    imgs += std::to_string(50 + i) + " 1 0 0 0 " + std::to_string(-static_cast<double>(i)) + " 0 0 " +
            std::to_string(cameraIds.front()) + " " + names[i] + "\n\n";
  writeFile(dir + "/images.txt", imgs);
  std::string pts;
  for (int i = 0; i < points; ++i) pts += std::to_string(i) + " 1 2 3 0 0 0 0.5 1 1 2 2 3 3\n";
  writeFile(dir + "/points3D.txt", pts);
}

TEST(ReadModels, MergesRenumbersAndDropsRepeatedNames) {
  TempDir t;
  const std::string a = t.file("a"), b = t.file("b");
  writeModel(a, {1, 2}, {"x.jpg", "y.jpg"}, 2);
  writeModel(b, {1}, {"y.jpg", "z.jpg"}, 3);
  Model m = readModels("," + a + ",," + b + ",");
  ASSERT_EQ(m.cameras.size(), 3u);
  EXPECT_EQ(m.cameras.at(1).width, 101);
  EXPECT_EQ(m.cameras.at(2).width, 102);
  EXPECT_EQ(m.cameras.at(100001).width, 101);
  ASSERT_EQ(m.images.size(), 3u);
  EXPECT_EQ(m.images[0].name, "x.jpg");
  EXPECT_EQ(m.images[1].name, "y.jpg");
  EXPECT_DOUBLE_EQ(m.images[1].C.x, 1);  // a's pose of y.jpg
  EXPECT_EQ(m.images[1].cameraId, 1);
  EXPECT_EQ(m.images[2].name, "z.jpg");
  EXPECT_EQ(m.images[2].cameraId, 100001);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m.images[i].id, i + 1);
  EXPECT_EQ(m.points.size(), 5u);
}

TEST(ReadModels, ThreeModelsNumberImagesOneToThirty) {
  TempDir t;
  std::string list;
  for (int k = 0; k < 3; ++k) {
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) names.push_back("m" + std::to_string(k) + "_" + std::to_string(i) + ".jpg");
    writeModel(t.file("m" + std::to_string(k)), {3}, names);
    list += (k ? "," : "") + t.file("m" + std::to_string(k));
  }
  Model m = readModels(list);
  ASSERT_EQ(m.images.size(), 30u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(m.images[i].id, i + 1);
  EXPECT_EQ(m.images[29].cameraId, 200003);
}

TEST(ReadModels, EmptyListAndMissingFolder) {
  Model m = readModels(",,");
  EXPECT_TRUE(m.cameras.empty());
  EXPECT_TRUE(m.images.empty());
  EXPECT_TRUE(readModels("").points.empty());
  TempDir t;
  writeModel(t.file("a"), {1}, {"x.jpg"});
  try {
    readModels(t.file("a") + "," + t.file("gone"));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open " + t.file("gone") + "/cameras.txt");
  }
}

// Model of `n` reconstructed photos p0..p(n-1) with a known pose.
Model posedModel(int n, double heading, Vec3 shift) {
  Model m;
  m.cameras[7] = Camera{4000, 3000, 1000, 1000, 2000, 1500, 0, 0, 0, 0};
  const double c = std::cos(heading), s = std::sin(heading);
  for (int i = 0; i < n; ++i) {
    Image img;
    img.id = 10 + i;
    img.cameraId = 7;
    img.name = "p" + std::to_string(i) + ".jpg";
    img.R = Mat3::fromRows({c, -s, 0}, {-s, -c, 0}, {0, 0, -1});
    img.C = {10.0 * i + shift.x, 5.0 * i + shift.y, 100 + shift.z};
    img.t = {-(c * img.C.x - s * img.C.y), s * img.C.x + c * img.C.y, img.C.z};
    m.images.push_back(img);
  }
  return m;
}

struct Captured {
  int32_t added;
  std::string out;
};

Captured fallback(Model& m, const std::string& gps) {
  TempDir t;
  writeFile(t.file("gps.txt"), gps);
  testing::internal::CaptureStdout();
  const int32_t added = addFallbackPoses(m, t.file("gps.txt"));
  return {added, testing::internal::GetCapturedStdout()};
}

TEST(AddFallbackPoses, MedianOffsetsAndPlacedPoses) {
  // Reconstruction = GPS + (1, -2, 3) and heading 10 degrees more than the gimbal yaw.
  const double pi = std::numbers::pi;
  Model m = posedModel(4, 10 * pi / 180 + 30 * pi / 180, {1, -2, 3});
  std::string gps;
  for (int i = 0; i < 4; ++i)
    gps += "p" + std::to_string(i) + ".jpg " + std::to_string(10.0 * i) + " " + std::to_string(5.0 * i) + " 100 30\n";
  gps += "bad line\n";
  gps += "q.jpg 50 60 100 90\n";
  gps += "noyaw.jpg 1 2 3 nan\n";
  gps += "q.jpg 70 80 100 90 extra words\n";
  const Captured c = fallback(m, gps);
  EXPECT_EQ(c.out, "GPS vs reconstruction: offset 1, -2, 3 m, yaw 10 deg\n");
  ASSERT_EQ(c.added, 2);
  ASSERT_EQ(m.images.size(), 6u);
  const Image& q = m.images[4];
  EXPECT_EQ(q.id, 14);
  EXPECT_EQ(q.cameraId, 7);
  EXPECT_EQ(q.name, "q.jpg");
  EXPECT_TRUE(q.gpsPlaced);
  EXPECT_FALSE(m.images[0].gpsPlaced);
  EXPECT_NEAR(q.C.x, 51, 1e-9);
  EXPECT_NEAR(q.C.y, 58, 1e-9);
  EXPECT_NEAR(q.C.z, 103, 1e-9);
  EXPECT_EQ(m.images[5].id, 15);
  EXPECT_NEAR(m.images[5].C.x, 71, 1e-9);
  // Pose invariant and the point below the camera projects on the principal point.
  const Vec3 back = cameraCentre(q.R, q.t);
  EXPECT_NEAR(back.x, q.C.x, 1e-9);
  EXPECT_NEAR(back.y, q.C.y, 1e-9);
  EXPECT_NEAR(back.z, q.C.z, 1e-9);
  auto px = projectPoint(m.cameras.at(7), q, {51, 58, 0});
  ASSERT_TRUE(px);
  EXPECT_NEAR(px->u, 2000, 1e-6);
  EXPECT_NEAR(px->v, 1500, 1e-6);
  // Heading 100 degrees: a ground point towards it lies above the centre of the photo.
  const double th = 100 * pi / 180;
  px = projectPoint(m.cameras.at(7), q, {51 + 10 * std::sin(th), 58 + 10 * std::cos(th), 0});
  ASSERT_TRUE(px);
  EXPECT_NEAR(px->u, 2000, 1e-6);
  EXPECT_LT(px->v, 1500);
}

// Three lines flown north, south, north; the middle line's gimbal yaw says north like the
// others (180 degrees off its real heading). A photo left out of each line must still face
// the way its line was flown.
TEST(AddFallbackPoses, LineWithFlippedGimbalYawKeepsItsHeading) {
  const double pi = std::numbers::pi;
  Model m;
  m.cameras[1] = Camera{4000, 3000, 1000, 1000, 2000, 1500, 0, 0, 0, 0};
  std::string gps;
  int id = 1;
  for (int line = 0; line < 3; ++line) {
    const double heading = line == 1 ? pi : 0;
    for (int k = 0; k < 6; ++k) {
      const std::string name = "l" + std::to_string(line) + "_" + std::to_string(k) + ".jpg";
      const double x = 30.0 * line, y = line == 1 ? 50.0 - 10 * k : 10.0 * k;
      gps += name + " " + std::to_string(x) + " " + std::to_string(y) + " 100 0\n";
      if (k == 3) continue;  // left out of the reconstruction
      Image img;
      img.id = id++;
      img.cameraId = 1;
      img.name = name;
      const double c = std::cos(heading), s = std::sin(heading);
      img.R = Mat3::fromRows({c, -s, 0}, {-s, -c, 0}, {0, 0, -1});
      img.C = {x, y, 100};
      img.t = {-(c * x - s * y), s * x + c * y, 100};
      m.images.push_back(img);
    }
  }
  const Captured c = fallback(m, gps);
  ASSERT_EQ(c.added, 3);
  for (int line = 0; line < 3; ++line) {
    SCOPED_TRACE(line);
    const Image& placed = m.images[15 + line];
    EXPECT_EQ(placed.name, "l" + std::to_string(line) + "_3.jpg");
    // The heading of the photo's top: atan2(-r21, -r22).
    const double heading = std::atan2(-placed.R[1][0], -placed.R[1][1]);
    EXPECT_NEAR(std::abs(std::remainder(heading - (line == 1 ? pi : 0), 2 * pi)), 0, 1e-9);
  }
}

TEST(AddFallbackPoses, YawNinetyFacesEast) {
  Model m = posedModel(1, 0, {});
  const Captured c = fallback(m, "new.jpg 0 0 50 90\n");
  EXPECT_EQ(c.out, "GPS vs reconstruction: offset 0, 0, 0 m, yaw 0 deg\n");
  ASSERT_EQ(c.added, 1);
  const Mat3& R = m.images[1].R;
  const Mat3 expect = {{{0, -1, 0}, {-1, 0, 0}, {0, 0, -1}}};
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(R[r][k], expect[r][k], 1e-12);
}

TEST(AddFallbackPoses, FewerThanThreeMatchesUseRawGps) {
  Model m = posedModel(2, 1.0, {5, 5, 5});
  const Captured c = fallback(m, "p0.jpg 0 0 100 0\np1.jpg 10 5 100 0\nn.jpg 7 8 9 45\n");
  EXPECT_EQ(c.out, "GPS vs reconstruction: offset 0, 0, 0 m, yaw 0 deg\n");
  ASSERT_EQ(c.added, 1);
  EXPECT_DOUBLE_EQ(m.images[2].C.x, 7);
  EXPECT_DOUBLE_EQ(m.images[2].C.z, 9);
  EXPECT_NEAR(m.images[2].R[0][0], std::cos(std::numbers::pi / 4), 1e-12);
}

TEST(AddFallbackPoses, AllPhotosPresentAddsNothingButPrints) {
  Model m = posedModel(3, 0, {});
  const Captured c = fallback(m, "p0.jpg 0 0 100 0\np1.jpg 10 5 100 0\np2.jpg 20 10 100 0\n");
  EXPECT_EQ(c.added, 0);
  EXPECT_EQ(c.out, "GPS vs reconstruction: offset 0, 0, 0 m, yaw 0 deg\n");
}

TEST(AddFallbackPoses, WithoutCamerasOrImages) {
  Model empty;
  Captured c = fallback(empty, "a.jpg 1 2 3 4\n");
  EXPECT_EQ(c.added, 0);
  EXPECT_EQ(c.out, "");
  EXPECT_TRUE(empty.images.empty());

  // Cameras but no image: the new photos take the first camera of the map.
  Model camsOnly;
  camsOnly.cameras[9] = Camera{};
  c = fallback(camsOnly, "a.jpg 1 2 3 4\n");
  ASSERT_EQ(c.added, 1);
  EXPECT_EQ(camsOnly.images[0].cameraId, 9);
  EXPECT_EQ(camsOnly.images[0].id, 1);
}

// "nan" and "inf" parse as numbers, but a position at infinity is no position: such lines
// are skipped like malformed ones.
TEST(AddFallbackPoses, NonFiniteGpsLinesAreSkipped) {
  Model m = posedModel(3, 0, {});
  const Captured c = fallback(m, "p0.jpg inf 0 100 0\np1.jpg 10 5 nan 0\np2.jpg 20 10 100 0\n"
                                 "a.jpg -inf 0 100 0\nb.jpg 1 2 3 inf\nc.jpg 1 2 1e999 0\nd.jpg 1 2 3 4\n");
  EXPECT_EQ(c.added, 1);
  EXPECT_EQ(m.images.back().name, "d.jpg");
  EXPECT_EQ(c.out, "GPS vs reconstruction: offset 0, 0, 0 m, yaw 0 deg\n");  // one match only
}

// Ids run up from the largest one; at INT32_MAX there is none left, which must fail
// rather than wrap (signed overflow).
TEST(AddFallbackPoses, NoIdLeftAboveTheLargest) {
  Model m = posedModel(2, 0, {});
  m.images[1].id = std::numeric_limits<int32_t>::max() - 1;
  TempDir t;
  writeFile(t.file("gps.txt"), "new1.jpg 1 2 100 0\nnew2.jpg 3 4 100 0\n");
  testing::internal::CaptureStdout();
  try {
    addFallbackPoses(m, t.file("gps.txt"));
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "no image id left to place new2.jpg from " + t.file("gps.txt"));
  }
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(m.images.size(), 3u);  // new1.jpg took the last id
  EXPECT_EQ(m.images[2].id, std::numeric_limits<int32_t>::max());
  // Nothing to place: no id is needed and nothing fails.
  EXPECT_EQ(fallback(m, "p0.jpg 0 0 100 0\n").added, 0);
}

TEST(AddFallbackPoses, MissingGpsFile) {
  Model m = posedModel(1, 0, {});
  try {
    addFallbackPoses(m, "/nonexistent/gps.txt");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot open /nonexistent/gps.txt");
  }
}

TEST(AddFallbackPoses, RealSurveyPlacesLeftOutPhotosNearTheirPoses) {
  SKIP_WITHOUT_SHARED_DATA();
  const std::string base = test::sharedData() + "/brighton_beach";
  Model full = readModels(base + "/model");
  ASSERT_EQ(full.images.size(), 18u);
  // Left out: photos of all three flight lines, DJI_0026 from the middle one, whose gimbal
  // yaw is 180 degrees off the photos' real heading; its neighbours in capture order say so.
  const std::vector<std::string> leftOut = {"DJI_0019.JPG", "DJI_0026.JPG", "DJI_0031.JPG", "DJI_0034.JPG"};
  Model part = full;
  std::erase_if(part.images, [&](const Image& img) {
    return std::find(leftOut.begin(), leftOut.end(), img.name) != leftOut.end();
  });
  testing::internal::CaptureStdout();
  const int32_t added = addFallbackPoses(part, base + "/gps.txt");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("GPS vs reconstruction: offset ", 0), 0u) << out;
  ASSERT_EQ(added, 4);
  for (const std::string& name : leftOut) {
    const Image* truthPtr = nullptr;
    for (const Image& img : full.images)
      if (img.name == name) truthPtr = &img;
    ASSERT_TRUE(truthPtr) << name;
    const Image& truth = *truthPtr;
    const Image* placed = nullptr;
    for (const Image& img : part.images)
      if (img.name == truth.name) placed = &img;
    ASSERT_TRUE(placed) << truth.name;
    EXPECT_TRUE(placed->gpsPlaced);
    EXPECT_LT(std::hypot(placed->C.x - truth.C.x, placed->C.y - truth.C.y), 3.0) << truth.name;
    EXPECT_LT(std::fabs(placed->C.z - truth.C.z), 3.0) << truth.name;
    // The photo's upward heading agrees with the reconstruction's within a few degrees.
    const double a = std::atan2(-truth.R[1][0], -truth.R[1][1]);
    const double b = std::atan2(-placed->R[1][0], -placed->R[1][1]);
    EXPECT_LT(std::fabs(std::remainder(a - b, 2 * std::numbers::pi)), 0.1) << truth.name;
  }
}

}  // namespace
}  // namespace skylay

namespace skylay {
namespace {

// Data lines of a COLMAP text file, counted independently of the reader.
size_t dataLines(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') ++n;
  return n;
}

// Truth of the generator: photos.txt lines "name kind x y z lon lat height yaw ... kept model".
struct TruePhoto {
  double x = 0, y = 0, z = 0, yaw = 0;
  bool inModel = false;
};

std::map<std::string, TruePhoto> readTruePhotos(const std::string& path) {
  std::ifstream in(path);
  std::map<std::string, TruePhoto> photos;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string name, kind, word;
    TruePhoto p;
    double skip;
    f >> name >> kind >> p.x >> p.y >> p.z >> skip >> skip >> skip >> p.yaw;
    std::vector<std::string> rest;
    while (f >> word) rest.push_back(word);
    p.inModel = !rest.empty() && rest.back() == "1";
    photos[name] = p;
  }
  return photos;
}

class SampleSurveyModel : public test::SampleSurveyTest<SampleSurveyModel> {
 protected:
  static void SetUpTestSuite() {
    // Small photos: only the model and the photo metadata matter here.
    generate({"--size", "160x120", "--seed", "5", "--truth-gsd", "1", "--split", "--leave-out",
              "DJI_0010.JPG,DJI_0020.JPG"});
  }
};

TEST_F(SampleSurveyModel, OneAndTwoFoldersLoadWithTheirFileCounts) {
  const std::string a = path("model/0"), b = path("model/1");
  for (const std::string& dir : {a, b}) {
    const Model one = readModels(dir);
    EXPECT_EQ(one.cameras.size(), dataLines(dir + "/cameras.txt"));
    EXPECT_EQ(one.images.size() * 2, dataLines(dir + "/images.txt"));  // 2D points on every image
    EXPECT_EQ(one.points.size(), dataLines(dir + "/points3D.txt"));
    ASSERT_GT(one.images.size(), 5u);
    for (const Image& img : one.images) {
      ASSERT_EQ(one.cameras.count(img.cameraId), 1u);
      const Vec3 c = cameraCentre(img.R, img.t);
      EXPECT_NEAR(c.x, img.C.x, 1e-9);
    }
  }

  const Model two = readModels(a + "," + b);
  const Model ma = readColmapText(a), mb = readColmapText(b);
  EXPECT_EQ(two.points.size(), dataLines(a + "/points3D.txt") + dataLines(b + "/points3D.txt"));
  ASSERT_EQ(two.cameras.size(), 2u);
  const int32_t firstB = mb.cameras.begin()->first;
  EXPECT_EQ(two.cameras.count(ma.cameras.begin()->first), 1u);
  EXPECT_EQ(two.cameras.count(100000 + firstB), 1u);
  EXPECT_EQ(two.cameras.at(100000 + firstB).fx, mb.cameras.at(firstB).fx);
  // Ids 1..n; exactly the photos the generator put in the model, the left-out ones absent.
  std::set<std::string> names;
  for (size_t i = 0; i < two.images.size(); ++i) {
    EXPECT_EQ(two.images[i].id, static_cast<int32_t>(i + 1));
    EXPECT_TRUE(names.insert(two.images[i].name).second) << two.images[i].name;
  }
  std::set<std::string> expected;
  for (const auto& [name, p] : readTruePhotos(path("truth/photos.txt")))
    if (p.inModel) expected.insert(name);
  EXPECT_EQ(names, expected);
  EXPECT_EQ(names.count("DJI_0010.JPG"), 0u);
  EXPECT_EQ(names.count("DJI_0020.JPG"), 0u);
}

TEST_F(SampleSurveyModel, LeftOutPhotosArePlacedFromPrepGps) {
  // The real prep command writes gps.txt from the photos' EXIF and XMP.
  std::filesystem::create_directories(path("prep"));
  const auto prep = test::skylay({"prep", path("images"), path("list.txt"), path("prep")});
  ASSERT_EQ(prep.status, 0) << prep.err;
  Model m = readModels(path("model/0") + "," + path("model/1"));
  const size_t before = m.images.size();
  testing::internal::CaptureStdout();
  const int32_t added = addFallbackPoses(m, path("prep/gps.txt"));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("GPS vs reconstruction: offset ", 0), 0u) << out;
  ASSERT_EQ(added, 2);
  ASSERT_EQ(m.images.size(), before + 2);

  const auto truth = readTruePhotos(path("truth/photos.txt"));
  for (size_t i = before; i < m.images.size(); ++i) {
    const Image& img = m.images[i];
    ASSERT_TRUE(truth.count(img.name)) << img.name;
    EXPECT_TRUE(img.gpsPlaced);
    const TruePhoto& t = truth.at(img.name);
    EXPECT_FALSE(t.inModel);
    EXPECT_LT(std::hypot(img.C.x - t.x, img.C.y - t.y), 2.0) << img.name;
    EXPECT_LT(std::fabs(img.C.z - t.z), 2.0) << img.name;
    const double heading = std::atan2(-img.R[1][0], -img.R[1][1]);
    EXPECT_LT(std::fabs(std::remainder(heading - t.yaw * std::numbers::pi / 180, 2 * std::numbers::pi)), 0.05)
        << img.name;
  }
}

}  // namespace
}  // namespace skylay
