/*
 * Pins down how the text reader turns cameras.txt, images.txt and points3D.txt into a Model, and
 * how projectPoint takes a world point to a pixel. Many tests write three short files with
 * writeModel, read the folder back with readColmapText and check fields. The reader is lenient
 * with numbers and strict with camera models: a bad number in a record's fixed fields reads as
 * zero, but an unsupported model or too few parameters throws. Pixel positions shift by half a
 * pixel on reading, so values in the files and in the Model differ by 0.5. The last test runs
 * reader and projection together over real models where shared data is available.
 */
#include "model/colmap_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/test_support.h"

namespace skylay {
namespace {

using test::TempDir;
using test::writeFile;

// For tests where the camera is beside the point: id 1, 4000 x 3000 pixels, fx = fy = 1000, centre
// at 2000, 1500.
const char* kCamera = "1 PINHOLE 4000 3000 1000 1000 2000 1500\n";

std::string writeModel(const TempDir& dir, const std::string& cameras, const std::string& images,
                       const std::string& points) {
  // The files go straight into dir, so each model needs a TempDir of its own.
  writeFile(dir.file("cameras.txt"), cameras);
  writeFile(dir.file("images.txt"), images);
  writeFile(dir.file("points3D.txt"), points);
  return dir.path().string();
}

TEST(ColmapModel, ReadsRecordsPastCommentsAndEmptyLines) {
  TempDir dir;
  // The line after a photo's record is its 2D point line whatever it holds: empty for 3, a comment
  // for 7. Were empty lines skipped there as well, the record of photo 7 would be swallowed as the
  // points of photo 3.
  const std::string images =
      "# Image list\n"
      "#   IMAGE_ID, QW, QX, QY, QZ, TX, TY, TZ, CAMERA_ID, NAME\n"
      "\n"
      "3 2 0 0 0 1 2 3 1 photo one.jpg\n"
      "\n"  // no 2D points
      "7 1 0 0 0 0 0 0 1 b.jpg\n"
      "# a comment here is this image's 2D point line\n"
      "\n"
      "9 1 0 0 0 0 0 0 1 c.jpg\n"
      "1.0 2.0 -1\n";
  // Tracks are pairs, and a lone last integer counts for nothing: 1 2 3 4 5 gives a length of 2,
  // while 1 2 3 4 5 6 gives 3.
  const std::string points =
      "# 3D point list\n"
      "\n"
      "11 1.5 2.5 3.5 10 20 30 0.75 1 2 3 4 5\n"
      "  # blanks before the hash make this a data line\n"
      "12 -1 -2 -3 0 0 0 2 1 2 3 4 5 6\n";
  Model m = readColmapText(writeModel(dir, std::string("# Camera list\n\n") + kCamera, images, points));
  ASSERT_EQ(m.cameras.size(), 1u);
  ASSERT_EQ(m.images.size(), 3u);
  EXPECT_EQ(m.images[0].id, 3);
  EXPECT_EQ(m.images[0].name, "photo one.jpg");
  EXPECT_EQ(m.images[1].name, "b.jpg");
  EXPECT_EQ(m.images[2].id, 9);
  EXPECT_FALSE(m.images[0].gpsPlaced);

  // Quaternion (2, 0, 0, 0) is normalised to the identity; C = -t.
  const Image& a = m.images[0];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_DOUBLE_EQ(a.R[r][c], r == c ? 1 : 0);
  EXPECT_DOUBLE_EQ(a.C.x, -1);
  EXPECT_DOUBLE_EQ(a.C.y, -2);
  EXPECT_DOUBLE_EQ(a.C.z, -3);

  ASSERT_EQ(m.points.size(), 3u);
  EXPECT_DOUBLE_EQ(m.points[0].x, 1.5);
  EXPECT_DOUBLE_EQ(m.points[0].z, 3.5);
  EXPECT_DOUBLE_EQ(m.points[0].error, 0.75);
  EXPECT_EQ(m.points[0].trackLength, 2);  // five integers
  EXPECT_DOUBLE_EQ(m.points[1].x, 0);     // "#" is not a number
  EXPECT_EQ(m.points[2].trackLength, 3);
}

TEST(ColmapModel, NameKeepsInnerAndTrailingBlanks) {
  TempDir dir;
  // Blanks before the name only separate it from the camera id and are dropped; from its first
  // character on, the rest of the line is the name.
  Model m = readColmapText(writeModel(dir, kCamera, "1 1 0 0 0 0 0 0 1   my photo.jpg  \n\n", ""));
  ASSERT_EQ(m.images.size(), 1u);
  EXPECT_EQ(m.images[0].name, "my photo.jpg  ");
}

TEST(ColmapModel, RotationAndCentreFromQuaternion) {
  // 90 degrees about z: x -> y.
  const double s = std::sqrt(0.5);
  TempDir dir;
  // std::to_string prints six decimals, 0.707107 for s, so the comparisons with whole numbers
  // allow 1e-6.
  Model m = readColmapText(writeModel(dir, kCamera, "1 " + std::to_string(s) + " 0 0 " +
                                                        std::to_string(s) + " 1 2 3 1 a.jpg\n\n",
                                      ""));
  const Image& img = m.images[0];
  EXPECT_NEAR(img.R[0][1], -1, 1e-6);
  EXPECT_NEAR(img.R[1][0], 1, 1e-6);
  EXPECT_NEAR(img.R[2][2], 1, 1e-6);
  // Xc = R C + t must be the origin.
  const double cx = img.R[0][0] * img.C.x + img.R[0][1] * img.C.y + img.R[0][2] * img.C.z + img.t.x;
  const double cy = img.R[1][0] * img.C.x + img.R[1][1] * img.C.y + img.R[1][2] * img.C.z + img.t.y;
  EXPECT_NEAR(cx, 0, 1e-9);
  EXPECT_NEAR(cy, 0, 1e-9);
  // C = -R^T t: with t = (1, 2, 3), R^T t is (2, -1, 3), which puts the centre at (-2, 1, -3).
  EXPECT_NEAR(img.C.x, -2, 1e-6);
  EXPECT_NEAR(img.C.y, 1, 1e-6);
}

// A camera line without its id, and the camera expected from it, with the principal point as
// written in the file, before the half-pixel shift.
struct CameraCase {
  std::string line;
  Camera expect;
};

TEST(ColmapModel, CameraModels) {
  // One focal length fills both fx and fy: SIMPLE_RADIAL with 3000 2000 1500 -0.05 gives fx = fy =
  // 3000, centre 2000, 1500 and k1 = -0.05. The last four numbers of FULL_OPENCV are k3 to k6,
  // after p1 and p2.
  const std::vector<CameraCase> cases = {
      {"SIMPLE_PINHOLE 10 20 500 5 6", {10, 20, 500, 500, 5, 6, 0, 0, 0, 0}},
      {"PINHOLE 10 20 500 600 5 6", {10, 20, 500, 600, 5, 6, 0, 0, 0, 0}},
      // PINHOLE has no distortion terms: numbers after its four are not k1, k2, p1, p2.
      {"PINHOLE 10 20 500 600 5 6 0.1 0.2 0.3 0.4", {10, 20, 500, 600, 5, 6, 0, 0, 0, 0}},
      {"SIMPLE_RADIAL 4000 3000 3000 2000 1500 -0.05", {4000, 3000, 3000, 3000, 2000, 1500, -0.05, 0, 0, 0}},
      {"RADIAL 10 20 500 5 6 0.1 0.2", {10, 20, 500, 500, 5, 6, 0.1, 0.2, 0, 0}},
      // The single-focal rule takes a fourth and fifth parameter whatever the name.
      {"SIMPLE_PINHOLE 10 20 500 5 6 0.1 0.2", {10, 20, 500, 500, 5, 6, 0.1, 0.2, 0, 0}},
      {"OPENCV 10 20 1 2 3 4 5 6 7 8", {10, 20, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"FULL_OPENCV 10 20 1 2 3 4 5 6 7 8 9 10 11 12", {10, 20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      // Parameters stop at the first field that is no number.
      {"PINHOLE 10 20 1 2 3 4 x 9", {10, 20, 1, 2, 3, 4, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    Model m = readColmapText(writeModel(dir, "5 " + c.line + "\n", "", ""));
    ASSERT_EQ(m.cameras.count(5), 1u);
    const Camera& got = m.cameras.at(5);
    EXPECT_EQ(got.width, c.expect.width);
    EXPECT_EQ(got.height, c.expect.height);
    // The file's principal point has the top-left pixel's centre at (0.5, 0.5).
    const double g[] = {got.fx, got.fy, got.cx + 0.5, got.cy + 0.5, got.k1, got.k2, got.p1,
                        got.p2, got.k3,  got.k4, got.k5,       got.k6};
    const double e[] = {c.expect.fx, c.expect.fy, c.expect.cx, c.expect.cy, c.expect.k1, c.expect.k2,
                        c.expect.p1, c.expect.p2, c.expect.k3, c.expect.k4, c.expect.k5, c.expect.k6};
    for (int i = 0; i < 12; ++i) EXPECT_DOUBLE_EQ(g[i], e[i]) << "field " << i;
  }
}

TEST(ColmapModel, RepeatedCameraIdKeepsLastLine) {
  TempDir dir;
  // Both lines are valid; the second replaces the first under id 1 and is not refused as a
  // duplicate.
  Model m = readColmapText(
      writeModel(dir, "1 PINHOLE 10 10 1 1 1 1\n1 PINHOLE 20 20 2 2 2 2\n", "", ""));
  ASSERT_EQ(m.cameras.size(), 1u);
  EXPECT_EQ(m.cameras.at(1).width, 20);
}

TEST(ColmapModel, BadCameraLinesFail) {
  // Names must match in case too. A line with just an id has an empty name, so its message ends in
  // a blank. Parameter counts are minimums: three are too few for PINHOLE, while CameraModels
  // accepts eight.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1 OPENCV_FISHEYE 10 10 1 1 1 1 0 0 0 0", "unsupported camera model OPENCV_FISHEYE"},
      {"1 pinhole 10 10 1 1 1 1", "unsupported camera model pinhole"},
      {"1", "unsupported camera model "},
      {"4 PINHOLE 10 10 1 1 1", "camera 4: model PINHOLE needs 4 parameters, got 3"},
      {"4 FULL_OPENCV 10 10 1 2 3 4 5 6 7 8", "camera 4: model FULL_OPENCV needs 12 parameters, got 8"},
  };
  for (const auto& [line, message] : cases) {
    TempDir dir;
    const std::string path = writeModel(dir, line + "\n", "", "");
    // A try block lets the whole message be compared; if nothing is thrown, the case is marked
    // failed and the loop goes on.
    try {
      readColmapText(path);
      ADD_FAILURE() << "no error for " << line;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(ColmapModel, MissingFilesNameTheFirstOneMissing) {
  TempDir dir;
  // images.txt and points3D.txt are both missing and the error names images.txt; with no folder at
  // all it names cameras.txt. So the order is cameras, images, points3D.
  writeFile(dir.file("cameras.txt"), kCamera);
  try {
    readColmapText(dir.path().string());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open " + dir.path().string() + "/images.txt");
  }
  try {
    readColmapText(dir.file("nowhere"));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open " + dir.file("nowhere") + "/cameras.txt");
  }
}

TEST(ColmapModel, GarbageAndTruncatedLinesReadAsZero) {
  TempDir dir;
  // A field that is no number reads as 0 and still takes its place, so later fields do not shift:
  // 1e999x gives t.x = 0 and the 2 after it is still t.y. zz is read as the camera id, which
  // leaves no name. The image is kept although no 2D point line follows it. The cut point line
  // gives x = 1, y = 2 and a track length of 0.
  Model m = readColmapText(writeModel(dir, "x PINHOLE 40 20 1 1 1 1 abc\n1 PINHOLE 40 20 1 1 1 1\n",
                                      "x 1 0 0 0 1e999x 2 3 zz\n",
                                      "1 2.5 nope 7 1 2 3 0.5 1 2 3 4 5 6\n"
                                      "2 1 2"));  // truncated last line, no line end
  EXPECT_EQ(m.cameras.at(0).width, 40);  // the id reads as 0
  EXPECT_EQ(m.cameras.at(1).height, 20);
  ASSERT_EQ(m.images.size(), 1u);
  EXPECT_EQ(m.images[0].id, 0);
  EXPECT_EQ(m.images[0].cameraId, 0);
  EXPECT_DOUBLE_EQ(m.images[0].t.x, 0);
  EXPECT_DOUBLE_EQ(m.images[0].t.y, 2);
  EXPECT_EQ(m.images[0].name, "");
  ASSERT_EQ(m.points.size(), 2u);
  EXPECT_DOUBLE_EQ(m.points[0].x, 2.5);
  EXPECT_DOUBLE_EQ(m.points[0].y, 0);
  EXPECT_DOUBLE_EQ(m.points[0].z, 7);
  EXPECT_EQ(m.points[0].trackLength, 3);
  EXPECT_DOUBLE_EQ(m.points[1].y, 2);
  EXPECT_EQ(m.points[1].trackLength, 0);
}

TEST(ColmapModel, ImageWithUnknownCameraIsAccepted) {
  TempDir dir;
  // The reader does not match images against cameras, so code that looks up a camera by cameraId
  // must expect the id to be absent; at() then throws.
  Model m = readColmapText(writeModel(dir, kCamera, "1 1 0 0 0 0 0 0 42 a.jpg\n\n", ""));
  ASSERT_EQ(m.images.size(), 1u);
  EXPECT_EQ(m.images[0].cameraId, 42);
  EXPECT_THROW((void)m.cameras.at(42), std::out_of_range);
}

TEST(ColmapModel, WindowsLineEndsAreLineEnds) {
  TempDir dir;
  // A carriage return left on the line would end up in the name, whose trailing blank has to stay.
  // Bare line ends count as empty lines: the one before the camera is skipped, and the one after
  // the first photo is its 2D point line.
  Model m = readColmapText(writeModel(dir, "# c\r\n\r\n1 PINHOLE 4000 3000 1000 1000 2000 1500\r\n",
                                      "1 1 0 0 0 0 0 0 1 a b.jpg \r\n\r\n2 1 0 0 0 0 0 0 1 c.jpg\r\n1 2 3\r\n",
                                      "1 1 2 3 0 0 0 0.5 1 2 3 4 5 6\r\n\r\n"));
  EXPECT_EQ(m.cameras.at(1).cy, 1499.5);
  ASSERT_EQ(m.images.size(), 2u);
  EXPECT_EQ(m.images[0].name, "a b.jpg ");
  EXPECT_EQ(m.images[1].name, "c.jpg");
  ASSERT_EQ(m.points.size(), 1u);
  EXPECT_EQ(m.points[0].trackLength, 3);
}

TEST(ColmapModel, DataLineSkipsOnlyLinesStartingWithHash) {
  // The text ends on a comment, so the third call runs out of lines while skipping and returns
  // false.
  std::istringstream in("#a\n\n  #b\nc\n#\n");
  std::string line;
  ASSERT_TRUE(dataLine(in, line));
  EXPECT_EQ(line, "  #b");
  ASSERT_TRUE(dataLine(in, line));
  EXPECT_EQ(line, "c");
  EXPECT_FALSE(dataLine(in, line));
}

TEST(ColmapModel, OpenOrThrow) {
  // Throwing again after the text is checked lets EXPECT_THROW see the type as well.
  EXPECT_THROW(
      {
        try {
          openOrThrow("/nonexistent/x.txt");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "cannot open /nonexistent/x.txt");
          throw;
        }
      },
      std::runtime_error);
}

TEST(ProjectPoint, PinholeDistortionAndDepth) {
  Camera cam{4000, 3000, 1000, 1100, 2000, 1500, 0, 0, 0, 0};
  Image img;
  img.R = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  img.t = {0, 0, 0};
  auto p = projectPoint(cam, img, {0, 0, 10});
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->u, 2000);
  EXPECT_DOUBLE_EQ(p->v, 1500);
  // x = 1 / 10 and y = 2 / 10, so u = 1000 * 0.1 + 2000 = 2100 and v = 1100 * 0.2 + 1500 = 1720.
  // The unequal focal lengths would show up a swap of fx and fy.
  p = projectPoint(cam, img, {1, 2, 10});
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->u, 2100);
  EXPECT_DOUBLE_EQ(p->v, 1720);
  // A point behind the camera or too near its plane has no pixel: a depth of 1e-6 is refused, 2e-6
  // is accepted. Dividing by such depths would mirror the point or blow up the result.
  EXPECT_FALSE(projectPoint(cam, img, {0, 0, -5}));
  EXPECT_FALSE(projectPoint(cam, img, {0, 0, 1e-6}));
  EXPECT_TRUE(projectPoint(cam, img, {0, 0, 2e-6}));

  // x = 0.1, y = 0.2, r2 = 0.05: radial = 1 + k1 r2 + k2 r2^2.
  cam.k1 = 0.1;
  cam.k2 = 0.01;
  cam.p1 = 0.001;
  cam.p2 = 0.002;
  p = projectPoint(cam, img, {1, 2, 10});
  ASSERT_TRUE(p);
  // radial is 1.005025; with the tangential terms u comes to 2100.6825 and v to 1721.3365. p1 and
  // p2 trade roles between the two axes.
  const double x = 0.1, y = 0.2, r2 = 0.05, radial = 1 + 0.1 * r2 + 0.01 * r2 * r2;
  EXPECT_NEAR(p->u, 1000 * (x * radial + 2 * 0.001 * x * y + 0.002 * (r2 + 2 * x * x)) + 2000, 1e-9);
  EXPECT_NEAR(p->v, 1100 * (y * radial + 0.001 * (r2 + 2 * y * y) + 2 * 0.002 * x * y) + 1500, 1e-9);

  // A posed camera: a world point straight below a downward camera lands on the centre.
  img.R = {{{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}};
  img.C = {5, 6, 100};
  // t has to agree with C through t = -R C: the y row gives -(-1 * 6) = 6 and the z row -(-1 *
  // 100) = 100. A point at z = 0 then has depth 100, and one at z = 200 has depth -100.
  img.t = {-5, 6, 100};
  cam.k1 = cam.k2 = cam.p1 = cam.p2 = 0;
  p = projectPoint(cam, img, {5, 6, 0});
  ASSERT_TRUE(p);
  EXPECT_NEAR(p->u, 2000, 1e-9);
  EXPECT_NEAR(p->v, 1500, 1e-9);
  EXPECT_FALSE(projectPoint(cam, img, {5, 6, 200}));
}

TEST(ProjectPoint, FullOpencvRationalTerms) {
  Camera cam{4000, 3000, 1000, 1100, 2000, 1500, 0.1, 0.01, 0.001, 0.002, 0, 0, 0, 0};
  Image img;
  img.R = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  const Vec3 X{1, 2, 10};
  // Dereferenced without a test, because a depth of 10 does give a pixel.
  const Pixel plain = *projectPoint(cam, img, X);
  // Absent rational terms leave the arithmetic exactly as without them.
  const double x = 0.1, y = 0.2, r2 = 0.05;
  const double radial = 1 + 0.1 * r2 + 0.01 * r2 * r2;
  // EXPECT_EQ allows no rounding difference. With k4 to k6 at zero the denominator is exactly 1,
  // and dividing by it changes nothing; writing this sum in another order could change the last
  // bit.
  EXPECT_EQ(plain.u, cam.fx * (x * radial + 2 * cam.p1 * x * y + cam.p2 * (r2 + 2 * x * x)) + cam.cx);
  struct Terms {
    double k3, k4, k5, k6;
  };
  for (const Terms t : {Terms{0.1, 0, 0, 0}, Terms{0, 0.2, 0, 0}, Terms{0, 0, 0.3, 0}, Terms{0, 0, 0, 0.4},
                        Terms{0.05, -0.1, 0.02, 0.3}}) {
    // All four are set on each pass, so no term is left over from the pass before.
    cam.k3 = t.k3, cam.k4 = t.k4, cam.k5 = t.k5, cam.k6 = t.k6;
    const double rational = (1 + 0.1 * r2 + 0.01 * r2 * r2 + t.k3 * r2 * r2 * r2) /
                            (1 + t.k4 * r2 + t.k5 * r2 * r2 + t.k6 * r2 * r2 * r2);
    const Pixel p = *projectPoint(cam, img, X);
    EXPECT_NEAR(p.u, 1000 * (x * rational + 2 * 0.001 * x * y + 0.002 * (r2 + 2 * x * x)) + 2000, 1e-9);
    EXPECT_NEAR(p.v, 1100 * (y * rational + 0.001 * (r2 + 2 * y * y) + 2 * 0.002 * x * y) + 1500, 1e-9);
    // The k3 case moves the pixel least: 0.1 * 0.05^3 = 1.25e-5 shifts u by 0.00125 and v by
    // 0.00275, together about 0.003 pixels, still above the bound.
    EXPECT_GT(std::hypot(p.u - plain.u, p.v - plain.v), 1e-3) << "each term moves the pixel";
  }
}

TEST(ColmapModel, TracksKeepTheirObservedPixelsInTheProgramsConvention) {
  TempDir dir;
  // Photo 4 has 2D points 0 and 1, photo 9 just 0. Of the pairs (4, 1), (9, 0), (12, 0) and (4, 2)
  // in the point's track, the third names no known photo and the last no existing index, which
  // leaves two.
  const std::string images =
      "4 1 0 0 0 0 0 0 1 a.jpg\n"
      "10.5 20.5 -1 30.5 40.5 7\n"
      "9 1 0 0 0 0 0 0 1 b.jpg\n"
      "1 2 7\n";
  // Pairs naming an unknown image or a 2D point past the image's list are counted, not kept.
  const std::string points = "7 1 2 3 0 0 0 0.5 4 1 9 0 12 0 4 2\n";
  const std::string path = writeModel(dir, kCamera, images, points);
  // By default the pairs are only counted, so the length is 4 while the track stays empty.
  Model counted = readColmapText(path);
  EXPECT_TRUE(counted.points[0].track.empty());
  EXPECT_EQ(counted.points[0].trackLength, 4);
  Model m = readColmapText(path, Tracks::Keep);
  ASSERT_EQ(m.points.size(), 1u);
  EXPECT_EQ(m.points[0].trackLength, 4);
  ASSERT_EQ(m.points[0].track.size(), 2u);
  EXPECT_EQ(m.points[0].track[0].imageId, 4);
  // The second 2D point of photo 4, 30.5, 40.5 in the file, less half a pixel.
  EXPECT_EQ(m.points[0].track[0].pixel.u, 30);
  EXPECT_EQ(m.points[0].track[0].pixel.v, 40);
  EXPECT_EQ(m.points[0].track[1].imageId, 9);
  EXPECT_EQ(m.points[0].track[1].pixel.u, 0.5);
  EXPECT_EQ(m.points[0].track[1].pixel.v, 1.5);
}

// The "Number of ..." header comments that COLMAP writes, as an independent count.
int headerCount(const std::string& path, const std::string& what) {
  std::ifstream in(path);
  std::string line;
  const std::string key = "# Number of " + what + ": ";
  while (std::getline(in, line)) {
    auto at = line.find(key);
    // stoi stops at the first character that is no digit, so further text after the number does
    // not matter.
    if (at != std::string::npos) return std::stoi(line.substr(at + key.size()));
  }
  // -1 equals no size, so a file without the header fails the comparison.
  return -1;
}

TEST(ColmapModel, ReadsEveryRealModel) {
  SKIP_WITHOUT_SHARED_DATA();
  int models = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(test::sharedData())) {
    // Each folder that holds a cameras.txt is taken for a model.
    if (entry.path().filename() != "cameras.txt") continue;
    const std::string dir = entry.path().parent_path().string();
    SCOPED_TRACE(dir);
    Model m = readColmapText(dir);
    EXPECT_EQ(static_cast<int>(m.cameras.size()), headerCount(dir + "/cameras.txt", "cameras"));
    EXPECT_EQ(static_cast<int>(m.images.size()), headerCount(dir + "/images.txt", "images"));
    EXPECT_EQ(static_cast<int>(m.points.size()), headerCount(dir + "/points3D.txt", "points"));
    for (const Image& img : m.images) {
      // Asserted first because at() below would throw for an unknown id.
      ASSERT_EQ(m.cameras.count(img.cameraId), 1u) << img.name;
      // Each photo sees some of the points inside its frame: the pose convention is COLMAP's.
      const Camera& cam = m.cameras.at(img.cameraId);
      int seen = 0, inside = 0;
      // Samples each 37th point, starting at 0 so that a model with any points gives at least one;
      // 1000 points give 28.
      for (size_t i = 0; i < m.points.size(); i += 37) {
        const Point3& p = m.points[i];
        if (auto px = projectPoint(cam, img, {p.x, p.y, p.z})) {
          ++seen;
          // The condition adds 1 or 0: seen counts points in front of the camera, inside those
          // that also fall within the frame.
          inside += px->u >= 0 && px->u < cam.width && px->v >= 0 && px->v < cam.height;
        }
      }
      EXPECT_GT(seen, 0);
      EXPECT_GT(inside, 0);
    }
    ++models;
  }
  // Without this, a data folder that holds no model would pass with nothing checked.
  EXPECT_GT(models, 0);
}

}  // namespace
}  // namespace skylay
