/*
 * Compares the binary COLMAP reader and the text writer with the text reader, whose result serves
 * as the reference. One small text model is written to a temporary folder; the colmap program
 * turns it into binary, or writeColmapText writes it out again, and expectSameModel compares what
 * is read back. Damage is tested by changing bytes of the converted files in memory and parsing
 * those. The binary tests are skipped where the colmap program is absent, while the writer test
 * then leaves out just one cross-check.
 */
#include "model/colmap_binary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>
#include <filesystem>

#include "model/colmap_writer.h"
#include "model/model_loading.h"
#include "support/test_support.h"

namespace skylay {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// COLMAP writes its records in the order of its hash maps: compare by id and by position.
Model sorted(Model m) {
  // The argument is a copy, so the caller's model keeps its own order.
  std::sort(m.images.begin(), m.images.end(), [](const Image& a, const Image& b) { return a.id < b.id; });
  // Ordered by x, then y, then z; two points at the very same place would have no fixed order
  // between them.
  std::sort(m.points.begin(), m.points.end(),
            [](const Point3& a, const Point3& b) { return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z); });
  return m;
}

// Everything a model holds, field by field; a tolerance for what went through a text form.
void expectSameModel(const Model& unsortedA, const Model& unsortedB, double tol) {
  const Model a = sorted(unsortedA), b = sorted(unsortedB);
  // Sizes are asserted before any indexing. An ASSERT here returns from this helper alone, so the
  // calling test carries on after the failure.
  ASSERT_EQ(a.cameras.size(), b.cameras.size());
  for (const auto& [id, ca] : a.cameras) {
    // With equal counts, finding each id of a in b proves both id sets equal; the check also keeps
    // at() below from throwing.
    ASSERT_TRUE(b.cameras.count(id)) << id;
    const Camera& cb = b.cameras.at(id);
    EXPECT_EQ(ca.width, cb.width);
    EXPECT_EQ(ca.height, cb.height);
    const double va[] = {ca.fx, ca.fy, ca.cx, ca.cy, ca.k1, ca.k2, ca.p1, ca.p2, ca.k3, ca.k4, ca.k5, ca.k6};
    const double vb[] = {cb.fx, cb.fy, cb.cx, cb.cy, cb.k1, cb.k2, cb.p1, cb.p2, cb.k3, cb.k4, cb.k5, cb.k6};
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(va[i], vb[i], tol) << "camera " << id << " term " << i;
  }
  ASSERT_EQ(a.images.size(), b.images.size());
  for (size_t i = 0; i < a.images.size(); ++i) {
    const Image &ia = a.images[i], &ib = b.images[i];
    EXPECT_EQ(ia.id, ib.id);
    EXPECT_EQ(ia.cameraId, ib.cameraId);
    EXPECT_EQ(ia.name, ib.name);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(ia.R[r][c], ib.R[r][c], tol);
    // C follows from R and t, so a rounding error in R grows with the length of t, about 30 in the
    // model used here; hence the wider bound.
    EXPECT_NEAR(ia.C.x, ib.C.x, tol * 100);
    EXPECT_NEAR(ia.C.z, ib.C.z, tol * 100);
  }
  ASSERT_EQ(a.points.size(), b.points.size());
  for (size_t i = 0; i < a.points.size(); ++i) {
    const Point3 &pa = a.points[i], &pb = b.points[i];
    EXPECT_NEAR(pa.x, pb.x, tol);
    EXPECT_NEAR(pa.z, pb.z, tol);
    EXPECT_NEAR(pa.error, pb.error, tol);
    // The length is compared apart from the track, because a model read without Tracks::Keep has a
    // length but an empty track.
    EXPECT_EQ(pa.trackLength, pb.trackLength);
    ASSERT_EQ(pa.track.size(), pb.track.size());
    for (size_t k = 0; k < pa.track.size(); ++k) {
      EXPECT_EQ(pa.track[k].imageId, pb.track[k].imageId);
      EXPECT_NEAR(pa.track[k].pixel.u, pb.track[k].pixel.u, tol);
      EXPECT_NEAR(pa.track[k].pixel.v, pb.track[k].pixel.v, tol);
    }
  }
}

