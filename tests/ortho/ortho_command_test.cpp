/*
 * Checks the ortho command on two levels: option parsing, the transform, the decode factor and the
 * size estimate are called directly, while the rest run the program as a child process and judge
 * its exit status, its messages and the files it leaves. brightonArgs gives the argument list
 * which tests then change by index or extend, and readOrtho turns a finished raster into flat RGBA
 * for the comparison helpers. Tests that write files do so in their own temporary directory, so
 * listings of it can be compared exactly. Those on the real photos skip themselves when the shared
 * data is absent; others write a small model or generate a survey first.
 */
#include "ortho/ortho_command.h"
#include "ortho/output_estimate.h"

#include <gtest/gtest.h>
#include <fnmatch.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/test_support.h"
#include "support/tiff_fixture.h"

namespace skylay {
namespace {

namespace fs = std::filesystem;

// Takes the words by value because argv needs writable char pointers; they point into this copy
// and are valid only until the return. The list gets no closing null pointer, so the parser has to
// go by the count. A result of nullopt means that the options were accepted and the run may go on.
std::optional<int> parse(std::vector<std::string> args, OrthoOptions& o) {
  // The command word goes in before any pointer is taken: an insertion moves the strings and would
  // leave earlier pointers dangling.
  args.insert(args.begin(), "ortho");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return parseOrthoOptions(static_cast<int>(argv.size()), argv.data(), o);
}

TEST(OrthoOptions, PositionalsMixWithOptionsInBothForms) {
  OrthoOptions o;
  // --extent takes the four words after it, so 1 2 3 4 do not become positionals, and -12.5 is
  // taken as the value of --ground-z although it starts with a dash. Only m, g, --foo and out are
  // left for the four positional places, in that order.
  ASSERT_EQ(parse({"--gsd", "0.1", "m", "g", "--no-color", "--extent", "1", "2", "3", "4", "--cache-mb=0",
                   "--gsd=0.2", "--ground-z", "-12.5", "--", "--foo", "out"},
                  o),
            std::nullopt);
  EXPECT_EQ(o.modelDir, "m");
  EXPECT_EQ(o.georefPath, "g");
  EXPECT_EQ(o.imageDir, "--foo");  // after "--" a word is positional
  EXPECT_EQ(o.outPrefix, "out");
  EXPECT_EQ(o.gsd, 0.2);  // the last one counts
  EXPECT_FALSE(o.color);
  EXPECT_TRUE(o.occlusion);
  EXPECT_EQ(o.cacheMb, 0u);
  EXPECT_EQ(o.groundZ, -12.5);
  EXPECT_EQ(o.extent[0], 1);
  EXPECT_EQ(o.extent[3], 4);
}

TEST(OrthoDriver, DecodeFactorAndTileCounts) {
  struct Case {
    double gsd;
    int factor;
  };
  // The factor is the largest of 1, 2, 4 and 8 that does not exceed gsd / native. With a native
  // GSD of 0.02 the ratios are 1.9, 2, 7.6, 8 and 50, giving 1, 2, 4, 8 and, at the cap, 8.
  // Rounding down means a photo is not decoded coarser than the output needs.
  for (const Case c : {Case{0.038, 1}, Case{0.04, 2}, Case{0.152, 4}, Case{0.16, 8}, Case{1, 8}})
    EXPECT_EQ(decodeFactorFor(c.gsd, 0.02), c.factor) << c.gsd;
  // The count rounds up: 2 x 512 = 1024, so one pixel more needs a third tile, which is nearly
  // empty.
  EXPECT_EQ(tilesAlong(1025, 512), 3);
  EXPECT_EQ(tilesAlong(1024, 512), 2);
  EXPECT_EQ(tilesAlong(1, 512), 1);
}

TEST(OrthoDriver, TransformFileNeedsThirteenNumbers) {
  test::TempDir dir;
  test::writeFile(dir.file("t12"), "1 1 0 0 0 1 0 0 0 1 0 0\n");
  // The order is scale, the nine rotation entries row by row, then the translation: R[0][1] is the
  // second number of the first row and T.z the thirteenth in all. The trailing 99 is a fourteenth
  // number and must be ignored, whereas the twelve of the file above are refused.
  test::writeFile(dir.file("t14"), "2\n0 -1 0\n1 0 0\n0 0 1\n10 20 30 99\n");
  // A file that cannot be opened gives the same message as one that is too short.
  for (const std::string name : {"t12", "absent"}) {
    try {
      readTransform(dir.file(name));
      FAIL() << name;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "bad transform file");
    }
  }
  const SimilarityTransform t = readTransform(dir.file("t14"));
  EXPECT_EQ(t.s, 2);
  EXPECT_EQ(t.R[0][1], -1);
  EXPECT_EQ(t.T.z, 30);
}

TEST(OrthoDriver, TransformMovesPointsAndPosesTogether) {
  Model m;
  m.cameras[1] = Camera{4000, 3000, 3000, 3000, 2000, 1500, 0.01, 0, 0, 0};
  Image img;
  img.cameraId = 1;
  img.R = quaternionToRotation(0.1, 0.9, 0.3, 0.2);
  img.t = Vec3{1, -2, 40};
  img.C = cameraCentre(img.R, img.t);
  m.images.push_back(img);
  m.points.push_back(Point3{3, 4, -35, 0.5, 3, {}});
  const Model before = m;
  // A similarity applied to points and poses alike scales all camera coordinates by the same s,
  // which cancels in the division by depth. The pixel found here must therefore come out again
  // after the move; if only the points or only the poses were moved, it would shift.
  const auto px = projectPoint(m.cameras[1], m.images[0], Vec3{3, 4, -35});
  ASSERT_TRUE(px);

  SimilarityTransform identity;
  // Only R is set, so the equalities below also count on s starting as 1 and T as zero.
  identity.R = Mat3{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  applyTransform(m, identity);
  EXPECT_EQ(m.points[0].z, before.points[0].z);
  EXPECT_EQ(m.images[0].t.z, before.images[0].t.z);

  SimilarityTransform t;
  t.s = 1.5;
  t.R = quaternionToRotation(0.9, 0.1, -0.2, 0.3);
  t.T = Vec3{100, -50, 7};
  applyTransform(m, t);
  const Vec3 moved{m.points[0].x, m.points[0].y, m.points[0].z};
  const auto after = projectPoint(m.cameras[1], m.images[0], moved);
  ASSERT_TRUE(after);
  EXPECT_NEAR(after->u, px->u, 1e-6);
  EXPECT_NEAR(after->v, px->v, 1e-6);
  // The centre is stored beside R and t although it follows from them, so a transform has to
  // update all three. This catches a stale C, which the projection check alone might not notice.
  const Vec3 c = cameraCentre(m.images[0].R, m.images[0].t);
  EXPECT_NEAR(c.x, m.images[0].C.x, 1e-9);
  EXPECT_NEAR(c.z, m.images[0].C.z, 1e-9);
}

// ---- the real command on the real photos ----

struct Rgba {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// All pixels of the first directory of a tiled RGBA file.
Rgba readOrtho(const std::string& path) {
  Rgba out;
  // libtiff warns about tags it does not know, such as those of GeoTIFF. The handler is global, so
  // warnings stay off for the rest of the process.
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return out;
  uint32_t tw = 0, th = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &out.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &out.height);
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
  out.pixels.assign(static_cast<size_t>(out.width) * out.height * 4, 0);
  std::vector<uint8_t> tile(TIFFTileSize(tif));
  // Tiles at the right and bottom edges are stored at full size with padding, which the extra
  // conditions on r and c cut off. With 512 px tiles and a width of 1000, the second tile starts
  // at x = 512 and only 488 of its columns are copied.
  for (uint32_t y = 0; y < out.height; y += th)
    for (uint32_t x = 0; x < out.width; x += tw) {
      TIFFReadTile(tif, tile.data(), x, y, 0, 0);
      for (uint32_t r = 0; r < th && y + r < out.height; ++r)
        for (uint32_t c = 0; c < tw && x + c < out.width; ++c)
          std::copy_n(&tile[(r * tw + c) * 4], 4, &out.pixels[((y + r) * out.width + x + c) * 4]);
    }
  TIFFClose(tif);
  return out;
}

std::string brighton(const std::string& part) { return test::sharedData() + "/brighton_beach/" + part; }

// Tests replace single arguments by index: 1 is the model, 2 the georef file, 3 the photos and 4
// the output prefix. This order must stay, and options go behind it.
std::vector<std::string> brightonArgs(const std::string& prefix) {
  return {"ortho", brighton("model"), brighton("georef.txt"), brighton("images"), prefix};
}

TEST(OrthoCommand, UsageAndOptionErrors) {
  auto r = test::skylay({"ortho", "a", "b", "c"});
  // Status 2 stands for a wrong command line, answered with the usage text; a value that cannot be
  // used and a run that fails both end with status 1 and a single error line.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("usage: skylay ortho <model_txt_dir> <georef.txt> <image_dir> <out_prefix>", 0), 0u);
  r = test::skylay({"ortho", "a", "b", "c", "d", "--ground-z"});
  EXPECT_EQ(r.status, 2);
  // Picks the last line of the output. The text ends in a newline at size - 1, so the search
  // starts one before it and finds the end of the line above. Were there only one line, rfind
  // would return npos, and npos + 1 wraps to 0, the whole text.
  EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1), "--ground-z needs a value\n");
  r = test::skylay({"ortho", "a", "b", "c", "d", "--gsd", "fine"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: --gsd: not a number: fine\n");
}

TEST(OrthoCommand, CoarseBrightonOrthophotoIsTheSameForAnyThreadCountAndCache) {
  SKIP_WITHOUT_SHARED_DATA();
  test::TempDir dir;
  auto args = brightonArgs(dir.file("a"));
  args.insert(args.end(), {"--gsd", "0.4"});
  auto r = test::skylay(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("18 posed photos, 7938 points\n"), std::string::npos) << r.out;
  // 0.4 m is about 25 times the native GSD of 1.5736 cm, so the decode factor is at its cap of 8.
  EXPECT_NE(r.out.find("decode 1/8\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("vignetting: corners "), std::string::npos);
  EXPECT_NE(r.out.find(" overlapping pairs, range "), std::string::npos);
  EXPECT_NE(r.out.find("colour balance in "), std::string::npos);
  EXPECT_NE(r.out.find("overviews in "), std::string::npos);
  EXPECT_NE(r.out.find("done in "), std::string::npos);
  const auto tiles = r.out.find(" tiles\n");
  ASSERT_NE(tiles, std::string::npos);
  // The tile total is cut out of the log instead of being written here. For "px, 1 tiles" the
  // variable tiles points at the space after the 1, rfind gives the space before it, and what lies
  // between is "1". The last progress line must then show that number on both sides.
  const std::string total = r.out.substr(r.out.rfind(' ', tiles - 1) + 1, tiles - r.out.rfind(' ', tiles - 1) - 1);
  EXPECT_NE(r.out.find("PROGRESS " + total + "/" + total + "\n"), std::string::npos) << r.out;
  for (const char* suffix : {"_ortho.tif", "_dsm.tif", "_preview.jpg"})
    EXPECT_TRUE(fs::exists(dir.file(std::string("a") + suffix))) << suffix;

  args[4] = dir.file("b");
  // A cache of 0 MB and a single thread are the opposite extreme to the defaults of the first run:
  // photos are dropped and decoded again, and tiles come in a fixed order. Any result that
  // depended on scheduling or eviction would show up as a difference.
  args.insert(args.end(), {"--cache-mb", "0", "--threads", "1"});
  r = test::skylay(args);
  ASSERT_EQ(r.status, 0) << r.err;
  const Rgba a = readOrtho(dir.file("a_ortho.tif")), b = readOrtho(dir.file("b_ortho.tif"));
  ASSERT_GT(a.width, 0u);
  EXPECT_EQ(a.width, b.width);
  EXPECT_TRUE(a.pixels == b.pixels);
  EXPECT_EQ(test::readFile(dir.file("a_preview.jpg")), test::readFile(dir.file("b_preview.jpg")));
  size_t opaque = 0;
  // Alpha is every fourth byte from index 3, and each comparison adds 0 or 1. The bound below asks
  // for more than a third of all pixels to be opaque; without it two equally empty pictures would
  // pass as the same.
  for (size_t i = 3; i < a.pixels.size(); i += 4) opaque += a.pixels[i] == 255;
  EXPECT_GT(opaque, a.pixels.size() / 4 / 3);  // a real picture, not an empty frame
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().string().find(".level"), std::string::npos) << e.path();
  SKIP_WITHOUT_COG_VALIDATOR();
  EXPECT_EQ(test::cogProblems({dir.file("a_ortho.tif"), dir.file("a_dsm.tif")}), "");
  for (const char* raster : {"a_ortho.tif", "a_dsm.tif"}) {
    // The length is given because the literal contains a null byte at which the string would
    // otherwise end. These four bytes open a little-endian classic TIFF; a BigTIFF has a plus sign
    // in place of the asterisk and would fail.
    EXPECT_EQ(test::readFile(dir.file(raster)).substr(0, 4), std::string("II*\0", 4)) << raster;
  }
}

// Models and georef.txt files that used to become NaN poses or an orthophoto in the wrong
// place (EPSG:0, degrees read as metres) fail before anything is written, naming the file
// and the value.
TEST(OrthoCommand, UnusableModelOrGeorefFailsNamingTheFileAndTheValue) {
  test::TempDir dir;
  const std::string goodCamera = "1 PINHOLE 100 80 90 90 50 40\n";
  const std::string goodImage = "1 1 0 0 0 0 0 50 1 a.jpg\n\n";
  const std::string goodGeoref = "epsg 32633\nox 500000\noy 5000000\n";
  // Since points comes last and has a default, a row with five strings gets one valid point, and
  // only the row about a bad point gives a sixth.
  struct Case {
    std::string cameras, images, georef, err;  // err: the message before the path
    std::string file;                         // the file it names
    std::string points = "1 0 0 0 0 0 0 0.5\n";
  };
  // Each row spoils one file and keeps the others good, so the message can only come from that
  // one. The quaternion with 1e200 is finite in every component, but its squares reach 1e400,
  // beyond the range of a double, so its length is infinite; checking the components alone would
  // let it through.
  const std::vector<Case> cases = {
      {"1 PINHOLE 0 80 90 90 50 40\n", goodImage, goodGeoref, "camera 1: bad width 0 in ", "model/cameras.txt"},
      {"1 PINHOLE 100 -3 90 90 50 40\n", goodImage, goodGeoref, "camera 1: bad height -3 in ", "model/cameras.txt"},
      {"1 PINHOLE 100 80 0 90 50 40\n", goodImage, goodGeoref, "camera 1: bad focal length 0 in ", "model/cameras.txt"},
      {"1 SIMPLE_RADIAL 100 80 -90 50 40 0\n", goodImage, goodGeoref, "camera 1: bad focal length -90 in ", "model/cameras.txt"},
      {"1 PINHOLE 100 80 90 inf 50 40\n", goodImage, goodGeoref, "camera 1: bad focal length inf in ", "model/cameras.txt"},
      {"7 OPENCV 100 80 90 90 50 40 nan 0 0 0\n", goodImage, goodGeoref, "camera 7: bad parameter nan in ", "model/cameras.txt"},
      {goodCamera, "1 0 0 0 0 0 0 50 1 a.jpg\n\n", goodGeoref, "image 1: bad quaternion 0 0 0 0 in ", "model/images.txt"},
      {goodCamera, "4 nan 0 0 1 0 0 50 1 a.jpg\n\n", goodGeoref, "image 4: bad quaternion nan 0 0 1 in ", "model/images.txt"},
      {goodCamera, "4 1e200 1e200 0 0 0 0 50 1 a.jpg\n\n", goodGeoref, "image 4: bad quaternion 1e+200 1e+200 0 0 in ", "model/images.txt"},
      {goodCamera, "2 1 0 0 0 0 -inf 50 1 a.jpg\n\n", goodGeoref, "image 2: bad translation 0 -inf 50 in ", "model/images.txt"},
      {goodCamera, goodImage, goodGeoref, "point 5: bad position 1 nan 0 in ", "model/points3D.txt",
       "4 0 0 0 0 0 0 0.5\n5 1 nan 0 0 0 0 0.5\n"},
      // gps.txt given as georef.txt
      {goodCamera, goodImage, "a.jpg 1 2 30 0\n", "missing epsg in ", "georef.txt"},
      {goodCamera, goodImage, "epsg 0\nox 1\noy 2\n", "bad epsg 0 in ", "georef.txt"},
      {goodCamera, goodImage, "epsg 4326\nox 15\noy 45\n", "bad epsg 4326 (not a projected system in metres) in ", "georef.txt"},
      {goodCamera, goodImage, "epsg 32633\noy 2\n", "missing ox in ", "georef.txt"},
      {goodCamera, goodImage, "epsg 32633\nox 1\noy nan\n", "bad oy nan in ", "georef.txt"},
  };
  fs::create_directories(dir.file("model"));
  // The folder stays empty although the model names a.jpg, so the expected messages also show that
  // the model and georef checks come before any photo is opened.
  fs::create_directories(dir.file("images"));
  for (const Case& c : cases) {
    test::writeFile(dir.file("model/cameras.txt"), c.cameras);
    test::writeFile(dir.file("model/images.txt"), c.images);
    test::writeFile(dir.file("model/points3D.txt"), c.points);
    test::writeFile(dir.file("georef.txt"), c.georef);
    const auto r = test::skylay(
        {"ortho", dir.file("model"), dir.file("georef.txt"), dir.file("images"), dir.file("out/o")});
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, "error: " + c.err + dir.file(c.file) + "\n");
    EXPECT_FALSE(fs::exists(dir.file("out"))) << c.err;
  }
  // Without PROJ's database the code cannot be checked: say so rather than guess.
  test::writeFile(dir.file("model/cameras.txt"), goodCamera);
  test::writeFile(dir.file("model/images.txt"), goodImage);
  test::writeFile(dir.file("georef.txt"), goodGeoref);
  // PROJ_LIB is the older name of the PROJ_DATA setting. It is unset so that it cannot lead to an
  // installed database while PROJ_DATA points to a directory that does not exist.
  const auto r = test::skylay(
      {"ortho", dir.file("model"), dir.file("georef.txt"), dir.file("images"), dir.file("out/o")},
      {{"PROJ_DATA", dir.file("no-proj")}, {"PROJ_LIB", test::kUnset}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no PROJ database to check epsg 32633 of " + dir.file("georef.txt") + "\n");
}

TEST(OrthoCommand, FailedRunLeavesThePreviousResultAndNoTemporaryFiles) {
  SKIP_WITHOUT_SHARED_DATA();
  test::TempDir dir;
  auto args = brightonArgs(dir.file("o"));
  args.insert(args.end(), {"--gsd", "1", "--no-color"});
  auto r = test::skylay(args);
  ASSERT_EQ(r.status, 0) << r.err;
  const char* suffixes[] = {"_ortho.tif", "_dsm.tif", "_preview.jpg"};
  std::vector<std::string> before;
  for (const char* suffix : suffixes) before.push_back(test::readFile(dir.file(std::string("o") + suffix)));

  // The job again with a coarser surface model and one photo gone: it fails in the tile
  // loop, after the new surface model and while the orthophoto is half written.
  fs::create_directory(dir.file("images"));
  for (const auto& e : fs::directory_iterator(brighton("images")))
    if (e.path().filename() != "DJI_0025.JPG")
      fs::create_symlink(e.path(), dir.path() / "images" / e.path().filename());
  args[3] = dir.file("images");
  // The changed cell size makes the new surface model differ from the old one. With equal settings
  // a file that had been replaced too early could look the same as before, and the comparison
  // below would prove nothing.
  args.insert(args.end(), {"--dsm-cell", "1"});
  r = test::skylay(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: cannot open " + dir.file("images") + "/DJI_0025.JPG\n");
  for (size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(test::readFile(dir.file(std::string("o") + suffixes[i])) == before[i]) << suffixes[i];
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // A directory is listed in no particular order, so the names are sorted before the comparison.
  // Comparing the full list rather than looking for known names also catches temporary files of
  // any name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"images", "o_dsm.tif", "o_ortho.tif", "o_preview.jpg"}));
}

// The colour balance's thumbnails are decoded alongside the surface model: a photo that is
// gone stops the run with its own message and leaves nothing, and a failure of the steps
// before the colour balance still comes first.
TEST(OrthoCommand, WithColourBalanceAMissingPhotoFailsCleanlyAndEarlierFailuresComeFirst) {
  SKIP_WITHOUT_SHARED_DATA();
  test::TempDir dir;
  fs::create_directory(dir.file("images"));
  for (const auto& e : fs::directory_iterator(brighton("images")))
    if (e.path().filename() != "DJI_0025.JPG")
      fs::create_symlink(e.path(), dir.path() / "images" / e.path().filename());
  auto args = brightonArgs(dir.file("o"));
  args[3] = dir.file("images");
  args.insert(args.end(), {"--gsd", "1"});
  auto r = test::skylay(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: cannot open " + dir.file("images") + "/DJI_0025.JPG\n");
  EXPECT_EQ(r.out.find("orthophoto "), std::string::npos) << r.out;
  // The photo is still missing, so this run has two reasons to fail. The empty area has to win
  // even though the thumbnails may already have met the missing file on another thread.
  args.insert(args.end(), {"--extent", "5000", "5000", "5100", "5100"});
  r = test::skylay(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: empty orthophoto area", 0), 0u) << r.err;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"images"});
}

TEST(OrthoCommand, CancelledRunRemovesItsTemporaryFiles) {
  SKIP_WITHOUT_SHARED_DATA();
  test::TempDir dir;
  // A plain text stands in as the earlier orthophoto; the run must neither replace nor remove it
  // when it is stopped.
  test::writeFile(dir.file("o_ortho.tif"), "the previous result");
  // A parent application cancels the run as soon as its first temporary file exists.
  std::string command = "'" + test::skylayExe() + "'";
  for (const std::string& arg : brightonArgs(dir.file("o"))) command += " '" + arg + "'";
  // The program runs in the background with its output discarded, so that the only thing on stdout
  // is the echoed status. The loop looks for a .tmp file every 10 ms and gives up after 2000
  // rounds, about 20 s, so it cannot hang. A shell reports death by a signal as 128 plus its
  // number, so SIGTERM (15) gives 143; a run that had already finished would give its own status
  // instead.
  command += " >/dev/null & pid=$!; i=0; "
             "while ! ls '" + dir.path().string() + "' | grep -q '[.]tmp$' && [ $i -lt 2000 ]; "
             "do sleep 0.01; i=$((i+1)); done; kill -TERM $pid; wait $pid; echo $?";
  const auto r = test::shell(command);
  EXPECT_EQ(r.out, "143\n") << r.err;  // ended by SIGTERM, not finished
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"o_ortho.tif"});
  EXPECT_TRUE(test::readFile(dir.file("o_ortho.tif")) == "the previous result");
}

TEST(OrthoCommand, UnwritableOrOverwritingOutputsFailBeforeAnyWork) {
  SKIP_WITHOUT_SHARED_DATA();
  test::TempDir dir;
  auto r = test::skylay(brightonArgs(dir.file("none/o")));
  EXPECT_EQ(r.status, 1);
  // The parent directory is not created for the user, and the surface model is the output that
  // meets the problem first. The next line makes sure that its computation had not begun.
  EXPECT_EQ(r.err, "error: cannot create " + dir.file("none/o_dsm.tif") + "\n");
  EXPECT_EQ(r.out.find("DSM"), std::string::npos) << r.out;

  // An input that happens to carry an output's name, reached through a symlink.
  fs::copy_file(brighton("georef.txt"), dir.file("g_dsm.tif"));
  // The input path given, georef.txt, differs from every output path as text; only following the
  // link shows that it is the same file as g_dsm.tif. A comparison of names would miss it and
  // destroy the input.
  fs::create_symlink(dir.file("g_dsm.tif"), dir.file("georef.txt"));
  auto args = brightonArgs(dir.file("g"));
  args[2] = dir.file("georef.txt");
  r = test::skylay(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: output would overwrite the input: " + dir.file("g_dsm.tif") + "\n");
  EXPECT_EQ(test::readFile(dir.file("g_dsm.tif")), test::readFile(brighton("georef.txt")));
  // Two entries, the copy and the link to it, mean that no temporary file was left; the empty
  // braces stand for the end iterator.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 2);
}

TEST(OrthoCommand, GpsOnlyAndEmptyAreas) {
  SKIP_WITHOUT_SHARED_DATA();
  test::TempDir dir;
  auto args = brightonArgs(dir.file("o"));
  // This option sets the model's poses aside, so without a GPS file no photo is left at all. With
  // one, all 18 are placed, but there are still no 3D points to take a ground height from, hence
  // the second message.
  args.push_back("--gps-only");
  auto r = test::skylay(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no posed photos\n");
  args.insert(args.end(), {"--gps", brighton("gps.txt")});
  r = test::skylay(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no 3D points: pass --ground-z\n");
  EXPECT_NE(r.out.find("18 photos not reconstructed - placed from GPS + gimbal\n"), std::string::npos) << r.out;

  args = brightonArgs(dir.file("o"));
  args.insert(args.end(), {"--extent", "5000", "5000", "5100", "5100"});
  r = test::skylay(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: empty orthophoto area", 0), 0u) << r.err;
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(OrthoCommand, WithoutGsdTheOutputIsNativeAndAnExplicitZeroIsRefused) {
  SKIP_WITHOUT_SHARED_DATA();
  test::TempDir dir;
  auto args = brightonArgs(dir.file("o"));
  // The area is 4 m by 4 m, and 4 / 0.015736 = 254.2 pixels, rounded up to the 255 expected below,
  // which keeps a run at full resolution down to one tile.
  args.insert(args.end(), {"--no-color", "--extent", "-320", "170", "-316", "174"});
  auto r = test::skylay(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("ground 153.315 m, native GSD 1.5736 cm, output 1.5736 cm, decode 1/1\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("orthophoto 255x255 px, 1 tiles\n"), std::string::npos) << r.out;
  if (test::haveCogValidator()) {
    EXPECT_EQ(test::cogProblems({dir.file("o_ortho.tif"), dir.file("o_dsm.tif")}), "");
  }
  for (const std::string gsd : {"0", "-2"}) {
    // Copied for each value so that the second round does not carry the first one's --gsd as well.
    auto explicitGsd = args;
    explicitGsd.insert(explicitGsd.end(), {"--gsd", gsd});
    r = test::skylay(explicitGsd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: --gsd: must be > 0: " + gsd + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(OrthoCommand, LeftOutPhotosArePlacedFromGpsAndTheTransformIsApplied) {
  SKIP_WITHOUT_SHARED_DATA();
  test::TempDir dir;
  // The model without its last three images.
  fs::create_directory(dir.file("model"));
  fs::copy_file(brighton("model/cameras.txt"), dir.file("model/cameras.txt"));
  fs::copy_file(brighton("model/points3D.txt"), dir.file("model/points3D.txt"));
  std::ifstream in(brighton("model/images.txt"));
  std::ostringstream kept;
  int records = 0;
  for (std::string line; std::getline(in, line);) {
    // In images.txt a record is two lines, and the second may be empty when an image has no
    // points. Blank lines and comments are therefore skipped only where a first line is due, and
    // the next line is taken whatever it holds; skipping blanks everywhere would break the
    // pairing. Of 18 records 15 are kept, which leaves 3 to be placed from GPS.
    if (line.empty() || line[0] == '#') continue;
    std::string points;
    std::getline(in, points);
    if (++records <= 15) kept << line << "\n" << points << "\n";
  }
  test::writeFile(dir.file("model/images.txt"), kept.str());
  test::writeFile(dir.file("t.txt"), "1 1 0 0 0 1 0 0 0 1 0 0 0 7\n");
  auto args = brightonArgs(dir.file("o"));
  args[1] = dir.file("model");
  args.insert(args.end(), {"--gps", brighton("gps.txt"), "--gsd", "0.5", "--no-color", "--transform",
                           dir.file("t.txt")});
  const auto r = test::skylay(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("GCP transform applied (scale 1)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("3 photos not reconstructed - placed from GPS + gimbal\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("18 posed photos, "), std::string::npos) << r.out;
}

TEST(OrthoCommand, ABinaryModelRendersTheSameAsItsTextForm) {
  SKIP_WITHOUT_SHARED_DATA();
  SKIP_WITHOUT_TOOL("colmap");
  test::TempDir dir;
  const std::string bin = dir.file("bin");
  fs::create_directories(bin);
  ASSERT_EQ(test::shell("colmap model_converter --input_path '" + brighton("model") + "' --output_path '" + bin +
                        "' --output_type BIN")
                .status,
            0);
  auto args = brightonArgs(dir.file("text"));
  args.insert(args.end(), {"--gsd", "0.5", "--no-color"});
  ASSERT_EQ(test::skylay(args).status, 0);
  // Only the model directory and the prefix change between the runs, so a byte that differs in the
  // rasters can only come from how the model was read.
  args[1] = bin;
  args[4] = dir.file("binary");
  const auto r = test::skylay(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::readFile(dir.file("binary_ortho.tif")), test::readFile(dir.file("text_ortho.tif")));
  EXPECT_EQ(test::readFile(dir.file("binary_dsm.tif")), test::readFile(dir.file("text_dsm.tif")));
}

// ---- one photo straight down over flat ground, written as COLMAP writes a model ----

// A 64 x 64 photo from 64 m above z = 0 with f = 64 px: 1 m per pixel, x east, y south. COLMAP
// puts the principal point of the centre (32, 32) on the corner between four pixels.
struct NadirScene {
  // Must stay the first member: members are initialised in the order of declaration, and the paths
  // below are built from it. It also owns the directory, so the scene has to outlive every use of
  // its files.
  test::TempDir dir;
  std::string model = dir.file("model"), images = dir.file("images"), georef = dir.file("georef.txt");
  NadirScene(double pointZ = 0) {
    fs::create_directories(model);
    fs::create_directories(images);
    test::writeFile(georef, "epsg 32633\nox 500000\noy 5000000\n");
    test::writeFile(model + "/cameras.txt", "1 PINHOLE 64 64 64 64 32 32\n");
    // Quaternion (0, 1, 0, 0): half a turn about x, looking down.
    test::writeFile(model + "/images.txt", "1 0 1 0 0 0 0 64 1 a.jpg\n\n");
    std::string points;
    // Puts four points at x = -5, -2, 1 and 4, all with y = 2 and the given height. The ground
    // height is taken from such points, so a pointZ above 64 lifts the ground over the camera.
    for (int i = 0; i < 4; ++i)
      points += std::to_string(i + 1) + " " + std::to_string(i * 3 - 5) + " 2 " + std::to_string(pointZ) +
                " 0 0 0 0.5 1 0 1 1 1 2\n";
    test::writeFile(model + "/points3D.txt", points);
  }
};

TEST(OrthoCommand, APixelOfAColmapModelIsSampledWhereItsCentreProjects) {
  NadirScene scene;
  // One bright pixel, column 40 and row 20: its centre is COLMAP's (40.5, 20.5), which this
  // camera sees at x = 40.5 - 32 = 8.5, y = -(20.5 - 32) = 11.5.
  std::vector<uint8_t> rgb(64 * 64 * 3, 40);
  for (int c = 0; c < 3; ++c) rgb[(20 * 64 + 40) * 3 + c] = 255;
  test::writeTestJpeg(scene.images + "/a.jpg", 64, 64, rgb, 100);
  // The extent is 10 m by 8 m around the expected spot, which at 0.1 m gives 100 x 80 pixels. One
  // photo pixel thus spreads over about ten output pixels each way, enough to find its centre to a
  // small fraction of a pixel.
  const auto r = test::skylay({"ortho", scene.model, scene.georef, scene.images, scene.dir.file("o"), "--gsd", "0.1",
                               "--no-color", "--no-occlusion", "--extent", "4", "8", "14", "16"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Rgba o = readOrtho(scene.dir.file("o_ortho.tif"));
  ASSERT_EQ(o.width, 100u);
  ASSERT_EQ(o.height, 80u);
  double sw = 0, sx = 0, sy = 0;
  for (uint32_t row = 0; row < o.height; ++row)
    for (uint32_t col = 0; col < o.width; ++col) {
      // The weight is the red value above 60, which drops the background of 40 with its JPEG noise
      // and also transparent pixels. The weighted mean of the pixel centres is then the centre of
      // the bright spot.
      const double w = std::max(0, o.pixels[(row * o.width + col) * 4] - 60);
      sw += w;
      sx += w * (4 + (col + 0.5) * 0.1);  // west edge 4, north edge 16
      sy += w * (16 - (row + 0.5) * 0.1);
    }
  ASSERT_GT(sw, 0);
  // Half a pixel off in both axes (8.0, 12.0) would mean COLMAP's convention was taken as it stands.
  EXPECT_NEAR(sx / sw, 8.5, 0.05);
  EXPECT_NEAR(sy / sw, 11.5, 0.05);
}

TEST(OrthoCommand, AModelOutsideTheLocalFrameSaysHowToAlignIt) {
  const std::string align = ": it is not in the local frame of georef.txt; align it to prep's ref.txt first\n";
  {
    NadirScene below(100);  // the points, and so the ground, above the camera
    const auto r = test::skylay({"ortho", below.model, below.georef, below.images, below.dir.file("o")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: the model's cameras lie below the ground" + align);
    EXPECT_TRUE(fs::is_empty(below.dir.path() / "images"));
  }
  NadirScene far;
  // The camera stands at (0, 0, 64), so a.jpg is off by the square root of 300² + 400², which is
  // 500 m. The model has no b.jpg, so that line has no pose to be compared with and must not
  // change the distance.
  test::writeFile(far.dir.file("gps.txt"), "a.jpg 300 400 64 0\nb.jpg 300 410 64 0\n");
  const auto r = test::skylay(
      {"ortho", far.model, far.georef, far.images, far.dir.file("o"), "--gps", far.dir.file("gps.txt")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: the model's photos lie 500 m from their GPS positions" + align);
  EXPECT_FALSE(fs::exists(far.dir.file("o_dsm.tif")));
}

// ---- the sample survey against its truth ----

// Mean absolute difference over the pixels opaque in both (and inside mask, when given).
double meanAbsDiff(const Rgba& a, const Rgba& b, const std::vector<uint8_t>* mask = nullptr) {
  double sum = 0;
  size_t n = 0;
  for (size_t p = 0; p < a.pixels.size() / 4; ++p) {
    if (a.pixels[4 * p + 3] != 255 || b.pixels[4 * p + 3] != 255) continue;
    if (mask && !(*mask)[p]) continue;
    for (int c = 0; c < 3; ++c) sum += std::abs(a.pixels[4 * p + c] - b.pixels[4 * p + c]);
    n += 3;
  }
  return n ? sum / n : 1e9;
}

// Gradient magnitude of the grey image; NaN where a neighbour is transparent.
std::vector<float> gradients(const Rgba& img) {
  const int w = static_cast<int>(img.width), h = static_cast<int>(img.height);
  std::vector<float> g(static_cast<size_t>(w) * h, NAN);
  auto grey = [&](int x, int y) -> float {
    const uint8_t* p = &img.pixels[(static_cast<size_t>(y) * w + x) * 4];
    return p[3] == 255 ? (p[0] + p[1] + p[2]) / 3.0f : NAN;
  };
  for (int y = 1; y + 1 < h; ++y)
    for (int x = 1; x + 1 < w; ++x)
      g[static_cast<size_t>(y) * w + x] = std::hypot(grey(x + 1, y) - grey(x - 1, y), grey(x, y + 1) - grey(x, y - 1));
  return g;
}

// Offset of a against b in pixels, by normalised cross-correlation of their gradients
// over whole-pixel shifts, refined by a parabola through the peak and its neighbours.
std::pair<double, double> gradientOffset(const Rgba& a, const Rgba& b) {
  const int w = static_cast<int>(a.width), h = static_cast<int>(a.height);
  const std::vector<float> ga = gradients(a), gb = gradients(b);
  constexpr int R = 3;
  double score[2 * R + 1][2 * R + 1];
  for (int sy = -R; sy <= R; ++sy)
    for (int sx = -R; sx <= R; ++sx) {
      double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, n = 0;
      // The margin of R keeps the shifted index inside b for every shift, and all shifts look at
      // the same pixels of a.
      for (int y = R; y < h - R; ++y)
        for (int x = R; x < w - R; ++x) {
          const float va = ga[static_cast<size_t>(y) * w + x];
          const float vb = gb[static_cast<size_t>(y + sy) * w + x + sx];
          if (std::isnan(va) || std::isnan(vb)) continue;
          sa += va, sb += vb, saa += va * va, sbb += vb * vb, sab += va * vb, n += 1;
        }
      const double cov = sab - sa * sb / n;
      score[sy + R][sx + R] = cov / std::sqrt((saa - sa * sa / n) * (sbb - sb * sb / n));
    }
  int bx = 0, by = 0;
  for (int sy = -R; sy <= R; ++sy)
    for (int sx = -R; sx <= R; ++sx)
      if (score[sy + R][sx + R] > score[by + R][bx + R]) bx = sx, by = sy;
  // Gives the vertex of the parabola through three neighbouring scores, relative to the middle
  // one. For 0.6, 0.9 and 0.8, d = -0.4 and the result is 0.5 * -0.2 / -0.4 = 0.25, towards the
  // higher neighbour. When d is not negative there is no peak and the whole-pixel shift stands.
  auto refine = [](double m, double c, double p) {
    const double d = m - 2 * c + p;
    return d < 0 ? 0.5 * (m - p) / d : 0.0;
  };
  double dx = bx, dy = by;
  // A best shift at the end of the range has no score on its outer side, so it is left unrefined
  // rather than read outside the array.
  if (std::abs(bx) < R) dx += refine(score[by + R][bx + R - 1], score[by + R][bx + R], score[by + R][bx + R + 1]);
  if (std::abs(by) < R) dy += refine(score[by + R - 1][bx + R], score[by + R][bx + R], score[by + R + 1][bx + R]);
  return {dx, dy};
}

// A rectangle on the ground with centre x, y, half sides hx, hy and a counter-clockwise turn.
// contains turns the point back into the box's own axes and compares it there. A positive grow
// moves each side outwards by that many metres and a negative one inwards: with hx = 5, a grow of
// 3 accepts up to 8 along that axis and -0.5 up to 4.5.
struct Box {
  double x, y, hx, hy, yawDeg;
  bool contains(double px, double py, double grow) const {
    const double c = std::cos(yawDeg * M_PI / 180), s = std::sin(yawDeg * M_PI / 180);
    const double u = c * (px - x) + s * (py - y), v = -s * (px - x) + c * (py - y);
    return std::abs(u) <= hx + grow && std::abs(v) <= hy + grow;
  }
};

TEST(OrthoCommand, SampleSurveyLandsOnItsTruth) {
  if (!fs::exists(test::sampleExe())) GTEST_SKIP() << "no skylay-sample";
  test::TempDir dir;
  const std::string survey = dir.file("survey");
  auto gen = test::run(test::sampleExe(),
                       {survey, "--size", "400x300", "--lines", "3", "--per-line", "5", "--points", "1500"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  auto ortho = [&](const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> args{"ortho", survey + "/model", survey + "/georef.txt", survey + "/images",
                                  dir.file(name)};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = test::skylay(args);
    // An ASSERT cannot be used here because it returns void and this lambda returns a picture. If
    // the balanced run fails to write its file, its width of 0 is caught by the size check further
    // down.
    EXPECT_EQ(r.status, 0) << r.err;
    return readOrtho(dir.file(name + "_ortho.tif"));
  };
  const Rgba truth = readOrtho(survey + "/truth/ortho.tif");
  const Rgba balanced = ortho("bal", {}), raw = ortho("raw", {"--no-color"}),
             open = ortho("open", {"--no-occlusion"});
  if (test::haveCogValidator()) {
    EXPECT_EQ(test::cogProblems({dir.file("bal_ortho.tif"), dir.file("bal_dsm.tif")}), "");
  }
  ASSERT_EQ(balanced.width, truth.width);
  ASSERT_EQ(balanced.height, truth.height);

  const auto [dx, dy] = gradientOffset(balanced, truth);
  EXPECT_LT(std::hypot(dx, dy), 0.5) << dx << ", " << dy;
  const double madBalanced = meanAbsDiff(balanced, truth), madRaw = meanAbsDiff(raw, truth);
  EXPECT_LT(madBalanced, madRaw);

  // Ground in a band 0.5 to 3 m around each building, and the roofs themselves.
  std::vector<Box> boxes;
  std::ifstream objects(survey + "/truth/objects.txt");
  for (std::string line; std::getline(objects, line);) {
    std::istringstream in(line);
    std::string kind, shape;
    Box b{};
    double radius;
    // The radius is read only to reach the yaw behind it. A line that has too few numbers or names
    // another kind of object is passed over, and the check below makes sure that some buildings
    // were found.
    if (in >> kind >> shape >> b.x >> b.y >> b.hx >> b.hy >> radius >> b.yawDeg && kind == "building")
      boxes.push_back(b);
  }
  ASSERT_FALSE(boxes.empty());
  std::ifstream gridFile(survey + "/truth/grid.txt");
  double gsd = 0, minX = 0, maxY = 0;
  for (std::string key; gridFile >> key;) {
    if (key == "ortho") {
      double w, h;
      gridFile >> w >> h >> gsd >> minX >> maxY;
    }
  }
  ASSERT_GT(gsd, 0);
  std::vector<uint8_t> band(truth.width * truth.height, 0), roofs(band.size(), 0);
  for (uint32_t r = 0; r < truth.height; ++r)
    for (uint32_t c = 0; c < truth.width; ++c) {
      // Goes from pixel to ground through the pixel's centre; rows run south from the north edge,
      // so y falls as r grows.
      const double x = minX + (c + 0.5) * gsd, y = maxY - (r + 0.5) * gsd;
      for (const Box& b : boxes) {
        // Roofs are shrunk by 0.5 m and the band starts 0.5 m outside, so pixels on the walls,
        // where a small shift swaps roof and ground, count for neither. Where buildings stand
        // close together, a pixel may be in the band of one and on the roof of another.
        if (b.contains(x, y, -0.5)) roofs[r * truth.width + c] = 1;
        if (b.contains(x, y, 3) && !b.contains(x, y, 0.5)) band[r * truth.width + c] = 1;
      }
    }
  const double bandOn = meanAbsDiff(balanced, truth, &band), bandOff = meanAbsDiff(open, truth, &band);
  const double roofOn = meanAbsDiff(balanced, truth, &roofs);
  // Occlusion handling may cost at most 5 % next to buildings compared with leaving it off; the
  // roofs are held to three times the overall difference.
  EXPECT_LE(bandOn, bandOff * 1.05);
  EXPECT_LT(roofOn, 3 * madBalanced);
  std::printf("offset %.3f, %.3f px; MAD balanced %.2f, raw %.2f; next to buildings %.2f (occlusion) vs %.2f; roofs %.2f\n",
              dx, dy, madBalanced, madRaw, bandOn, bandOff, roofOn);
}

}  // namespace
}  // namespace skylay

namespace skylay {
namespace {

TEST(OrthoOutput, EstimateCountsTheCoveredShareOfTheArea) {
  const AreaBounds area{0, 0, 100, 100};
  Coverage half;
  // The polygon reaches beyond the area on three sides, so the share is right only if it is
  // clipped first: 50 x 100 of 100 x 100 is 0.5. That makes 500,000 covered pixels, and the bounds
  // on fileBytes below allow one to four bytes for each.
  half.polygon = {{-50, -50}, {50, -50}, {50, 150}, {-50, 150}};  // the west half of the area
  const OutputEstimate e = estimateOrthoOutput(half, area, 1000, 1000);
  EXPECT_NEAR(e.coveredShare, 0.5, 1e-12);
  EXPECT_GT(e.fileBytes, 0.5e6);  // compressed RGBA with overviews: a few bytes per covered pixel
  EXPECT_LT(e.fileBytes, 2e6);
  EXPECT_GT(e.peakBytes, e.fileBytes);
  // The fast default level writes larger files than level 6; level 12 is not counted smaller.
  EXPECT_GT(e.fileBytes, estimateOrthoOutput(half, area, 1000, 1000, 6).fileBytes);
  EXPECT_EQ(estimateOrthoOutput(half, area, 1000, 1000, 12).fileBytes,
            estimateOrthoOutput(half, area, 1000, 1000, 6).fileBytes);
  Coverage point;
  // A single point encloses no area, so there is no polygon to clip; such a coverage counts as the
  // whole area instead of as nothing, which would make the estimate far too small.
  point.polygon = {{50, 50}};
  point.margin = 20;
  EXPECT_EQ(estimateOrthoOutput(point, area, 1000, 1000).coveredShare, 1);
}

TEST(OrthoOutput, FineGsdIsAnnouncedAndAFullDiskStopsTheRunBeforeAnyFile) {
  SKIP_WITHOUT_SHARED_DATA();
  test::TempDir dir;
  auto args = brightonArgs(dir.file("o"));
  args.insert(args.end(), {"--gsd", "0.005", "--no-color"});
  // The variable replaces the free space the program sees with 1 MiB, the "1.0 MiB" of the
  // message, so the test does not depend on the real disk. At 0.5 cm the output is finer than half
  // of 1.5736 cm, which triggers the announcement as well.
  const auto r = test::skylay(args, {{"SKYLAY_TEST_FREE_BYTES", "1048576"}});
  EXPECT_EQ(r.status, 1);
  // Shell patterns rather than std::regex, inside which g++ 12 warns.
  const std::string announced =
      "*output 0.5 cm is finer than half the native GSD 1.5736 cm: the orthophoto will be "
      "[0-9]*x[0-9]* px, about [0-9]* [MG]iB\n*";
  // fnmatch returns 0 on a match. With no flags a star also spans slashes and newlines, so the
  // stars at both ends skip the other lines of the log, and "[0-9]*" means one digit followed by
  // anything.
  EXPECT_EQ(fnmatch(announced.c_str(), r.out.c_str(), 0), 0) << r.out;
  const std::string refused = "error: not enough disk space for " + dir.file("o_ortho.tif") +
                              ": it needs about [0-9]* [MG]iB while its overviews are built, 1.0 MiB are free\n";
  EXPECT_EQ(fnmatch(refused.c_str(), r.err.c_str(), 0), 0) << r.err;
  EXPECT_EQ(r.out.find("\northophoto "), std::string::npos) << "no tile may start";
  for (const char* suffix : {"_ortho.tif", "_dsm.tif", "_preview.jpg"})
    EXPECT_FALSE(fs::exists(dir.file(std::string("o") + suffix))) << suffix;
}

}  // namespace
}  // namespace skylay
