// The sample survey generator, through its command line and the files it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "geo/georef.h"
#include "geo/jpeg_codec.h"
#include "geo/wgs84_transform.h"
#include "model/colmap_model.h"
#include "support/test_support.h"
#include "support/tiff_fixture.h"

namespace skylay {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A small survey: 2 lines of 5 photos of 400 x 300 pixels.
const std::vector<std::string> kSmall = {"--size", "400x300", "--lines", "2", "--per-line", "5", "--points", "1500"};

// The extra options follow those of kSmall, so a test can repeat one with its own value, as the
// tiny surveys below do with --size and --points. env is passed on for the run.
test::RunResult generate(const std::string& dir, std::vector<std::string> extra = {},
                         const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> args{dir};
  args.insert(args.end(), kSmall.begin(), kSmall.end());
  args.insert(args.end(), extra.begin(), extra.end());
  return test::run(test::sampleExe(), args, env);
}

// One row of truth/photos.txt, with the fields in file order. x, y and z are local coordinates,
// lon, lat and height the geographic position, and kept and inModel are 0 or 1.
struct TruthPhoto {
  std::string name, kind;
  double x, y, z, lon, lat, height, yaw, pitch, roll;
  // Brightness factors for red, green and blue. They apply to linear light, so a photo value must
  // go through srgbToLinear before it is divided by them.
  double gain[3];
  int kept, inModel;
};

// A row that doesn't parse in full is left out without a message, and a file that can't be opened
// gives an empty list. Tests therefore have to check the number of rows themselves.
std::vector<TruthPhoto> readPhotos(const std::string& path) {
  std::ifstream in(path);
  std::vector<TruthPhoto> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    TruthPhoto p;
    s >> p.name >> p.kind >> p.x >> p.y >> p.z >> p.lon >> p.lat >> p.height >> p.yaw >> p.pitch >> p.roll >>
        p.gain[0] >> p.gain[1] >> p.gain[2] >> p.kept >> p.inModel;
    if (s) out.push_back(p);
  }
  return out;
}

// Maps the first word of each line to the numbers after it, stopping at the first word that isn't
// a number. A repeated key appends to the same list. Looking up an absent key with [] gives an
// empty list, so check the size before indexing where the key may be missing.
std::map<std::string, std::vector<double>> readKeyed(const std::string& path) {
  std::ifstream in(path);
  std::map<std::string, std::vector<double>> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream s(line);
    std::string key;
    s >> key;
    for (double v; s >> v;) out[key].push_back(v);
  }
  return out;
}

// Turns an sRGB value from 0 to 255 into linear light from 0 to 1. Dark values take the straight
// part of the curve: 10 / 255 = 0.0392 is below 0.04045 and gives 0.0030.
double srgbToLinear(double s) {
  s /= 255;
  return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
}

// One generated survey shared by the tests that only read it.
class SampleSurvey : public ::testing::Test {
 protected:
  // Runs the generator once for the whole suite, because a survey takes far longer to make than to
  // read. The tests share these files and must not change them. A failed run is kept in result_,
  // and SetUp() then stops each test before its body.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    result_ = generate(dir_->file("s"), {"--seed", "7"});
  }
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override { ASSERT_EQ(result_.status, 0) << result_.err; }
  static std::string file(const std::string& name) { return dir_->file("s/" + name); }

  static std::unique_ptr<TempDir> dir_;
  static test::RunResult result_;
};
std::unique_ptr<TempDir> SampleSurvey::dir_;
test::RunResult SampleSurvey::result_;

// Two lines of five make the 10 survey photos, and the 7 planted ones bring the total to 17. Those
// 7 must be exactly the photos that are neither kept nor in the model. list.txt has to name the
// photos in the order of the truth table, since other tests build the expected use.txt from that
// table.
TEST_F(SampleSurvey, PlantsEveryKindOfPhotoThatPrepFilters) {
  auto photos = readPhotos(file("truth/photos.txt"));
  std::map<std::string, int> kinds;
  for (const auto& p : photos) ++kinds[p.kind];
  EXPECT_EQ(kinds["survey"], 10);
  EXPECT_EQ(kinds["takeoff"], 2);
  EXPECT_EQ(kinds["landing"], 2);
  EXPECT_EQ(kinds["oblique"], 2);
  EXPECT_EQ(kinds["nogps"], 1);
  EXPECT_EQ(photos.size(), 17u);
  for (const auto& p : photos) {
    EXPECT_EQ(p.kept, p.kind == "survey") << p.name;
    EXPECT_EQ(p.inModel, p.kept) << p.name;
    EXPECT_TRUE(fs::exists(file("images/" + p.name))) << p.name;
  }
  std::ifstream list(file("list.txt"));
  std::vector<std::string> names;
  for (std::string l; std::getline(list, l);) names.push_back(l);
  ASSERT_EQ(names.size(), photos.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], photos[i].name);
  EXPECT_NE(result_.out.find("17 photos (10 survey, 2 takeoff, 2 landing, 2 oblique, 1 nogps), 10 in the model"),
            std::string::npos)
      << result_.out;
}