// A text model with every accepted camera kind and tracks over two photos.
std::string writeTextModel(const TempDir& dir) {
  const std::string model = dir.file("text");
  fs::create_directories(model);
  // SIMPLE_PINHOLE, SIMPLE_RADIAL and RADIAL have one focal length, the others two. The photos use
  // only cameras 5 and 6, so a reader also has to keep cameras that no image refers to.
  test::writeFile(model + "/cameras.txt",
                  "1 SIMPLE_PINHOLE 100 80 90 50 40\n"
                  "2 PINHOLE 100 80 90 91 50.25 40.75\n"
                  "3 SIMPLE_RADIAL 100 80 90 50 40 -0.1\n"
                  "4 RADIAL 100 80 90 50 40 -0.1 0.02\n"
                  "5 OPENCV 100 80 90 91 50 40 -0.1 0.02 0.001 -0.002\n"
                  "6 FULL_OPENCV 100 80 90 91 50 40 -0.1 0.02 0.001 -0.002 0.003 0.1 -0.05 0.01\n");
  // Each photo takes two lines: id, quaternion, translation, camera id and name, then triples of
  // x, y and 3D point id, where -1 stands for no point.
  test::writeFile(model + "/images.txt",
                  "1 0.9 0.1 -0.2 0.3 1.5 -2 30 5 DJI_0001.JPG\n"
                  "10.5 20.25 1 30 40 -1 55.125 60.5 2\n"
                  "2 0.1 0.99 0.05 0 -1 2 31 6 DJI_0002.JPG\n"
                  "11.5 21.5 1 56 61 2\n");
  // After id, position, colour and error come pairs of image id and index into that image's 2D
  // list. Point 2 has the pairs (2, 1) and (1, 2), so its second observation is the third one of
  // photo 1, at 55.125, 60.5.
  test::writeFile(model + "/points3D.txt",
                  "1 0.5 1.5 -3.25 10 20 30 0.4 1 0 2 0\n"
                  "2 -0.5 2.5 -4 1 2 3 0.6 2 1 1 2\n");
  return model;
}

TEST(ColmapBinary, ReadsWhatColmapWritesAsItsTextFormReads) {
  SKIP_WITHOUT_TOOL("colmap");
  TempDir dir;
  const std::string text = writeTextModel(dir), bin = dir.file("bin");
  fs::create_directories(bin);
  const auto r = test::shell("colmap model_converter --input_path '" + text + "' --output_path '" + bin +
                             "' --output_type BIN");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(fs::exists(bin + "/points3D.bin"));
  const Model fromText = readColmapText(text, Tracks::Keep);
  const Model fromBinary = readColmapBinary(bin, Tracks::Keep);
  // A tolerance of 0 demands equal doubles, so neither reader may round differently from the
  // other.
  expectSameModel(fromText, fromBinary, 0);
  EXPECT_EQ(fromBinary.cameras.at(2).cx, 49.75);  // the same half pixel off
  EXPECT_EQ(fromBinary.cameras.at(6).k6, 0.01);
  const Model bySite = sorted(fromBinary);  // the point at x = -0.5 first
  // The pixel loses the same half as the principal point: 55.125 becomes 54.625.
  EXPECT_EQ(bySite.points[0].track[1].pixel.u, 55.125 - 0.5);
  // The folder reader picks the form that is there; ortho's loader goes through it.
  expectSameModel(readColmapModel(bin, Tracks::Keep), fromText, 0);
  EXPECT_EQ(readModels(bin).images.size(), 2u);
}

