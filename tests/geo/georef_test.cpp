/*
 * Checks the georef.txt form of Georef and the conversion between WGS 84 and projected
 * coordinates. Saving writes one key and value per line, while loading goes word by word, so line
 * breaks and order do not matter, and it refuses values that could not place an image.
 * Wgs84Transform::convert overwrites its two arguments in place, longitude or easting first, then
 * latitude or northing. Errors are compared by their text, which must name the file or the
 * coordinate systems.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>

#include "core/format.h"
#include "geo/georef.h"
#include "geo/wgs84_transform.h"
#include "support/test_support.h"

namespace skylay::test {
namespace {

TEST(Georef, SaveWritesExactlyThreeLinesAndLoadsBack) {
  struct Case {
    Georef g;
    std::string text;
  };
  const Case cases[] = {
      {{32633, 500000, 5000000}, "epsg 32633\nox 500000\noy 5000000\n"},
      {{32734, -1000, 0}, "epsg 32734\nox -1000\noy 0\n"},
      // 12 significant digits: a seven-digit northing with six decimals keeps five.
      {{32633, 512345.123456, 5123456.123456}, "epsg 32633\nox 512345.123456\noy 5123456.12346\n"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::string path = dir.file("georef.txt");
    c.g.save(path);
    EXPECT_EQ(readFile(path), c.text);
    Georef back = Georef::load(path);
    EXPECT_EQ(back.epsg, c.g.epsg);
    EXPECT_EQ(formatG(back.ox, 12), formatG(c.g.ox, 12));
    // The northing is compared with its rounded text, not the original: 5123456.123456 is saved as
    // 5123456.12346 and comes back about 4e-6 larger.
    EXPECT_EQ(back.oy, std::stod(formatG(c.g.oy, 12)));
    // Rounding happens once only; a second save must not drift further.
    back.save(path);  // what was loaded saves byte-exact again
    EXPECT_EQ(readFile(path), c.text);
  }
}

TEST(Georef, LoadTakesKeysInAnyOrderAndSkipsStrayWords) {
  struct Case {
    std::string text;
    Georef expected;
  };
  // A repeated key takes its last value, so 32601 gives way to 32633. Keys are matched by case:
  // "EPSG" is a stray word, and so is the 5 after it.
  const Case cases[] = {
      {"oy 7\nox 0 epsg 32601\n", {32601, 0, 7}},
      {"epsg 32633\nfoo\nox 1 oy 2\n", {32633, 1, 2}},
      {"epsg 32601\nepsg 32633 ox +3 oy -4.5\n", {32633, 3, -4.5}},
      {"EPSG 5 epsg 3857 ox 1e3 oy 0 trailing\n", {3857, 1000, 0}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    writeFile(dir.file("g.txt"), c.text);
    Georef g = Georef::load(dir.file("g.txt"));
    EXPECT_EQ(g.epsg, c.expected.epsg) << c.text;
    EXPECT_EQ(g.ox, c.expected.ox) << c.text;
    EXPECT_EQ(g.oy, c.expected.oy) << c.text;
  }
}

// A georef.txt that would give an orthophoto in the wrong place (EPSG:0, degrees taken
// for metres, NaN corners) fails and names the file and the value.
TEST(Georef, UnusableValuesFailWithTheFileAndTheValue) {
  TempDir dir;
  const std::string path = dir.file("georef.txt");
  // Each message ends where the path is added. A key with no value after it counts as missing, as
  // "oy" at the end of a file does. 1e999 is too large for a double. In the last case the escape
  // byte becomes "?" and the value is cut after 40 characters: "?[2J" and 36 sevens.
  const std::pair<std::string, std::string> cases[] = {
      {"", "missing epsg in "},
      {"a.jpg 1 2 3 45\nb.jpg 2 3 4 nan\n", "missing epsg in "},  // a gps.txt
      {"oy 7\nepsg 32601\n", "missing ox in "},
      {"epsg 32633 ox 1\noy\n", "missing oy in "},
      {"epsg 0 ox 1 oy 2\n", "bad epsg 0 in "},
      {"epsg -32633 ox 1 oy 2\n", "bad epsg -32633 in "},
      {"epsg 32633x ox 1 oy 2\n", "bad epsg 32633x in "},
      {"epsg 99999999999 ox 1 oy 2\n", "bad epsg 99999999999 in "},
      {"epsg 4326 ox 1 oy 2\n", "bad epsg 4326 (not a projected system in metres) in "},
      {"epsg 2263 ox 1 oy 2\n", "bad epsg 2263 (not a projected system in metres) in "},  // feet
      {"epsg 99999 ox 1 oy 2\n", "bad epsg 99999 (not an EPSG system PROJ knows) in "},
      {"epsg 32633 ox nan oy 2\n", "bad ox nan in "},
      {"epsg 32633 ox 1 oy -inf\n", "bad oy -inf in "},
      {"epsg 32633 ox 1e999 oy 2\n", "bad ox 1e999 in "},
      {"epsg 32633 ox 4 oy nope\n", "bad oy nope in "},
      {"epsg 32633 ox 4 oy \x1b[2J" + std::string(100, '7') + "\n",
       "bad oy ?[2J" + std::string(36, '7') + "... in "},  // shown short and harmless
  };
  for (const auto& [text, message] : cases) {
    writeFile(path, text);
    try {
      Georef::load(path);
      ADD_FAILURE() << "no failure for " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), message + path) << text;
    }
  }
}

TEST(Georef, FailuresNameThePath) {
  TempDir dir;
  std::string missing = dir.file("none/georef.txt");
  try {
    Georef::load(missing);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open " + missing);
  }
  try {
    // On Linux a folder can be opened for reading and fail only at the first read, yet the message
    // must be the one for a file that cannot be opened.
    Georef::load(dir.path().string());  // the project folder instead of its georef.txt
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open " + dir.path().string());
  }
  try {
    Georef{32633, 1, 2}.save(missing);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot create " + missing);
  }
  // /dev/full opens normally and fails on writing with "no space left", so save() has to notice
  // errors after the open. The check skips systems without the device.
  if (access("/dev/full", W_OK) == 0) {
    EXPECT_THROW((Georef{32633, 1, 2}.save("/dev/full")), std::runtime_error);
  }
}

TEST(Wgs84Transform, CentralMeridianGivesFalseEastingAndReturns) {
  double e = 15, n = 45;
  // EPSG:32633 is UTM zone 33 north. Its central meridian is 15 degrees east, where the easting is
  // exactly the false easting of 500000 m.
  Wgs84Transform(32633, Wgs84Transform::Direction::ToProjected).convert(e, n);
  EXPECT_NEAR(e, 500000, 1e-6);
  EXPECT_NEAR(n, 4982950.4, 1.0);

  Wgs84Transform forward(32633, Wgs84Transform::Direction::ToProjected);
  Wgs84Transform back(32633, Wgs84Transform::Direction::ToGeographic);
  double lon = 16.3, lat = 44.1;
  forward.convert(lon, lat);
  back.convert(lon, lat);
  // 1e-9 degrees is about a tenth of a millimetre on the ground.
  EXPECT_NEAR(lon, 16.3, 1e-9);
  EXPECT_NEAR(lat, 44.1, 1e-9);

  double x = 18.4, y = -33.9;  // southern hemisphere: false northing 10000 km
  Wgs84Transform(32734, Wgs84Transform::Direction::ToProjected).convert(x, y);
  // At 33.9 degrees south the point is some 3750 km from the equator, so the northing is near
  // 10000 - 3750 = 6250 km. Without the false northing it would be negative.
  EXPECT_GT(y, 6e6);
  EXPECT_LT(y, 1e7);
}

TEST(Wgs84Transform, FailuresNameBothSystems) {
  try {
    // An unknown code fails in the constructor, and the message gives the systems in the direction
    // of the conversion.
    Wgs84Transform t(99999, Wgs84Transform::Direction::ToProjected);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot create transform EPSG:4326 -> EPSG:99999");
  }
  try {
    Wgs84Transform t(99999, Wgs84Transform::Direction::ToGeographic);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot create transform EPSG:99999 -> EPSG:4326");
  }
  Wgs84Transform t(32633, Wgs84Transform::Direction::ToProjected);
  // NaN input must throw and not come back as a coordinate. Only the two system names are checked
  // in the message, not its full wording.
  double lon = std::nan(""), lat = 45;
  try {
    t.convert(lon, lat);
    FAIL();
  } catch (const std::runtime_error& e) {
    std::string m = e.what();
    EXPECT_NE(m.find("EPSG:4326"), std::string::npos) << m;
    EXPECT_NE(m.find("EPSG:32633"), std::string::npos) << m;
  }
}

}  // namespace
}  // namespace skylay::test
