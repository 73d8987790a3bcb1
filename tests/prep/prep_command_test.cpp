/*
 * Runs the prep command as a user would, on photo folders made for the test, and checks its exit
 * status, both output streams and the files it writes. Flight builds a case: photo() and
 * listOnly() append to list_, and prep() saves that list and starts the command, so photos have to
 * be added first. Expected contents are spelled out or computed with Wgs84Transform,
 * kilometreOrigin and formatG, so a change of wording or number format shows up here. The last
 * test uses a real flight from the shared data.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "core/format.h"
#include "geo/wgs84_transform.h"
#include "photo_builder.h"
#include "prep/site_georef.h"
#include "support/test_support.h"

namespace skylay {
namespace {

namespace fs = std::filesystem;
using test::Keys;

// A photo folder, an image list and an output folder.
class Flight {
 public:
  // Both folders exist before a test body starts, so a test that needs an absent or blocked output
  // folder has to remove it first.
  Flight() {
    fs::create_directories(images());
    fs::create_directories(out());
  }
  fs::path images() const { return dir_.path() / "images"; }
  fs::path out() const { return dir_.path() / "out"; }
  std::string outFile(const std::string& name) const { return (out() / name).string(); }

  // Stores the keys as the XMP packet of a JPEG and appends the name to list_. The order of calls
  // becomes the order of list.txt, which use.txt, ref.txt and gps.txt are expected to follow.
  void photo(const std::string& name, const Keys& keys, const std::string& exif = "") {
    test::writeFile((images() / name).string(), test::photoJpeg(exif, test::xmpPacket(keys)));
    list_ += name + "\n";
  }
  // Adds a line without making a file: for a photo that doesn't exist, a file the test wrote by
  // hand, or a blank line.
  void listOnly(const std::string& line) { list_ += line + "\n"; }

  // Saves list_ as it is at this call; lines added later need another prep(). list.txt lies beside
  // the two folders, so it doesn't show up in written().
  test::RunResult prep() {
    test::writeFile(dir_.file("list.txt"), list_);
    return test::skylay({"prep", images().string(), dir_.file("list.txt"), out().string()});
  }
  // directory_iterator has no fixed order, so the names are sorted before a test compares them.
  std::vector<std::string> written() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  test::TempDir dir_;
  std::string list_;
};

// Keys can hold one name twice, as in the letters-only test, and this drops every pair with that
// name. It works on a copy, so the caller's keys stay whole.
Keys without(Keys keys, const std::string& key) {
  std::erase_if(keys, [&](const auto& kv) { return kv.first == key; });
  return keys;
}

TEST(PrepCommand, UsageNeedsThreeArguments) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"prep"}, {"prep", "a"}, {"prep", "a", "b"}}) {
    auto r = test::skylay(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "usage: skylay prep <image_dir> <image_list> <out_dir>\n");
    EXPECT_EQ(r.out, "");
  }
}

// Of the five listed names, missing.jpg and plain.jpg count as without GPS and the one at pitch
// -45 as oblique, which leaves a.jpg and b.jpg. Two are too few, while three are enough in the
// tests below. The skip counts still reach standard output, but no file may appear.
TEST(PrepCommand, TooFewKeptPhotosFailsAfterTheReport) {
  Flight f;
  f.photo("a.jpg", test::djiKeys(45.2, 15.9, 300));
  f.listOnly("missing.jpg");
  test::writeFile((f.images() / "plain.jpg").string(), test::photoJpeg("", ""));
  f.listOnly("plain.jpg");
  f.photo("oblique.jpg", test::djiKeys(45.2, 15.9, 300, 40, 0, -45));
  f.photo("b.jpg", test::djiKeys(45.2001, 15.9, 300));
  auto r = f.prep();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "2 photos without GPS skipped\n1 oblique photos skipped\n");
  EXPECT_EQ(r.err, "error: not enough downward photos with GPS\n");
  EXPECT_TRUE(f.written().empty());

  // A blank line isn't counted as a photo without GPS, so nothing is reported before the error.
  Flight empty;
  empty.listOnly("");
  r = empty.prep();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: not enough downward photos with GPS\n");
}

TEST(PrepCommand, ListThatCannotBeOpenedIsNamed) {
  test::TempDir dir;
  // The second path is a folder: it exists but can't be read as a list, and must give the same
  // message as an absent file. Neither failure may leave an output folder behind.
  for (const std::string& list : {dir.file("missing.txt"), dir.path().string()}) {
    const auto r = test::skylay({"prep", dir.path().string(), list, dir.file("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: cannot open " + list + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir.file("out")));
  }
}

TEST(PrepCommand, CrlfListIntoAMissingFolder) {
  Flight f;
  for (int i = 0; i < 3; ++i) f.photo("p" + std::to_string(i), test::djiKeys(45.2, 15.9 + 1e-3 * i, 50));
  // With out/ gone, out/deeper lacks two levels, so prep has to create the parent too.
  fs::remove_all(f.out());
  // The same list as written on Windows: every line ends in CR LF, blank lines included.
  std::string list = "p0\r\n\r\np1\r\np2\r\n";
  const fs::path listPath = f.images() / "list-crlf.txt";
  test::writeFile(listPath.string(), list);
  const fs::path out = f.out() / "deeper";
  const auto r = test::skylay({"prep", f.images().string(), listPath.string(), out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "3 photos, EPSG:32633\n");
  EXPECT_EQ(test::readFile((out / "use.txt").string()), "p0\np1\np2\n");
}

// Photos below half the median relative altitude count as take-off or landing, and those pitched
// above -60 as oblique. In the last case the sorted altitudes are 2, 29.4, 59, 60, 61, so the
// threshold is 29.5 and 29.4 just misses it. In the second, a lower median of 30 would give a
// threshold of 15 and wrongly keep the photo at 30. A photo without a relative altitude is kept.
TEST(PrepCommand, PitchAndTakeOffFilters) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> photos;  // relAlt, pitch; null: no key
    std::string kept;
    std::string report;
  };
  const char* none = nullptr;
  const Case cases[] = {
      {"pitch -60 kept, -59.9 dropped, missing or nan kept; 5 m of 100 is take-off",
       {{"100", "-60"}, {"100", "-59.9"}, {"100", none}, {"100", "nan"}, {"5", "-90"}},
       "p0\np2\np3\n",
       "1 photos from take-off/landing skipped\n1 oblique photos skipped\n"},
      {"upper median of an even count: 100, threshold 50",
       {{"10", "-90"}, {"30", "-90"}, {"100", "-90"}, {"100", "-90"}, {none, "-90"}},
       "p2\np3\np4\n", "2 photos from take-off/landing skipped\n"},
      {"no relative altitudes: no filtering", {{none, "-90"}, {none, "-90"}, {none, "-90"}},
       "p0\np1\np2\n", ""},
      {"low photos at both ends",
       {{"2", "-90"}, {"60", "-90"}, {"61", "-90"}, {"59", "-90"}, {"29.4", "-90"}},
       "p1\np2\np3\n", "2 photos from take-off/landing skipped\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Flight f;
    for (size_t i = 0; i < c.photos.size(); ++i) {
      auto [relAlt, pitch] = c.photos[i];
      Keys keys = test::djiKeys(45.2 + 1e-4 * i, 15.9, 300);
      // Both keys are stripped before the case's own values go in, so that a null pointer really
      // means an absent key.
      keys = without(without(keys, "RelativeAltitude"), "GimbalPitchDegree");
      if (relAlt) keys.push_back({"RelativeAltitude", relAlt});
      if (pitch) keys.push_back({"GimbalPitchDegree", pitch});
      f.photo("p" + std::to_string(i), keys);
    }
    auto r = f.prep();
    EXPECT_EQ(r.status, 0) << r.err;
    size_t kept = std::count(c.kept.begin(), c.kept.end(), '\n');
    EXPECT_EQ(r.out, c.report + std::to_string(kept) + " photos, EPSG:32633\n");
    EXPECT_EQ(test::readFile(f.outFile("use.txt")), c.kept);
  }
}

TEST(PrepCommand, WritesTheFiveFiles) {
  Flight f;
  // An empty argument leaves its key out, which makes an incomplete calibration.
  auto calib = [](Keys keys, std::string focal, std::string cx, std::string cy) {
    if (!focal.empty()) keys.push_back({"CalibratedFocalLength", focal});
    if (!cx.empty()) keys.push_back({"CalibratedOpticalCenterX", cx});
    if (!cy.empty()) keys.push_back({"CalibratedOpticalCenterY", cy});
    return keys;
  };
  struct Spot {
    double lat, lon, alt, yaw;
  };
  // These are the values the output should show. NAN stands for the yaw of c d.jpg, whose key is
  // removed below.
  const Spot spots[] = {{45.21, 15.89, 301.25, 10}, {45.2, 15.9, 299.123456789, -170.5},
                        {45.19, 15.91, 300, NAN}, {45.2, 15.92, 302, 0.1}};
  // The first calibration with all three keys and a focal length above 0 counts.
  f.photo("a.jpg", calib(test::djiKeys(45.21, 15.89, 301.25, 40, 10), "0", "1", "1"));
  // This calibration is complete and comes before the one in c d.jpg, yet camera.txt must not use
  // it, because a photo without GPS is skipped.
  f.photo("no-gps.jpg", {{"CalibratedFocalLength", "10"}, {"CalibratedOpticalCenterX", "1"},
                         {"CalibratedOpticalCenterY", "1"}});
  f.listOnly("");
  f.photo("b.jpg", calib(test::djiKeys(45.2, 15.9, 299.123456789, 40, -170.5), "20", "1", ""));
  // The space in the name has to survive the list and the output files. This is also the first
  // kept photo with a usable calibration: a.jpg has focal length 0 and b.jpg lacks the Y centre,
  // while e.jpg comes too late.
  f.photo("c d.jpg",
          calib(without(test::djiKeys(45.19, 15.91, 300, 40), "GimbalYawDegree"), "3000.5",
                "2000", "1500.25"));
  f.photo("e.jpg", calib(test::djiKeys(45.2, 15.92, 302, 40, 0.1), "4000", "5", "5"));
  auto r = f.prep();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1 photos without GPS skipped\n4 photos, EPSG:32633\n");
  EXPECT_EQ(f.written(), (std::vector<std::string>{"camera.txt", "colmap_camera.txt", "georef.txt",
                                                   "gps.txt", "ref.txt", "use.txt"}));
  EXPECT_EQ(test::readFile(f.outFile("use.txt")), "a.jpg\nb.jpg\nc d.jpg\ne.jpg\n");
  EXPECT_EQ(test::readFile(f.outFile("camera.txt")), "3000.5 3000.5 2000 1500.25\n");
  // COLMAP's form: commas, and the top-left pixel's centre at (0.5, 0.5).
  EXPECT_EQ(test::readFile(f.outFile("colmap_camera.txt")), "3000.5,3000.5,2000.5,1500.75\n");

  // convert() works in place and takes longitude first, so e[] goes in as degrees east and comes
  // out as metres.
  Wgs84Transform toUtm(32633, Wgs84Transform::Direction::ToProjected);
  double e[4], n[4], sumE = 0, sumN = 0;
  for (int i = 0; i < 4; ++i) {
    e[i] = spots[i].lon, n[i] = spots[i].lat;
    toUtm.convert(e[i], n[i]);
    sumE += e[i], sumN += n[i];
  }
  // The origin comes from the mean of the projected coordinates, so all four photos have to be
  // converted before any local position can be formed.
  double ox = kilometreOrigin(sumE / 4), oy = kilometreOrigin(sumN / 4);
  EXPECT_EQ(test::readFile(f.outFile("georef.txt")),
            "epsg 32633\nox " + formatG(ox, 12) + "\noy " + formatG(oy, 12) + "\n");
  EXPECT_EQ(ox, 571000);  // 0.905 degrees east of the zone meridian at 45.2 N: about 71 km
  const char* names[] = {"a.jpg", "b.jpg", "c d.jpg", "e.jpg"};
  const char* yaws[] = {"10", "-170.5", "nan", "0.1"};
  std::string ref, gps;
  for (int i = 0; i < 4; ++i) {
    // A gps.txt row is the ref.txt row with the yaw appended, so both are built from one string.
    std::string line = std::string(names[i]) + " " + formatG(e[i] - ox, 10) + " " +
                       formatG(n[i] - oy, 10) + " " + formatG(spots[i].alt, 10);
    ref += line + "\n";
    gps += line + " " + yaws[i] + "\n";
  }
  EXPECT_EQ(test::readFile(f.outFile("ref.txt")), ref);
  EXPECT_EQ(test::readFile(f.outFile("gps.txt")), gps);
  EXPECT_NE(ref.find(" 299.1234568\n"), std::string::npos) << "10 significant digits";
}

// Longitude 18.4 gives floor(198.4 / 6) + 1 = zone 34, and a southern latitude turns 326xx into
// 32734. Without calibration keys both camera files are still expected to read as empty.
TEST(PrepCommand, SouthernZoneAndNoCalibration) {
  Flight f;
  for (int i = 0; i < 3; ++i) f.photo("p" + std::to_string(i), test::djiKeys(-33.9, 18.4 + 1e-3 * i, 50));
  auto r = f.prep();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "3 photos, EPSG:32734\n");
  EXPECT_EQ(test::readFile(f.outFile("camera.txt")), "");
  EXPECT_EQ(test::readFile(f.outFile("colmap_camera.txt")), "");
  EXPECT_EQ(test::readFile(f.outFile("georef.txt")).substr(0, 11), "epsg 32734\n");
}

TEST(PrepCommand, LettersOnlyValueFailsWithoutWritingAnything) {
  Flight f;
  for (int i = 0; i < 3; ++i) f.photo("p" + std::to_string(i), test::djiKeys(45.2, 15.9 + 1e-3 * i, 50));
  Keys bad = test::djiKeys(45.2, 15.9, 50);
  // The bad value goes in front of the ordinary yaw key that djiKeys supplies. The three good
  // photos would be enough, but one unreadable number must stop the whole run before any output.
  bad.insert(bad.begin(), {"GimbalYawDegree", "north"});
  f.photo("bad.jpg", bad);
  auto r = f.prep();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: stod\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(f.written().empty());
}

TEST(PrepCommand, OutputThatCannotBeWrittenFails) {
  struct Case {
    const char* what;
    const char* file;                                        // the one that fails
    std::function<void(const Flight&)> spoil;
  };
  // spoil runs after the photos are made and before prep. /dev/full can be opened but refuses the
  // data, so that case passes only if prep checks the stream after writing and not just after
  // opening.
  const Case cases[] = {
      {"output folder is a file", "", [](const Flight& f) {
         fs::remove_all(f.out());
         test::writeFile(f.out().string(), "");
       }},
      {"georef.txt is a folder", "georef.txt",
       [](const Flight& f) { fs::create_directory(f.out() / "georef.txt"); }},
      {"gps.txt on a full disk", "gps.txt",
       [](const Flight& f) { fs::create_symlink("/dev/full", f.out() / "gps.txt"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Flight f;
    for (int i = 0; i < 3; ++i) f.photo("p" + std::to_string(i), test::djiKeys(45.2, 15.9 + 1e-3 * i, 50));
    c.spoil(f);
    auto r = f.prep();
    EXPECT_EQ(r.status, 1);
    // An empty file name marks the case where the output folder itself is named in the error.
    const std::string failed = *c.file ? f.outFile(c.file) : f.out().string();
    EXPECT_EQ(r.err, "error: cannot create " + failed + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// Values are read as words and passed to std::stod, which accepts the nan of a missing yaw. Names
// must not contain spaces, since the first word becomes the key.
std::map<std::string, std::vector<double>> readTable(const std::string& path) {
  std::map<std::string, std::vector<double>> rows;
  std::istringstream in(test::readFile(path));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, value;
    fields >> name;
    while (fields >> value) rows[name].push_back(std::stod(value));
  }
  return rows;
}

TEST(PrepCommand, RealFlightGivesTheReferenceFiles) {
  SKIP_WITHOUT_SHARED_DATA();
  const std::string data = test::sharedData() + "/brighton_beach";
  test::TempDir dir;
  std::string list;
  for (const auto& e : fs::directory_iterator(data + "/images")) list += e.path().filename().string() + "\n";
  test::writeFile(dir.file("list.txt"), list);
  auto r = test::skylay({"prep", data + "/images", dir.file("list.txt"), dir.path().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "18 photos, EPSG:32615\n");
  EXPECT_EQ(test::readFile(dir.file("georef.txt")), test::readFile(data + "/georef.txt"));
  EXPECT_EQ(test::readFile(dir.file("camera.txt")), "");
  auto want = readTable(data + "/gps.txt");
  auto got = readTable(dir.file("gps.txt"));
  auto ref = readTable(dir.file("ref.txt"));
  ASSERT_EQ(got.size(), want.size());
  // The list follows directory order, which isn't fixed, so rows are compared by name. A missing
  // name gives an empty row from operator[], and the size check stops there before anything is
  // indexed.
  for (const auto& [name, w] : want) {
    SCOPED_TRACE(name);
    ASSERT_EQ(got[name].size(), 4u);
    ASSERT_EQ(ref[name].size(), 3u);
    // Positions may differ from the reference by 1 mm, but ref.txt and gps.txt of the same run
    // must agree exactly.
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(got[name][i], w[i], 1e-3);
      EXPECT_EQ(ref[name][i], got[name][i]);
    }
    EXPECT_DOUBLE_EQ(got[name][3], w[3]);
  }
}

}  // namespace
}  // namespace skylay