// Reads the metadata back with an independent tool, so an error shared by the generator and prep
// can't hide. -n asks for plain numbers, -T for tab-separated rows and -f for a "-" where a tag is
// missing, which keeps the eleven columns in place.
TEST_F(SampleSurvey, ExiftoolReadsTheMetadataThatWasMeant) {
  SKIP_WITHOUT_TOOL("exiftool");
  auto photos = readPhotos(file("truth/photos.txt"));
  // One exiftool run over all photos: a tab-separated line per file, in the given order.
  std::string cmd = "exiftool -n -T -f -XMP-drone-dji:GpsLatitude -XMP-drone-dji:GpsLongitude "
                    "-XMP-drone-dji:AbsoluteAltitude -XMP-drone-dji:GimbalYawDegree "
                    "-XMP-drone-dji:GimbalPitchDegree -XMP-drone-dji:RelativeAltitude "
                    "-XMP-drone-dji:CalibratedFocalLength -GPS:GPSLatitude -GPS:GPSLongitude "
                    "-GPS:GPSAltitude -GPS:GPSLatitudeRef";
  for (const auto& p : photos) cmd += " '" + file("images/" + p.name) + "'";
  auto r = test::shell(cmd);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  for (const auto& p : photos) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    std::istringstream s(line);
    std::vector<std::string> v;
    for (std::string field; std::getline(s, field, '\t');) v.push_back(field);
    ASSERT_EQ(v.size(), 11u) << line;
    EXPECT_NEAR(std::stod(v[3]), p.yaw, 1e-9) << p.name;
    EXPECT_NEAR(std::stod(v[4]), p.pitch, 1e-9) << p.name;
    EXPECT_NEAR(std::stod(v[6]), 288, 1e-6);  // 0.72 x the width
    if (p.kind == "nogps") {
      // A photo without GPS must lack the position in both XMP and EXIF. The continue is needed,
      // as std::stod would throw on the "-" in these fields.
      for (int k : {0, 1, 2, 7, 8, 9}) EXPECT_EQ(v[k], "-") << p.name << " field " << k;
      continue;
    }
    EXPECT_NEAR(std::stod(v[0]), p.lat, 1e-9) << p.name;
    EXPECT_NEAR(std::stod(v[1]), p.lon, 1e-9) << p.name;
    EXPECT_NEAR(std::stod(v[2]), p.height, 1e-3) << p.name;
    // The EXIF copy of the position gets a wider tolerance than the XMP one: 1e-7 degrees is about
    // 1 cm on the ground.
    EXPECT_NEAR(std::stod(v[7]), p.lat, 1e-7) << p.name;
    EXPECT_NEAR(std::stod(v[8]), p.lon, 1e-7) << p.name;
    EXPECT_NEAR(std::stod(v[9]), p.height, 1e-3) << p.name;
    EXPECT_EQ(v[10], "N");
    // prep drops photos below half the median relative altitude. With most photos near 80 the
    // threshold is near 40, so values under 20 lie well inside the dropped range.
    double relAlt = std::stod(v[5]);
    if (p.kind == "takeoff" || p.kind == "landing") EXPECT_LT(relAlt, 20) << p.name;
    else EXPECT_NEAR(relAlt, 80, 2) << p.name;
    if (p.kind == "oblique") EXPECT_GT(p.pitch, -60);
    else EXPECT_LE(p.pitch, -88);
  }
}

TEST_F(SampleSurvey, GeorefFollowsTheUtmZoneAndKilometreOriginOfTheKeptPhotos) {
  auto photos = readPhotos(file("truth/photos.txt"));
  Georef g = Georef::load(file("georef.txt"));
  double lat = 0, lon = 0;
  int n = 0;
  for (const auto& p : photos)
    if (p.kept) {
      lat += p.lat;
      lon += p.lon;
      ++n;
    }
  // Works out the zone without calling the program's own function. Longitude 15.9 gives
  // floor(195.9 / 6) = 32, and 32601 + 32 = 32633.
  int epsg = (lat / n >= 0 ? 32601 : 32701) + static_cast<int>(std::floor((lon / n + 180) / 6));
  EXPECT_EQ(g.epsg, epsg);
  Wgs84Transform t(epsg, Wgs84Transform::Direction::ToProjected);
  double e = 0, north = 0;
  // The local coordinates must hold for dropped photos too, but only kept ones enter the mean,
  // because prep sees the origin that way. Counting a dropped photo could move the origin by a
  // whole kilometre.
  for (const auto& p : photos) {
    double a = p.lon, b = p.lat;
    t.convert(a, b);
    // Local coordinates are the projected position minus the origin.
    EXPECT_NEAR(a - g.ox, p.x, 1e-3) << p.name;
    EXPECT_NEAR(b - g.oy, p.y, 1e-3) << p.name;
    if (p.kept) {
      e += a;
      north += b;
    }
  }
  EXPECT_EQ(g.ox, 1000 * std::round(e / n / 1000));
  EXPECT_EQ(g.oy, 1000 * std::round(north / n / 1000));
  // The origin is a multiple of 1000, so the cast to long loses nothing, and the file must show it
  // without decimals.
  EXPECT_EQ(test::readFile(file("georef.txt")),
            "epsg " + std::to_string(g.epsg) + "\nox " + std::to_string(static_cast<long>(g.ox)) + "\noy " +
                std::to_string(static_cast<long>(g.oy)) + "\n");
}