TEST(ColmapBinary, DamagedFilesFailWithTheirPath) {
  SKIP_WITHOUT_TOOL("colmap");
  TempDir dir;
  const std::string text = writeTextModel(dir), bin = dir.file("bin");
  fs::create_directories(bin);
  ASSERT_EQ(test::shell("colmap model_converter --input_path '" + text + "' --output_path '" + bin +
                        "' --output_type BIN")
                .status,
            0);
  const std::string cameras = test::readFile(bin + "/cameras.bin");
  const std::string images = test::readFile(bin + "/images.bin");
  const std::string points = test::readFile(bin + "/points3D.bin");
  // The bytes come in as strings, and "m" stands for the folder, which shows up in messages as
  // m/images.bin and so on.
  auto parse = [&](std::string c, std::string i, std::string p) {
    parseColmapBinary(c, i, p, "m", Tracks::Keep);
  };
  // Every cut short of the whole file is refused, none read past its end.
  for (size_t n = 0; n < images.size(); ++n) {
    try {
      parse(cameras, images.substr(0, n), points);
      ADD_FAILURE() << "images.bin cut at " << n;
    } catch (const std::runtime_error& e) {
      // rfind with position 0 can match only at the start, so this tests for a prefix; the rest of
      // the message may vary with the cut.
      EXPECT_EQ(std::string(e.what()).rfind("bad COLMAP model m/images.bin: ", 0), 0u) << e.what() << " at " << n;
    }
  }
  // Points are cut at each third length, and here as for the cameras just the exception type is
  // checked.
  for (size_t n = 0; n < points.size(); n += 3) EXPECT_THROW(parse(cameras, images, points.substr(0, n)), std::runtime_error);
  for (size_t n = 0; n < cameras.size(); ++n) EXPECT_THROW(parse(cameras.substr(0, n), images, points), std::runtime_error);

  // A count far beyond the file is refused before anything is reserved for it.
  std::string huge = points;
  const uint64_t count = uint64_t{1} << 60;
  // The record count is the first 8 bytes. 2^60 records of 16 bytes would make 2^64, which wraps
  // to 0 in 64 bits, so a check that multiplies the count by a record size could let this through.
  std::memcpy(huge.data(), &count, 8);
  try {
    parse(cameras, images, huge);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "bad COLMAP model m/points3D.bin: count 1152921504606846976 past the end");
  }
  // A fisheye model is named; an unknown model id is refused.
  std::string fisheye = cameras;
  const int32_t opencvFisheye = 5, unknown = 99;
  // The model id of the first camera sits after the 8-byte count and the 4-byte camera id.
  std::memcpy(fisheye.data() + 8 + 4, &opencvFisheye, 4);
  // The inner catch checks the text and throws again, since EXPECT_THROW must see the exception
  // leave the block; swallowed, it would count as none thrown.
  EXPECT_THROW(
      {
        try {
          parse(fisheye, images, points);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "unsupported camera model OPENCV_FISHEYE");
          throw;
        }
      },
      std::runtime_error);
  std::memcpy(fisheye.data() + 8 + 4, &unknown, 4);
  EXPECT_THROW(parse(fisheye, images, points), std::runtime_error);
  // Impossible values are named rather than read: a focal length of 0, a NaN translation, a
  // point at infinity.
  auto at = [](const std::string& bytes, size_t offset, double v) {
    std::string out = bytes;
    std::memcpy(out.data() + offset, &v, 8);
    return out;
  };
  // Offsets into the first record: 32 skips count, camera id, model id, width and height; 44 skips
  // count, image id and the four quaternion doubles; 16 skips count and point id. Whichever camera
  // comes first, its first parameter is a focal length.
  const size_t firstParam = 8 + 4 + 4 + 8 + 8, firstTx = 8 + 4 + 4 * 8, firstX = 8 + 8;
  for (const auto& [what, c, i, p] :
       {std::tuple{"m/cameras.bin: camera", at(cameras, firstParam, 0.0), images, points},
        std::tuple{"m/images.bin: image", cameras, at(images, firstTx, NAN), points},
        std::tuple{"m/points3D.bin: a point", cameras, images, at(points, firstX, INFINITY)}}) {
    try {
      parse(c, i, p);
      ADD_FAILURE() << what;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(std::string("bad COLMAP model ") + what, 0), 0u) << e.what();
    }
  }
  try {
    // None of the three files exists, and the error has to name cameras.bin, the first of them.
    readColmapBinary(dir.file("none"));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open " + dir.file("none") + "/cameras.bin");
  }
}

TEST(ColmapWriter, WritesWhatReadsBackAsTheSameModel) {
  TempDir dir;
  const std::string text = writeTextModel(dir);
  const Model original = readColmapText(text, Tracks::Keep);
  const std::string out = dir.file("out");
  // The folder has to exist beforehand: the writer throws for one that is missing, as checked near
  // the end.
  fs::create_directories(out);
  writeColmapText(original, out);
  const Model again = readColmapText(out, Tracks::Keep);
  expectSameModel(original, again, 1e-12);
  // Each camera as the simplest model that holds its terms; COLMAP's half pixel put back.
  const std::string cameras = test::readFile(out + "/cameras.txt");
  // The line break in front ties the match to the start of a line, so the id cannot be the tail of
  // a longer number.
  EXPECT_NE(cameras.find("\n2 PINHOLE 100 80 90 91 50.25 40.75\n"), std::string::npos) << cameras;
  // A double needs up to 17 significant digits to read back unchanged, which is why -0.1 appears
  // as -0.10000000000000001.
  EXPECT_NE(cameras.find("\n5 OPENCV 100 80 90 91 50 40 -0.10000000000000001 "), std::string::npos) << cameras;
  EXPECT_NE(cameras.find("\n6 FULL_OPENCV "), std::string::npos) << cameras;
  if (test::haveTool("colmap")) {
    // COLMAP itself accepts what was written.
    const std::string bin = dir.file("bin");
    fs::create_directories(bin);
    ASSERT_EQ(test::shell("colmap model_converter --input_path '" + out + "' --output_path '" + bin +
                          "' --output_type BIN")
                  .status,
              0);
    expectSameModel(original, readColmapBinary(bin, Tracks::Keep), 1e-12);
  }
  EXPECT_THROW(writeColmapText(original, dir.file("missing/folder")), std::runtime_error);
  // Read without Tracks::Keep, the points have a trackLength of 2 but empty tracks, and the writer
  // has to refuse such a model.
  EXPECT_THROW(writeColmapText(readColmapText(text), out), std::invalid_argument);  // no tracks to write
}

}  // namespace
}  // namespace skylay
