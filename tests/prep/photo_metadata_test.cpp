/*
 * Checks the photo metadata parser against headers built in memory, against JPEG files written to
 * a temporary directory, and against what exiftool reads. Most tests build a header, parse it and
 * compare the position, with different numbers in XMP and EXIF so that the result shows which
 * source was used. Others cover gimbal defaults, calibration, damaged EXIF, very long values and
 * the limit on how much of a file is read. The exiftool tests check the fixture and real photos
 * independently, and are skipped where the tool or the data is not available.
 */
#include "prep/photo_metadata.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

#include "photo_builder.h"
#include "support/test_support.h"

namespace skylay {
namespace {

using test::Dms;
using test::ExifGps;
using test::Keys;
using test::Rational;

constexpr double kNaN = NAN;

// Parses from an allocation of exactly the buffer's size, so that the sanitizer sees any
// read past its end.
PhotoMetadata parseExact(const std::string& bytes, bool wantCalibration = true) {
  // The copy has no terminating zero, so code that counts on one also leaves the allocation.
  std::unique_ptr<char[]> copy(new char[bytes.size()]);
  std::memcpy(copy.get(), bytes.data(), bytes.size());
  return parsePhotoMetadata(std::string_view(copy.get(), bytes.size()), "p.jpg", wantCalibration);
}

// Turns signed numbers into the unsigned values and references EXIF uses: latitude -33.9 becomes
// 33.9 with 'S', altitude -12.5 becomes 1250/100 with reference 1. Altitude is cut to whole
// hundredths, so pass no more than two decimals if the result is compared.
ExifGps exifAt(double lat, double lon, double alt, bool bigEndian = false) {
  ExifGps e;
  e.bigEndian = bigEndian;
  e.lat = test::dms(lat), e.latRef = lat < 0 ? 'S' : 'N';
  e.lon = test::dms(lon), e.lonRef = lon < 0 ? 'W' : 'E';
  e.alt = Rational{static_cast<uint32_t>(std::fabs(alt) * 100), 100};
  e.altRef = alt < 0 ? 1 : 0;
  return e;
}

// Expected position: NaN where no usable value is expected.
struct Position {
  // When false, the three numbers are not compared, and the cases fill them with 0.
  bool usable;
  double lat, lon, alt;
};

void expectPosition(const PhotoMetadata& m, const Position& want) {
  EXPECT_EQ(m.usable, want.usable);
  if (!want.usable) return;
  EXPECT_NEAR(m.gps.lat, want.lat, 1e-9);
  EXPECT_NEAR(m.gps.lon, want.lon, 1e-9);
  EXPECT_NEAR(m.gps.alt, want.alt, 1e-9);
}

struct Case {
  const char* what;
  std::string header;
  Position want;
};

TEST(PhotoMetadata, XmpFormsAndPrecedence) {
  using test::xmpPacket;
  const Keys pos = {{"GpsLongitude", "8"}, {"AbsoluteAltitude", "9"}};
  // Puts the case's own keys ahead of the fixed longitude 8 and altitude 9, so that only the
  // latitude varies between these cases.
  auto with = [&](Keys extra) {
    extra.insert(extra.end(), pos.begin(), pos.end());
    return extra;
  };
  // 10, 20 and 30 appear in no XMP text below, so any of them in a result must have come from
  // EXIF.
  const std::string exif = test::exifBlock(exifAt(10, 20, 30));
  const std::string lat = "drone-dji:GpsLatitude";
  // Each expected number names its source. {1, 2, 30}, for example, means latitude and longitude
  // from XMP and altitude from EXIF, so the fallback works value by value and not for the block as
  // a whole. Keep the numbers distinct when adding a case, or a wrong precedence can pass
  // unnoticed.
  const Case cases[] = {
      {"attribute form", xmpPacket(with({{"GpsLatitude", "+45.5"}})), {true, 45.5, 8, 9}},
      {"element form", xmpPacket(pos, {{"GpsLatitude", "+45.5"}}), {true, 45.5, 8, 9}},
      {"blanks and trailing text", xmpPacket(with({{"GpsLatitude", "  -12.25deg"}})),
       {true, -12.25, 8, 9}},
      {"only GpsLongitude", xmpPacket({{"GpsLatitude", "1"}, {"GpsLongitude", "2"},
                                       {"AbsoluteAltitude", "3"}}),
       {true, 1, 2, 3}},
      {"GpsLongtitude wins wherever it stands",
       xmpPacket({{"GpsLatitude", "1"}, {"GpsLongitude", "2"}, {"AbsoluteAltitude", "3"},
                  {"GpsLongtitude", "4"}}),
       {true, 1, 4, 3}},
      {"first attribute wins",
       xmpPacket(with({{"GpsLatitude", "5"}, {"GpsLatitude", "6"}})), {true, 5, 8, 9}},
      {"attribute form anywhere beats an earlier element",
       "<x:xmpmeta><" + lat + ">1</" + lat + "> " + lat + "=\"2\" drone-dji:GpsLongitude=\"8\" "
           "drone-dji:AbsoluteAltitude=\"9\"</x:xmpmeta>",
       {true, 2, 8, 9}},
      {"empty attribute falls back to the element",
       "<x:xmpmeta " + lat + "=\"\" drone-dji:GpsLongitude=\"8\" drone-dji:AbsoluteAltitude=\"9\">"
           "<" + lat + ">7</" + lat + "></x:xmpmeta>",
       {true, 7, 8, 9}},
      {"longer key is no match", xmpPacket(with({{"GpsLatitudeRef", "3"}, {"GpsLatitude", "4"}})),
       {true, 4, 8, 9}},
      {"EXIF fills only the altitude",
       exif + xmpPacket({{"GpsLatitude", "1"}, {"GpsLongitude", "2"}}), {true, 1, 2, 30}},
      {"EXIF alone", exif, {true, 10, 20, 30}},
      {"no end marker: XMP ignored", exif + "<x:xmpmeta " + lat + "=\"1\" drone-dji:GpsLongitude=\"2\"",
       {true, 10, 20, 30}},
      {"end marker first: XMP runs to the end",
       "</x:xmpmeta>" + exif + "<x:xmpmeta " + lat + "=\"1\" drone-dji:GpsLongitude=\"2\" "
           "drone-dji:AbsoluteAltitude=\"3\"",
       {true, 1, 2, 3}},
      {"latitude and longitude both 0",
       xmpPacket({{"GpsLatitude", "0"}, {"GpsLongitude", "-0.0"}, {"AbsoluteAltitude", "3"}}),
       {false, 0, 0, 0}},
      {"latitude 0 alone is usable",
       xmpPacket({{"GpsLatitude", "0"}, {"GpsLongitude", "1"}, {"AbsoluteAltitude", "3"}}),
       {true, 0, 1, 3}},
      {"no altitude anywhere", xmpPacket({{"GpsLatitude", "1"}, {"GpsLongitude", "2"}}),
       {false, 0, 0, 0}},
      {"nothing", "plain bytes", {false, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectPosition(parseExact(c.header), c.want);
  }
}

TEST(PhotoMetadata, GimbalDefaultsAndCalibration) {
  // Only the position is given here. Yaw and relative altitude then come back as NaN, meaning
  // unknown, while pitch falls back to -90, straight down.
  PhotoMetadata bare = parseExact(test::xmpPacket(
      {{"GpsLatitude", "1"}, {"GpsLongitude", "2"}, {"AbsoluteAltitude", "3"}}));
  EXPECT_EQ(bare.gps.name, "p.jpg");
  EXPECT_TRUE(std::isnan(bare.gps.yaw));
  EXPECT_EQ(bare.gps.pitch, -90);
  EXPECT_TRUE(std::isnan(bare.gps.relAlt));
  EXPECT_FALSE(bare.calibration.hasFocal || bare.calibration.hasCx || bare.calibration.hasCy);

  // Yaw, pitch and relative altitude all differ from the defaults above, so a key that was not
  // read cannot pass for one that was.
  Keys keys = test::djiKeys(1, 2, 3, 41.5, -170.25, -89.9);
  keys.push_back({"CalibratedFocalLength", "3666.666504"});
  keys.push_back({"CalibratedOpticalCenterX", "2736.0"});
  keys.push_back({"CalibratedOpticalCenterY", "1824.5"});
  std::string xmp = test::xmpPacket(keys);
  PhotoMetadata full = parseExact(xmp);
  EXPECT_DOUBLE_EQ(full.gps.yaw, -170.25);
  EXPECT_DOUBLE_EQ(full.gps.pitch, -89.9);
  EXPECT_DOUBLE_EQ(full.gps.relAlt, 41.5);
  ASSERT_TRUE(full.calibration.complete());
  EXPECT_DOUBLE_EQ(full.calibration.focal, 3666.666504);
  EXPECT_DOUBLE_EQ(full.calibration.cx, 2736);
  EXPECT_DOUBLE_EQ(full.calibration.cy, 1824.5);

  EXPECT_FALSE(parseExact(xmp, false).calibration.hasFocal) << "not asked for";
  // Without a usable position the calibration is not looked at.
  std::string noPosition = test::xmpPacket(
      {{"GpsLatitude", "1"}, {"GpsLongitude", "2"}, {"CalibratedFocalLength", "100"},
       {"CalibratedOpticalCenterX", "1"}, {"CalibratedOpticalCenterY", "1"}});
  // The altitude is missing and there is no EXIF to supply it, which is what makes this position
  // unusable.
  EXPECT_FALSE(parseExact(noPosition).calibration.hasFocal);

  // The text "nan" counts as a value that was read, so it is kept and the -90 default does not
  // replace it.
  PhotoMetadata nanPitch = parseExact(test::xmpPacket(
      {{"GpsLatitude", "1"}, {"GpsLongitude", "2"}, {"AbsoluteAltitude", "3"},
       {"GimbalPitchDegree", "nan"}}));
  EXPECT_TRUE(std::isnan(nanPitch.gps.pitch));
}

TEST(PhotoMetadata, LettersOnlyValueIsAConversionError) {
  for (const char* key : {"GpsLatitude", "GimbalYawDegree", "RelativeAltitude"}) {
    SCOPED_TRACE(key);
    Keys keys = test::djiKeys(1, 2, 3);
    // Inserted in front because the first attribute wins; at the end, the valid value from
    // `djiKeys` would be used and nothing would throw. Yaw and relative altitude are in the list
    // to show that a bad optional value throws as well, although a missing one does not. Compare
    // "-12.25deg" above, which starts with a number and is accepted.
    keys.insert(keys.begin(), {key, "abc"});
    EXPECT_THROW(parseExact(test::xmpPacket(keys)), std::invalid_argument);
  }
}

TEST(PhotoMetadata, ExifFields) {
  // 45 + 30/60 = 45.5. The longitude below is 15 + 54/60 + 36/3600 = 15.91, its seconds written as
  // 360/10 so that the denominator has to be applied.
  const Dms lat = {Rational{45, 1}, Rational{30, 1}, Rational{0, 1}};
  const Dms lon = {Rational{15, 1}, Rational{54, 1}, Rational{360, 10}};  // 15.91
  // Starts from a block with no reference tags, so a case that sets none shows the defaults:
  // north, east and above sea level. `change` then alters just what the case is about.
  auto exif = [&](auto change) {
    ExifGps e;
    e.lat = lat, e.lon = lon, e.alt = Rational{12345, 100};
    change(e);
    return test::exifBlock(e);
  };
  // Supplies what the EXIF block lacks, to show one unavailable value at a time.
  const std::string xmpLat = test::xmpPacket({{"GpsLatitude", "7"}});
  // One zero denominator makes the whole latitude unavailable, not just its seconds; degrees and
  // minutes alone would have given 45.5. With `xmpLat` appended, the 7 takes its place while
  // longitude and altitude still come from EXIF, so the damage stays confined to the one value.
  const Case cases[] = {
      {"little-endian, default references", exif([](ExifGps&) {}), {true, 45.5, 15.91, 123.45}},
      {"big-endian", exif([](ExifGps& e) { e.bigEndian = true; }), {true, 45.5, 15.91, 123.45}},
      {"S and W", exif([](ExifGps& e) { e.latRef = 'S', e.lonRef = 'W'; }),
       {true, -45.5, -15.91, 123.45}},
      {"N and E written out", exif([](ExifGps& e) { e.latRef = 'N', e.lonRef = 'E'; }),
       {true, 45.5, 15.91, 123.45}},
      {"big-endian S, W, below sea level",
       exif([](ExifGps& e) { e.bigEndian = true, e.latRef = 'S', e.lonRef = 'W', e.altRef = 1; }),
       {true, -45.5, -15.91, -123.45}},
      {"altitude reference 1", exif([](ExifGps& e) { e.altRef = 1; }), {true, 45.5, 15.91, -123.45}},
      {"altitude reference 0", exif([](ExifGps& e) { e.altRef = 0; }), {true, 45.5, 15.91, 123.45}},
      {"zero denominator in the seconds",
       exif([](ExifGps& e) { e.lat = Dms{Rational{45, 1}, Rational{30, 1}, Rational{0, 0}}; }),
       {false, 0, 0, 0}},
      {"zero denominator where XMP has the value",
       exif([](ExifGps& e) { e.lat = Dms{Rational{45, 1}, Rational{30, 1}, Rational{0, 0}}; }) +
           xmpLat,
       {true, 7, 15.91, 123.45}},
      {"zero denominator in the altitude", exif([](ExifGps& e) { e.alt = Rational{5, 0}; }),
       {false, 0, 0, 0}},
      {"no latitude tag", exif([](ExifGps& e) { e.lat.reset(); }), {false, 0, 0, 0}},
      {"no latitude tag, XMP has it", exif([](ExifGps& e) { e.lat.reset(); }) + xmpLat,
       {true, 7, 15.91, 123.45}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectPosition(parseExact(c.header), c.want);
  }
}

// A hand-laid little-endian TIFF: header, then whatever the case puts after it.
std::string tiff(std::initializer_list<uint32_t> words16, uint32_t ifd0 = 8) {
  // "II" selects little-endian, and '*' with the zero byte is the number 42 that marks a TIFF.
  std::string t = "II*";
  t += '\0';
  for (int i = 0; i < 4; ++i) t += static_cast<char>(ifd0 >> (8 * i));
  // A 32-bit field takes two words, low half first. The run 0x8825, 4, 1, 0, 26, 0 is one 12-byte
  // entry: tag 0x8825, type 4, count 1, value 26.
  for (uint32_t w : words16) t += static_cast<char>(w & 0xff), t += static_cast<char>(w >> 8);
  return std::string("Exif\0\0", 6) + t;
}

TEST(PhotoMetadata, HostileExifMakesValuesUnavailable) {
  const std::string good = test::exifBlock(exifAt(10, 20, 30));
  auto patched = [&](size_t at, std::initializer_list<uint8_t> bytes) {
    std::string s = good;
    size_t i = at;
    // `at` counts from the TIFF header, and the 6 skips "Exif" and its two zero bytes. Patching at
    // 30 therefore changes string bytes 36 to 39.
    for (uint8_t b : bytes) s[6 + i++] = static_cast<char>(b);
    return s;
  };
  // Offsets in the builder's layout: IFD0 at 8, its GPS pointer value at 30, GPS IFD at 38.
  const uint32_t gpsLatOffsetField = 38 + 2 + 12 * 2 + 8;
  // In the huge count case, the GPS pointer 20 leads into the upper half of its own value field,
  // which reads as a directory with no entries. In the self-pointing case, the directory at 26
  // names itself as GPS directory and as the place of its latitude rationals. A parser must
  // neither loop there nor report a position, since longitude and altitude are absent.
  const Case cases[] = {
      {"marker at the very end", std::string("xxExif\0\0", 8) + "II*", {false, 0, 0, 0}},
      {"seven bytes after the marker", std::string("Exif\0\0II*\0\x08\0\0", 13), {false, 0, 0, 0}},
      {"IFD0 past the end", patched(4, {0xff, 0xff, 0xff, 0xff}), {false, 0, 0, 0}},
      {"IFD0 count split by the end", tiff({}) + "\x01", {false, 0, 0, 0}},
      {"IFD0 with no entries", tiff({0}), {false, 0, 0, 0}},
      {"huge IFD0 count, entries past the end", tiff({0xffff, 0x8825, 4, 1, 0, 20, 0}),
       {false, 0, 0, 0}},
      {"GPS pointer past the end", patched(30, {0xf0, 0xff, 0xff, 0xff}), {false, 0, 0, 0}},
      {"GPS pointer back to IFD0", patched(30, {8, 0, 0, 0}), {false, 0, 0, 0}},
      {"GPS pointer to the header", patched(30, {0, 0, 0, 0}), {false, 0, 0, 0}},
      {"latitude rationals past the end",
       patched(gpsLatOffsetField, {0xf8, 0xff, 0xff, 0xff}),
       {false, 0, 0, 0}},
      {"GPS directory that points at itself",
       tiff({1, 0x8825, 4, 1, 0, 26, 0, 0, 0, /*GPS IFD at 26*/ 2, 0x8825, 4, 1, 0, 26, 0, 2, 5,
             3, 0, 26, 0}),
       {false, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectPosition(parseExact(c.header), c.want);
  }

  // Cut anywhere, a header gives each value right or not at all.
  for (bool big : {false, true}) {
    // The XMP part carries only a yaw, so the position can come from nowhere but EXIF. Negative
    // latitude and altitude make a lost reference visible as a wrong sign.
    std::string full = test::exifBlock(exifAt(-33.9, 18.4, -12.5, big)) +
                       test::xmpPacket({{"GimbalYawDegree", "12"}});
    // Runs up to and including the full size, so both the empty header and the uncut one are
    // parsed.
    for (size_t n = 0; n <= full.size(); ++n) {
      PhotoMetadata m = parseExact(full.substr(0, n));
      if (m.usable) {
        ASSERT_NEAR(m.gps.lat, -33.9, 1e-9) << n;
        ASSERT_NEAR(m.gps.lon, 18.4, 1e-9) << n;
        ASSERT_NEAR(m.gps.alt, -12.5, 1e-9) << n;
      }
    }
    // The loop checks nothing for an unusable result, so it would also pass if every header were
    // refused. This line rules that out.
    EXPECT_TRUE(parseExact(full).usable);
  }
}

TEST(PhotoMetadata, LongXmpValuesDoNotCrash) {
  const std::string lat = "drone-dji:GpsLatitude";
  const std::string rest = " drone-dji:GpsLongitude=\"2\" drone-dji:AbsoluteAltitude=\"3\"";
  // Blanks after the number make the value long without changing it, in attribute form first and
  // then in element form.
  std::string blanks(120000, ' ');
  PhotoMetadata attribute =
      parseExact("<x:xmpmeta " + lat + "=\"45.5" + blanks + "\"" + rest + "</x:xmpmeta>");
  EXPECT_TRUE(attribute.usable);
  EXPECT_DOUBLE_EQ(attribute.gps.lat, 45.5);
  PhotoMetadata element = parseExact("<x:xmpmeta" + rest + "><" + lat + ">-3.5" + blanks + "</" +
                                     lat + "></x:xmpmeta>");
  EXPECT_DOUBLE_EQ(element.gps.lat, -3.5);
  // Unclosed values and a key repeated throughout match nothing.
  std::string repeated;
  while (repeated.size() < 120000) repeated += lat + "=\"1 ";
  // The text holds no longitude or altitude, so the result is unusable whatever is taken for the
  // latitude. What matters is that parsing a key repeated over 120000 bytes comes to an end.
  EXPECT_FALSE(parseExact("<x:xmpmeta " + repeated + "</x:xmpmeta>").usable);
}

TEST(PhotoMetadata, ReadsOnlyTheFirst128KiB) {
  test::TempDir dir;
  const std::string exif = test::exifBlock(exifAt(10, 20, 30));
  const std::string xmp = test::xmpPacket(test::djiKeys(1, 2, 3));
  // Rewrites the same file on each call, so only the latest photo exists at any time.
  auto read = [&](size_t padding, const std::string& e, const std::string& x) {
    test::writeFile(dir.file("p.jpg"), test::photoJpeg(e, x, padding));
    return readPhotoMetadata(dir.file("p.jpg"), "p.jpg", false);
  };
  // Padding of 120000 leaves both blocks within the first 131072 bytes, and XMP wins. With 140000
  // the EXIF block starts beyond them and nothing is found.
  expectPosition(read(120000, exif, xmp), {true, 1, 2, 3});
  expectPosition(read(140000, exif, ""), {false, 0, 0, 0});
  // The XMP's end marker cut by the 128 KiB limit: only EXIF counts.
  size_t padding = 120000;
  // Moves the end marker to 6 bytes before the limit, so that only half of its 12 characters is
  // read. Two rounds are needed because the first one lengthens the padding from two comment
  // segments to three, and the extra segment header pushes the marker 4 bytes too far. The second
  // round takes those 4 bytes back.
  for (int i = 0; i < 2; ++i) {
    size_t end = test::photoJpeg(exif, xmp, padding).find("</x:xmpmeta>");
    padding = padding + kPhotoHeaderBytes - 6 - end;
  }
  ASSERT_EQ(test::photoJpeg(exif, xmp, padding).find("</x:xmpmeta>"), kPhotoHeaderBytes - 6);
  expectPosition(read(padding, exif, xmp), {true, 10, 20, 30});
  // A file that cannot be opened gives an unusable result and not an exception.
  expectPosition(readPhotoMetadata(dir.file("missing.jpg"), "missing.jpg", true),
                 {false, 0, 0, 0});
}

// The fixture itself, read by an independent reader.
TEST(PhotoMetadata, ExiftoolAgreesWithTheTestPhotos) {
  SKIP_WITHOUT_TOOL("exiftool");
  test::TempDir dir;
  for (bool big : {false, true}) {
    test::writeFile(dir.file(big ? "mm.jpg" : "ii.jpg"),
                    test::photoJpeg(test::exifBlock(exifAt(-33.9, -18.4, -12.5, big)), ""));
  }
  auto r = test::shell("exiftool -n -T -GPSLatitude -GPSLongitude -GPSAltitude " +
                       dir.file("ii.jpg") + " " + dir.file("mm.jpg"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  for (int i = 0; i < 2; ++i) {
    double lat, lon, alt;
    // With -T a missing tag is printed as "-", which does not read as a number, so an absent value
    // fails here. Both files hold the same position, and the order of the rows does not matter.
    ASSERT_TRUE(lines >> lat >> lon >> alt) << r.out;
    EXPECT_NEAR(lat, -33.9, 1e-9);
    EXPECT_NEAR(lon, -18.4, 1e-9);
    EXPECT_NEAR(alt, -12.5, 1e-9);
  }
}

// Every photo of the real data: what exiftool reads, with the XMP-before-EXIF rule applied.
TEST(PhotoMetadata, RealPhotosAgreeWithExiftool) {
  SKIP_WITHOUT_SHARED_DATA();
  SKIP_WITHOUT_TOOL("exiftool");
  // The column order is what the indexes below rely on: 0 is the path, 1 to 7 are the XMP values
  // and 8 to 13 the EXIF values, each followed by its reference. -f prints "-" for a missing tag,
  // which keeps every row at 14 columns. A tag added here shifts the indexes after it.
  auto r = test::shell(
      "exiftool -r -n -T -f -ext jpg -FilePath -XMP-drone-dji:GpsLatitude "
      "-XMP-drone-dji:GpsLongtitude -XMP-drone-dji:GpsLongitude -XMP-drone-dji:AbsoluteAltitude "
      "-XMP-drone-dji:GimbalYawDegree -XMP-drone-dji:GimbalPitchDegree "
      "-XMP-drone-dji:RelativeAltitude -GPS:GPSLatitude -GPS:GPSLatitudeRef -GPS:GPSLongitude "
      "-GPS:GPSLongitudeRef -GPS:GPSAltitude -GPS:GPSAltitudeRef '" +
      test::sharedData() + "' 2>/dev/null");
  std::istringstream lines(r.out);
  std::string line;
  int withGps = 0, photos = 0;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string s; std::getline(fields, s, '\t');) f.push_back(s);
    ASSERT_EQ(f.size(), 14u) << line;
    ++photos;
    auto val = [&](int i) { return f[i] == "-" ? kNaN : std::stod(f[i]); };
    // The GPS group gives magnitudes without a sign, so the reference column decides it. A missing
    // value stays NaN when negated.
    auto exif = [&](int v, int ref, const char* negative) {
      double x = val(v);
      return f[ref] == negative ? -x : x;
    };
    double lat = f[1] != "-" ? val(1) : exif(8, 9, "S");
    // The misspelt key comes first, as the parser is expected to prefer it wherever it stands.
    double lon = f[2] != "-" ? val(2) : f[3] != "-" ? val(3) : exif(10, 11, "W");
    double alt = f[4] != "-" ? val(4) : exif(12, 13, "1");
    bool usable = !std::isnan(lat) && !std::isnan(lon) && !std::isnan(alt);
    SCOPED_TRACE(f[0]);
    PhotoMetadata m = readPhotoMetadata(f[0], "x", true);
    ASSERT_EQ(m.usable, usable);
    if (!usable) continue;
    ++withGps;
    // 1e-7 degrees of latitude is about one centimetre on the ground.
    EXPECT_NEAR(m.gps.lat, lat, 1e-7);
    EXPECT_NEAR(m.gps.lon, lon, 1e-7);
    EXPECT_NEAR(m.gps.alt, alt, 1e-3);
    // NaN equals nothing, itself included, so it needs its own test. A missing value is first
    // replaced by the parser's default: a photo without pitch must give -90, one without yaw must
    // give NaN.
    auto same = [](double got, double want, double fallback) {
      if (std::isnan(want)) want = fallback;
      if (std::isnan(want)) return std::isnan(got);
      return std::fabs(got - want) < 1e-9;
    };
    EXPECT_TRUE(same(m.gps.yaw, val(5), kNaN)) << m.gps.yaw;
    EXPECT_TRUE(same(m.gps.pitch, val(6), -90)) << m.gps.pitch;
    EXPECT_TRUE(same(m.gps.relAlt, val(7), kNaN)) << m.gps.relAlt;
  }
  // If exiftool prints nothing, the loop above never runs and checks nothing. These lower bounds
  // make the test fail in that case.
  EXPECT_GE(photos, 20);
  EXPECT_GE(withGps, 22) << "18 survey photos and 4 thermal ones carry GPS";
}

}  // namespace
}  // namespace skylay