TEST_F(SampleSurvey, ModelPosesAreTheTruePosesAndCentresMatch) {
  Model m = readColmapText(file("model"));
  auto photos = readPhotos(file("truth/photos.txt"));
  ASSERT_EQ(m.cameras.size(), 1u);
  const Camera& c = m.cameras.at(1);
  EXPECT_EQ(c.width, 400);
  EXPECT_EQ(c.height, 300);
  // Distortion and an off-centre principal point must be present. With a plain pinhole camera the
  // projection tests below would pass even if those terms were ignored.
  EXPECT_NE(c.k1, 0);
  EXPECT_NE(c.p1, 0);
  EXPECT_NE(c.cx, 200);
  ASSERT_EQ(m.images.size(), 10u);
  for (const Image& img : m.images) {
    auto p = std::find_if(photos.begin(), photos.end(), [&](const TruthPhoto& t) { return t.name == img.name; });
    ASSERT_NE(p, photos.end()) << img.name;
    Vec3 C = cameraCentre(img.R, img.t);
    for (int j = 0; j < 3; ++j) {
      // The centre is minus the transpose of R times t, written out here as a check on
      // cameraCentre. R maps world to camera, so the sum runs down column j.
      double byFormula = -(img.R[0][j] * img.t.x + img.R[1][j] * img.t.y + img.R[2][j] * img.t.z);
      EXPECT_NEAR((&C.x)[j], byFormula, 1e-9);
    }
    EXPECT_NEAR(C.x, p->x, 1e-6);
    EXPECT_NEAR(C.y, p->y, 1e-6);
    EXPECT_NEAR(C.z, p->z, 1e-6);
    // Nadir: the camera looks down, and the top of the photo faces the gimbal yaw.
    EXPECT_LT(img.R[2][2], -0.99);
    // Row 1 of R is the image's downward axis in world coordinates, so its negative points to the
    // top of the photo. atan2 of east over north gives degrees clockwise from north: a row of (0,
    // -1, 0) means heading 0.
    double heading = std::atan2(-img.R[1][0], -img.R[1][1]) * 180 / M_PI;
    // remainder() wraps the difference, so a heading of 179.5 and a yaw of -179.8 differ by -0.7
    // and not by 359.3.
    EXPECT_NEAR(std::remainder(heading - p->yaw, 360.0), 0, 1.5) << img.name;
  }
}

// Ties poses, lens, photos and truth rasters together. Each usable model point is projected into
// the photos, and the colour found there is compared with the true orthophoto. The same comparison
// at shifted positions shows that the match depends on the exact pixel.
TEST_F(SampleSurvey, PointsProjectOntoPhotoPixelsOfTheirTrueColour) {
  Model m = readColmapText(file("model"));
  const Camera& cam = m.cameras.at(1);
  auto photos = readPhotos(file("truth/photos.txt"));
  auto meta = readKeyed(file("truth/camera.txt"));
  const auto& vig = meta["vignetting"];
  ASSERT_EQ(vig.size(), 3u);
  int32_t tw, th, samples, bits;
  auto ortho = test::readTestTiff(file("truth/ortho.tif"), tw, th, samples, bits);
  auto dsmBytes = test::readTestTiff(file("truth/dsm.tif"), tw, th, samples, bits);
  auto grid = readKeyed(file("truth/grid.txt"));
  // A grid row holds width, height, cell size, left x and top y, in local coordinates. Rows run
  // southwards, which is why y is subtracted from the top below.
  const auto& og = grid["ortho"];
  const auto& dg = grid["dsm"];
  int32_t ow = static_cast<int32_t>(og[0]), oh = static_cast<int32_t>(og[1]);
  int32_t dw = static_cast<int32_t>(dg[0]), dh = static_cast<int32_t>(dg[1]);
  ASSERT_EQ(ortho.size(), static_cast<size_t>(ow) * oh * 4);
  std::vector<float> dsm(dsmBytes.size() / 4);
  std::memcpy(dsm.data(), dsmBytes.data(), dsmBytes.size());

  std::map<std::string, RgbImage> images;
  for (const Image& img : m.images) images[img.name] = decodeJpeg(file("images/" + img.name));
  // Projected points should sit on pixels whose colour, with the photo's gain and
  // vignetting taken out, is the scene's colour at the point; a shift of a few pixels
  // must make the match clearly worse.
  const double shifts[][2] = {{0, 0}, {1.5, 0}, {-1.5, 0}, {0, 1.5}, {0, -1.5}};
  std::vector<std::vector<double>> diffs(std::size(shifts));
  int used = 0;
  for (const Point3& p : m.points) {
    // Planted outliers have a track of length 2, so asking for at least 3 leaves them out.
    if (p.error > 1 || p.trackLength < 3) continue;
    auto di = static_cast<int32_t>((p.x - dg[3]) / dg[2]), dj = static_cast<int32_t>((dg[4] - p.y) / dg[2]);
    // Skips points outside the surface raster and those where its cell is more than 0.1 off the
    // point's height, since the orthophoto may show something else there.
    if (di < 0 || dj < 0 || di >= dw || dj >= dh || std::abs(dsm[dj * dw + di] - p.z) > 0.1) continue;
    // The truth colour, bilinear between pixel centres; only textured spots tell a
    // misplacement apart.
    double fi = (p.x - og[3]) / og[2] - 0.5, fj = (og[4] - p.y) / og[2] - 0.5;
    auto oi = static_cast<int32_t>(std::floor(fi)), oj = static_cast<int32_t>(std::floor(fj));
    // The contrast sum reads from one pixel before to two after (oi, oj), and this keeps all of
    // those reads inside the raster.
    if (oi < 1 || oj < 1 || oi >= ow - 2 || oj >= oh - 2) continue;
    auto truthAt = [&](int32_t i, int32_t j, int c) { return srgbToLinear(ortho[(static_cast<size_t>(j) * ow + i) * 4 + c]); };
    double t[3], contrast = 0;
    for (int c = 0; c < 3; ++c) {
      double a = fi - oi, b = fj - oj;
      t[c] = (truthAt(oi, oj, c) * (1 - a) + truthAt(oi + 1, oj, c) * a) * (1 - b) +
             (truthAt(oi, oj + 1, c) * (1 - a) + truthAt(oi + 1, oj + 1, c) * a) * b;
      // Sums the differences across three pixels, in both directions and over the three colours.
      // On a flat patch a shifted position would match just as well, so points with little
      // contrast are dropped.
      contrast += std::abs(truthAt(oi - 1, oj, c) - truthAt(oi + 2, oj, c)) +
                  std::abs(truthAt(oi, oj - 1, c) - truthAt(oi, oj + 2, c));
    }
    if (contrast < 0.03) continue;
    // Nothing here checks whether the point is hidden in this photo. Such mismatches end up in the
    // tail of the differences, which is why the result is judged by medians and not by means.
    for (const Image& img : m.images) {
      auto uv = projectPoint(cam, img, {p.x, p.y, p.z});
      // The border leaves room for the 1.5 pixel shifts and the bilinear neighbour. At u = width -
      // 5 the furthest column read is width - 3.
      if (!uv || uv->u < 4 || uv->v < 4 || uv->u > cam.width - 5 || uv->v > cam.height - 5) continue;
      auto truth = std::find_if(photos.begin(), photos.end(), [&](const TruthPhoto& x) { return x.name == img.name; });
      // The squared distance from the principal point, in units of half the image diagonal. For
      // 400 x 300 that half is 250 pixels, so r2 is 1 at 250 pixels. v is then the vignetting
      // factor, which is 1 at the principal point.
      double r2 = (std::pow(uv->u - cam.cx, 2) + std::pow(uv->v - cam.cy, 2)) /
                  (0.25 * (cam.width * cam.width + cam.height * cam.height));
      double v = 1 + vig[0] * r2 + vig[1] * r2 * r2 + vig[2] * r2 * r2 * r2;
      const RgbImage& photo = images[img.name];
      // Linear colour difference to the truth at the projected position moved by
      // (du, dv) pixels, the photo sampled bilinearly with pixel centres at whole numbers.
      auto diff = [&](double du, double dv) {
        double u = uv->u + du, vv = uv->v + dv;
        int u0 = static_cast<int>(std::floor(u)), v0 = static_cast<int>(std::floor(vv));
        double fu = u - u0, fv = vv - v0, d = 0;
        for (int c = 0; c < 3; ++c) {
          auto at = [&](int x, int y) { return srgbToLinear(photo.pixels[(static_cast<size_t>(y) * photo.width + x) * 3 + c]); };
          double s = (at(u0, v0) * (1 - fu) + at(u0 + 1, v0) * fu) * (1 - fv) +
                     (at(u0, v0 + 1) * (1 - fu) + at(u0 + 1, v0 + 1) * fu) * fv;
          // Dividing by vignetting and gain brings the photo value back to the scene's own light,
          // the scale on which t was computed.
          d += std::abs(s / (v * truth->gain[c]) - t[c]);
        }
        return d;
      };
      for (size_t k = 0; k < std::size(shifts); ++k) diffs[k].push_back(diff(shifts[k][0], shifts[k][1]));
      ++used;
    }
  }
  ASSERT_GT(used, 300);
  std::vector<double> medians;
  for (auto& d : diffs) {
    // Puts the median in its place without sorting the rest. The check on used above guarantees
    // that the lists aren't empty.
    std::nth_element(d.begin(), d.begin() + d.size() / 2, d.end());
    medians.push_back(d[d.size() / 2]);
  }
  EXPECT_LT(medians[0], 0.02) << "median linear colour difference at the projected pixel";
  // Every shift must be at least a quarter worse: with 0.016 at the true position, the shifted
  // medians have to exceed 0.02.
  for (size_t k = 1; k < medians.size(); ++k)
    EXPECT_GT(medians[k], 1.25 * medians[0]) << medians[k] / medians[0] << " at shift " << shifts[k][0] << ", " << shifts[k][1];
}

// Points fall into two separate groups, good ones with an error below 1.5 and outliers above 2
// that have exactly two observations; an error in between fails. The rest of the test checks the
// links between images.txt and points3D.txt in the raw text.
TEST_F(SampleSurvey, PointsCarryTracksErrorsAndSomeOutliers) {
  Model m = readColmapText(file("model"));
  ASSERT_GT(m.points.size(), 1000u);
  int outliers = 0, good = 0;
  for (const Point3& p : m.points) {
    EXPECT_GE(p.trackLength, 2);
    if (p.error > 2) {
      ++outliers;
      EXPECT_EQ(p.trackLength, 2);
    } else {
      ++good;
      EXPECT_LT(p.error, 1.5);
    }
  }
  EXPECT_GT(outliers, 10);
  EXPECT_LT(outliers, static_cast<int>(m.points.size()) / 10);
  // Every track entry names a 2D point of its image that names the point back.
  std::ifstream images(file("model/images.txt"));
  std::map<int, std::vector<long>> pointOf;
  std::string line;
  // An image takes two lines, its pose and then its observations. The second is read with plain
  // getline because it may be empty, and skipping it would put the two lines out of step. stoi
  // stops at the first space and so yields the image id.
  while (dataLine(images, line)) {
    int id = std::stoi(line);
    std::string obs;
    std::getline(images, obs);
    std::istringstream s(obs);
    double x, y;
    long pid;
    while (s >> x >> y >> pid) pointOf[id].push_back(pid);
  }
  std::ifstream points(file("model/points3D.txt"));
  while (dataLine(points, line)) {
    std::istringstream s(line);
    long id;
    double skip;
    s >> id;
    // Skips the position, colour and error, seven values in all. What remains are pairs of image
    // id and index into that image's observations. Such an index counts unmatched observations as
    // well, so pointOf keeps their entries too.
    for (int k = 0; k < 7; ++k) s >> skip;
    for (int img, idx; s >> img >> idx;) {
      ASSERT_TRUE(pointOf.count(img));
      ASSERT_LT(static_cast<size_t>(idx), pointOf[img].size());
      EXPECT_EQ(pointOf[img][idx], id);
    }
  }
}

TEST_F(SampleSurvey, ModelReadsBackInTheCameraModelsOwnPixelConvention) {
  // Written as COLMAP would (+0.5), read as the program works: the camera is truth/camera.txt's
  // and each point's observations reproject with the ERROR the generator measured.
  Model m = readColmapText(file("model"), Tracks::Keep);
  auto meta = readKeyed(file("truth/camera.txt"));
  const Camera& cam = m.cameras.at(1);
  // The model files hold the centre with 0.5 added, so equality with truth/camera.txt shows that
  // the reader takes it off again. Entries 2 and 3 are cx and cy.
  EXPECT_DOUBLE_EQ(cam.cx, meta["opencv"][2]);
  EXPECT_DOUBLE_EQ(cam.cy, meta["opencv"][3]);
  // The pointers refer to elements of m.images, so that vector must not change while the map is in
  // use.
  std::map<int32_t, const Image*> byId;
  for (const Image& img : m.images) byId[img.id] = &img;
  int checked = 0;
  for (const Point3& p : m.points) {
    ASSERT_EQ(static_cast<int32_t>(p.track.size()), p.trackLength);
    double sum = 0;
    // Recomputes the point's error as the mean distance between projected and observed pixel. A
    // half-pixel slip in reading either the camera or the observations would show up here.
    for (const Observation& o : p.track) {
      const auto uv = projectPoint(cam, *byId.at(o.imageId), {p.x, p.y, p.z});
      ASSERT_TRUE(uv);
      sum += std::hypot(uv->u - o.pixel.u, uv->v - o.pixel.v);
    }
    // Observations are written to 0.01 px.
    EXPECT_NEAR(sum / p.track.size(), p.error, 0.006);
    ++checked;
  }
  EXPECT_GT(checked, 1000);
}

// The grid as gdalinfo prints it, in projected coordinates. All zeros mean that the text couldn't
// be parsed.
struct GdalGrid {
  int width = 0, height = 0;
  double originX = 0, originY = 0, pixelX = 0, pixelY = 0;
};

// Finds the three labels in the gdalinfo output and scans the numbers after them. If a label is
// missing the result stays all zero, so two failed reads would compare equal; a caller comparing
// two grids must check the width first.
GdalGrid gdalGrid(const std::string& path) {
  auto r = test::shell("gdalinfo '" + path + "'");
  GdalGrid g;
  auto size = r.out.find("Size is "), origin = r.out.find("Origin = ("), pixel = r.out.find("Pixel Size = (");
  if (size == std::string::npos || origin == std::string::npos || pixel == std::string::npos) return g;
  std::sscanf(r.out.c_str() + size, "Size is %d, %d", &g.width, &g.height);
  std::sscanf(r.out.c_str() + origin, "Origin = (%lf,%lf)", &g.originX, &g.originY);
  std::sscanf(r.out.c_str() + pixel, "Pixel Size = (%lf,%lf)", &g.pixelX, &g.pixelY);
  return g;
}

TEST_F(SampleSurvey, TruthRastersOpenInGdalOnTheOrthoGrid) {
  SKIP_WITHOUT_TOOL("gdalinfo");
  Georef g = Georef::load(file("georef.txt"));
  auto grid = readKeyed(file("truth/grid.txt"));
  const auto& area = grid["area"];
  const double gsd = grid["native_gsd"][0];
  ASSERT_EQ(area.size(), 4u);
  struct Case {
    std::string name, key;
    double cell;
    std::string type;
    int bands;
  };
  for (const Case& c : {Case{"ortho.tif", "ortho", gsd, "Byte", 4}, Case{"dsm.tif", "dsm", 0.5, "Float32", 1}}) {
    auto r = test::shell("gdalinfo '" + file("truth/" + c.name) + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    // A partly covered cell counts as a whole one: 100.2 across at 0.5 per cell is 200.4, so 201
    // columns. area holds min x, min y, max x, max y.
    int w = static_cast<int>(std::ceil((area[2] - area[0]) / c.cell));
    int h = static_cast<int>(std::ceil((area[3] - area[1]) / c.cell));
    EXPECT_EQ(grid[c.key][0], w);
    EXPECT_EQ(grid[c.key][1], h);
    // The closing "]]" ties the match to the code at the end of the whole definition, and not to
    // one nested deeper inside it.
    EXPECT_NE(r.out.find("ID[\"EPSG\"," + std::to_string(g.epsg) + "]]"), std::string::npos);
    GdalGrid seen = gdalGrid(file("truth/" + c.name));
    EXPECT_EQ(seen.width, w);
    EXPECT_EQ(seen.height, h);
    // The rasters are placed in projected coordinates, so the origin from georef.txt is added to
    // the local corner. Row 0 lies at the northern edge, hence area[3] here and the negative pixel
    // height below.
    EXPECT_NEAR(seen.originX, area[0] + g.ox, 1e-6);
    EXPECT_NEAR(seen.originY, area[3] + g.oy, 1e-6);
    EXPECT_NEAR(seen.pixelX, c.cell, 1e-12);
    EXPECT_NEAR(seen.pixelY, -c.cell, 1e-12);
    EXPECT_NE(r.out.find("Type=" + c.type), std::string::npos);
    // The band count is checked from both sides: one band more must be absent and the last
    // expected one present.
    EXPECT_EQ(r.out.find("Band " + std::to_string(c.bands + 1)), std::string::npos);
    EXPECT_NE(r.out.find("Band " + std::to_string(c.bands)), std::string::npos);
  }
}

TEST_F(SampleSurvey, TruthSurfaceModelHoldsTheGroundAndRaisedObjects) {
  int32_t w, h, samples, bits;
  auto bytes = test::readTestTiff(file("truth/dsm.tif"), w, h, samples, bits);
  ASSERT_EQ(bits, 32);
  std::vector<float> dsm(bytes.size() / 4);
  std::memcpy(dsm.data(), bytes.data(), bytes.size());
  auto grid = readKeyed(file("truth/grid.txt"));
  double ground = grid["ground_z"][0];
  // Buildings stand 3 to 15 m above the rolling ground.
  float lo = *std::min_element(dsm.begin(), dsm.end()), hi = *std::max_element(dsm.begin(), dsm.end());
  // The bounds are loose because the ground rolls. The upper checks make sure that something
  // stands above the ground and that nothing is absurdly high.
  EXPECT_GT(lo, ground - 15);
  EXPECT_GT(hi, ground + 2.5);
  EXPECT_LT(hi, ground + 30);
  std::ifstream objects(file("truth/objects.txt"));
  int buildings = 0;
  // rfind with position 0 matches only at the start of the line, and the comparison adds 1 or 0.
  for (std::string line; std::getline(objects, line);) buildings += line.rfind("building", 0) == 0;
  EXPECT_GE(buildings, 8);
}

// The generator stands in for the steps around the outside reconstruction: what the
// program itself does with its files must match what the generator says.
TEST_F(SampleSurvey, PrepWritesTheSameGeorefAndKeepsTheSurveyPhotos) {
  // prep writes to its own folder, so the survey shared by the suite stays as generated.
  TempDir out;
  auto r = test::skylay({"prep", file("images"), file("list.txt"), out.path().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "4 photos from take-off/landing skipped\n1 photos without GPS skipped\n2 oblique photos skipped\n"
            "10 photos, EPSG:" + std::to_string(Georef::load(file("georef.txt")).epsg) + "\n");
  EXPECT_EQ(test::readFile(out.file("georef.txt")), test::readFile(file("georef.txt")));
  std::string kept;
  for (const auto& p : readPhotos(file("truth/photos.txt")))
    if (p.kept) kept += p.name + "\n";
  EXPECT_EQ(test::readFile(out.file("use.txt")), kept);
}

// The ortho command picks its grid from the model, georef and photos alone. It must arrive at the
// grid of the truth rasters, or the two couldn't be compared pixel by pixel.
TEST_F(SampleSurvey, OrthoChoosesTheTruthGrid) {
  SKIP_WITHOUT_TOOL("gdalinfo");
  TempDir out;
  auto r = test::skylay({"ortho", file("model"), file("georef.txt"), file("images"), out.file("o")});
  ASSERT_EQ(r.status, 0) << r.err;
  for (auto [mine, truth] : {std::pair{"o_ortho.tif", "ortho.tif"}, std::pair{"o_dsm.tif", "dsm.tif"}}) {
    GdalGrid a = gdalGrid(out.file(mine)), b = gdalGrid(file(std::string("truth/") + truth));
    // The width check is needed because gdalGrid returns zeros for an unreadable file, and two
    // such grids would agree.
    EXPECT_GT(a.width, 0) << mine;
    EXPECT_EQ(a.width, b.width) << mine;
    EXPECT_EQ(a.height, b.height) << mine;
    EXPECT_NEAR(a.originX, b.originX, 1e-6) << mine;
    EXPECT_NEAR(a.originY, b.originY, 1e-6) << mine;
    EXPECT_NEAR(a.pixelX, b.pixelX, 1e-12) << mine;
    EXPECT_NEAR(a.pixelY, b.pixelY, 1e-12) << mine;
  }
}

// Survey a runs on one thread and b on three, and the files must match byte for byte. Survey c
// changes the seed. Without it, a generator that ignored the seed would pass.
TEST(SampleGenerator, SameSeedSameBytesAcrossThreadCountsAndOtherSeedsDiffer) {
  TempDir dir;
  std::vector<std::string> tiny = {"--size", "200x150", "--points", "300"};
  ASSERT_EQ(generate(dir.file("a"), tiny, {{"OMP_NUM_THREADS", "1"}}).status, 0);
  auto threads3 = tiny;
  threads3.insert(threads3.end(), {"--threads", "3"});
  const auto b = generate(dir.file("b"), threads3);
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_NE(b.out.find(" on 3 threads\n"), std::string::npos) << b.out;
  auto seed2 = tiny;
  seed2.insert(seed2.end(), {"--seed", "2"});
  ASSERT_EQ(generate(dir.file("c"), seed2).status, 0);
  int files = 0, differ = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir.file("a"))) {
    if (!e.is_regular_file()) continue;
    auto rel = fs::relative(e.path(), dir.file("a")).string();
    EXPECT_EQ(test::readFile(e.path()), test::readFile(dir.file("b/" + rel))) << rel;
    // Files that don't depend on the seed may stay the same, so these are counted rather than
    // checked one by one, and more than half have to differ.
    differ += test::readFile(e.path()) != test::readFile(dir.file("c/" + rel));
    ++files;
  }
  EXPECT_GT(files, 20);
  EXPECT_NE(test::readFile(dir.file("a/truth/objects.txt")), test::readFile(dir.file("c/truth/objects.txt")));
  EXPECT_NE(test::readFile(dir.file("a/images/DJI_0005.JPG")), test::readFile(dir.file("c/images/DJI_0005.JPG")));
  EXPECT_GT(differ, files / 2);
}

// Leaving out two of the 10 survey photos gives 8 in the model, and --split spreads them over the
// folders model/0 and model/1 with nothing directly in model.
TEST(SampleGenerator, LeaveOutSplitAndPoseNoiseShapeTheModel) {
  TempDir dir;
  auto r = generate(dir.file("s"), {"--leave-out", "DJI_0004.JPG,DJI_0010.JPG", "--split", "--pose-noise", "0.2",
                                    "--rotation-noise", "0.1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto photos = readPhotos(dir.file("s/truth/photos.txt"));
  EXPECT_FALSE(fs::exists(dir.file("s/model/images.txt")));
  Model a = readColmapText(dir.file("s/model/0"));
  Model b = readColmapText(dir.file("s/model/1"));
  std::set<std::string> names;
  // insert() reports false for a name already present, so a photo that appears in both parts fails
  // here.
  for (const Model* m : {&a, &b})
    for (const Image& img : m->images) EXPECT_TRUE(names.insert(img.name).second) << img.name;
  EXPECT_EQ(names.size(), 8u);
  EXPECT_FALSE(names.count("DJI_0004.JPG"));
  EXPECT_FALSE(names.count("DJI_0010.JPG"));
  // Takes the largest horizontal distance between a model camera and its true centre. The lower
  // bound shows that the noise was applied, the upper one that it stayed of the order asked for.
  double offset = 0;
  for (const auto& p : photos) {
    EXPECT_EQ(p.inModel, static_cast<int>(names.count(p.name))) << p.name;
    for (const Model* m : {&a, &b})
      for (const Image& img : m->images)
        if (img.name == p.name) offset = std::max(offset, std::hypot(img.C.x - p.x, img.C.y - p.y));
  }
  EXPECT_GT(offset, 0.05);
  EXPECT_LT(offset, 2);
  EXPECT_GT(a.points.size(), 100u);
  EXPECT_GT(b.points.size(), 100u);
  // The truth grid is the one for both folders merged.
  EXPECT_TRUE(fs::exists(dir.file("s/truth/ortho.tif")));
}

// Two photos carry their position in EXIF alone, and the others use the misspelt longitude key in
// XMP. If prep missed either form, photos would drop out of ref.txt and the final count of 10
// would fail.
TEST(SampleGenerator, ExifOnlyPositionsAndTheMisspeltKeyAreWhatPrepReads) {
  TempDir dir;
  auto r = generate(dir.file("s"), {"--exif-only", "DJI_0004.JPG,DJI_0007.JPG", "--longtitude", "--lat", "-33.9",
                                    "--lon", "18.4", "--points", "300"});
  ASSERT_EQ(r.status, 0) << r.err;
  // exiftool only adds a check on how the tags were written. Without it the test goes on, because
  // the prep run below doesn't need it.
  if (test::haveTool("exiftool")) {
    auto x = test::shell("exiftool -n -T -f -XMP-drone-dji:GpsLatitude -XMP-drone-dji:GpsLongtitude -GPS:GPSLatitude '" +
                         dir.file("s/images/DJI_0004.JPG") + "' '" + dir.file("s/images/DJI_0005.JPG") + "'");
    std::istringstream lines(x.out);
    std::string exifOnly, both;
    std::getline(lines, exifOnly);
    std::getline(lines, both);
    EXPECT_EQ(exifOnly.rfind("-\t-\t33.", 0), 0u) << exifOnly;  // EXIF: the magnitude, with S
    EXPECT_EQ(both.rfind("-33.", 0), 0u) << both;
    // A "-" between two tabs would mean that the misspelt longitude key is missing.
    EXPECT_EQ(both.find("\t-\t"), std::string::npos) << both;
  }
  TempDir out;
  auto p = test::skylay({"prep", dir.file("s/images"), dir.file("s/list.txt"), out.path().string()});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(test::readFile(out.file("georef.txt")), test::readFile(dir.file("s/georef.txt")));
  EXPECT_EQ(Georef::load(out.file("georef.txt")).epsg, 32734);
  std::map<std::string, TruthPhoto> truth;
  for (const auto& t : readPhotos(dir.file("s/truth/photos.txt"))) truth[t.name] = t;
  std::ifstream ref(out.file("ref.txt"));
  int n = 0;
  std::string name;
  for (double x, y, z; ref >> name >> x >> y >> z; ++n) {
    EXPECT_NEAR(x, truth[name].x, 1e-3) << name;
    EXPECT_NEAR(y, truth[name].y, 1e-3) << name;
    EXPECT_NEAR(z, truth[name].z, 1e-3) << name;
  }
  EXPECT_EQ(n, 10);
}

// Wrong usage ends with status 2, and a bad value or a failed write with status 1. Messages are
// compared by their beginning, because the usage text and the truth grid error continue after the
// part given here.
TEST(SampleGenerator, CommandLineErrors) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, 2, "usage: skylay-sample <out_dir>"},
      {{"a", "b"}, 2, "usage: skylay-sample <out_dir>"},
      {{dir.file("x"), "--foo"}, 2, "usage: skylay-sample <out_dir>"},
      {{dir.file("x"), "--seed"}, 2, "usage: skylay-sample <out_dir>"},
      {{dir.file("x"), "--size", "400"}, 1, "error: --size: not WxH: 400\n"},
      {{dir.file("x"), "--size", "40x30"}, 1, "error: --size: must be from 64x48 to 12000x9000: 40x30\n"},
      {{dir.file("x"), "--lines", "0"}, 1, "error: --lines: must be from 1 to 100: 0\n"},
      {{dir.file("x"), "--height", "abc"}, 1, "error: --height: not a number: abc\n"},
      {{dir.file("x"), "--size", "200x150", "--leave-out", "DJI_9999.JPG"}, 1, "error: no photo named DJI_9999.JPG\n"},
      {{dir.file("y"), "--size", "200x150", "--points", "300", "--truth-gsd", "0.0001"}, 1, "error: a truth grid of "},
  };
  for (const Case& c : cases) {
    auto r = test::run(test::sampleExe(), c.args);
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
  // The parent of the output folder is a regular file, so the folder can't be created. The reason
  // comes from the system, so only the "error: " prefix is fixed.
  test::writeFile(dir.file("file"), "x");
  auto r = test::run(test::sampleExe(), {dir.file("file/out"), "--size", "200x150"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u);
}

}  // namespace
}  // namespace skylay
