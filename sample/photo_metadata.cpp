/*
 * Builds the EXIF and XMP blocks of a drone photo and puts them into a finished JPEG. TiffBuilder
 * lays out directories in a byte string; exifPayload uses it and patches the links between
 * directories once their offsets are known. embedMetadata wraps both blocks in APP1 segments and
 * rewrites the file. The read-back functions share the rounding helpers with the writer, so the
 * generator can tell which numbers a reader will get from the rationals.
 */
#include "sample/photo_metadata.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace skylay::sample {

namespace {

// A little-endian TIFF structure built field by field; offsets count from its start.
class TiffBuilder {
 public:
  // count is the number of values and not of bytes: three rationals have count 3 and 24 bytes of
  // data.
  struct Entry {
    uint16_t tag, type;
    uint32_t count;
    std::string data;  // the value bytes; four or fewer go inline
  };

  // Lays out one directory at the current end and returns its offset. Entry values that
  // do not fit in four bytes follow the directory.
  uint32_t directory(const std::vector<Entry>& entries, std::vector<size_t>* valueFields = nullptr) {
    // A directory takes 2 bytes for the entry count, 12 per entry and 4 for the next offset. With
    // five entries at offset 8 the first outside value lands at 8 + 2 + 60 + 4 = 74.
    uint32_t at = static_cast<uint32_t>(bytes_.size());
    size_t after = at + 2 + 12 * entries.size() + 4;
    put16(static_cast<uint16_t>(entries.size()));
    std::string extra;
    for (const Entry& e : entries) {
      put16(e.tag);
      put16(e.type);
      put32(e.count);
      // Notes where this entry's value field starts, so that patch32 can fill in an offset that is
      // not known yet.
      if (valueFields) valueFields->push_back(bytes_.size());
      if (e.data.size() <= 4) {
        std::string v = e.data;
        // Short values sit at the start of the four-byte field, with zeros behind them.
        v.resize(4, '\0');
        bytes_ += v;
      } else {
        put32(static_cast<uint32_t>(after + extra.size()));
        extra += e.data;
        // TIFF wants values at even offsets, so odd-sized data gets a padding byte that the
        // entry's count does not include.
        if (extra.size() % 2) extra += '\0';
      }
    }
    // A next offset of zero ends the chain of directories.
    put32(0);
    bytes_ += extra;
    return at;
  }
  // Overwrites four bytes that must already exist; at is a position recorded through valueFields.
  void patch32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  void put16(uint16_t v) {
    bytes_ += static_cast<char>(v & 0xFF);
    bytes_ += static_cast<char>(v >> 8);
  }
  void put32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_ += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}
std::string le16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string rational(uint32_t num, uint32_t den) { return le32(num) + le32(den); }
// The closing zero is part of the value and of its count, so "DJI" has count 4.
std::string ascii(const std::string& s) { return s + '\0'; }

// Whole degrees, whole minutes and seconds in millionths of an angle's magnitude.
struct Dms {
  uint32_t degrees, minutes, microSeconds;
};

// Drops the sign, which the EXIF writer stores as a reference letter and exifDegreesReadBack puts
// back.
Dms splitDegrees(double deg) {
  deg = std::abs(deg);
  auto d = static_cast<uint32_t>(deg);
  double minutes = (deg - d) * 60;
  auto m = static_cast<uint32_t>(minutes);
  double seconds = (minutes - m) * 60;
  // Floating point makes the carry below an everyday case: 46.05 splits into 46 degrees, 2 minutes
  // and 59.99999999999 seconds, which rounds to 60000000 and becomes 3 minutes and 0 seconds.
  auto micro = static_cast<uint32_t>(std::llround(seconds * 1e6));
  if (micro >= 60000000u) {  // rounding reached the next minute
    micro -= 60000000u;
    if (++m == 60) {
      m = 0;
      ++d;
    }
  }
  return {d, m, micro};
}

std::string dms(double deg) {
  Dms v = splitDegrees(deg);
  return rational(v.degrees, 1) + rational(v.minutes, 1) + rational(v.microSeconds, 1000000);
}

// Magnitude in whole millimetres; the sign is stored apart, in GPS tag 0x0005.
uint32_t altitudeMillimetres(double alt) { return static_cast<uint32_t>(std::llround(std::abs(alt) * 1000)); }

// The length counts its own two bytes but not the marker, and is big-endian, unlike the TIFF data
// inside: a 10-byte payload gives 00 0C. The largest payload is therefore 65533 bytes.
std::string segment(uint8_t marker, const std::string& payload) {
  if (payload.size() + 2 > 65535) throw std::runtime_error("metadata segment too large");
  std::string s;
  s += static_cast<char>(0xFF);
  s += static_cast<char>(marker);
  auto len = static_cast<uint16_t>(payload.size() + 2);
  s += static_cast<char>(len >> 8);
  s += static_cast<char>(len & 0xFF);
  return s + payload;
}

std::string fixed(double v, int decimals, bool plus) {
  char buf[64];
  std::snprintf(buf, sizeof buf, plus ? "%+.*f" : "%.*f", decimals, v);
  return buf;
}

}  // namespace

std::string exifPayload(const PhotoTags& tags) {
  enum : uint16_t { Byte = 1, Ascii = 2, Short = 3, Long = 4, Rational = 5 };
  TiffBuilder t;
  t.bytes() = "II";
  t.put16(42);
  // The first directory follows the 8-byte header, so it must be the first thing laid out after
  // this.
  t.put32(8);
  std::vector<size_t> ifd0Fields;
  std::vector<TiffBuilder::Entry> ifd0 = {
      {0x010F, Ascii, 4, ascii("DJI")},
      {0x0110, Ascii, 14, ascii("SKYLAY-SAMPLE")},
      {0x0112, Short, 1, le16(1)},
      {0x8769, Long, 1, le32(0)},  // EXIF directory, patched below
  };
  // Tags must ascend within a directory, so the GPS link goes last. That makes it field 4 for the
  // patch below, while the EXIF link is field 3; a new entry before them would shift both.
  if (tags.hasGps) ifd0.push_back({0x8825, Long, 1, le32(0)});
  t.directory(ifd0, &ifd0Fields);
  std::string date = tags.dateTime;
  // Exactly 19 characters plus the closing zero match the count of 20 declared below, whatever the
  // length of dateTime.
  date.resize(19, ' ');
  uint32_t exif = t.directory({
      {0x9003, Ascii, 20, ascii(date)},
      {0x920A, Rational, 1, rational(static_cast<uint32_t>(std::llround(tags.focalPixels / tags.width * 13.2 * 100)), 100)},
      {0xA002, Long, 1, le32(static_cast<uint32_t>(tags.width))},
      {0xA003, Long, 1, le32(static_cast<uint32_t>(tags.height))},
  });
  t.patch32(ifd0Fields[3], exif);
  if (tags.hasGps) {
    // The rationals hold magnitudes; the letters and the byte in tag 0x0005, 1 for below zero,
    // carry the signs.
    uint32_t gps = t.directory({
        {0x0000, Byte, 4, std::string{2, 3, 0, 0}},
        {0x0001, Ascii, 2, ascii(tags.lat < 0 ? "S" : "N")},
        {0x0002, Rational, 3, dms(tags.lat)},
        {0x0003, Ascii, 2, ascii(tags.lon < 0 ? "W" : "E")},
        {0x0004, Rational, 3, dms(tags.lon)},
        {0x0005, Byte, 1, std::string(1, tags.alt < 0 ? '\1' : '\0')},
        {0x0006, Rational, 1, rational(altitudeMillimetres(tags.alt), 1000)},
    });
    t.patch32(ifd0Fields[4], gps);
  }
  // The explicit length keeps the two zero bytes, at which a plain C string would end. Offsets
  // count from the TIFF header, so this prefix does not shift them.
  return std::string("Exif\0\0", 6) + t.bytes();
}

// Repeats a reader's divisions on the same rounded parts that dms writes. A millionth of a second
// is about 0.03 mm on the ground.
double exifDegreesReadBack(double deg) {
  Dms v = splitDegrees(deg);
  double value = static_cast<double>(v.degrees) / 1.0 + (static_cast<double>(v.minutes) / 1.0) / 60 +
                 (static_cast<double>(v.microSeconds) / 1000000.0) / 3600;
  return deg < 0 ? -value : value;
}

// Rounds to the stored millimetres: 12.3456 comes back as 12.346.
double exifAltitudeReadBack(double alt) {
  double value = static_cast<double>(altitudeMillimetres(alt)) / 1000.0;
  return alt < 0 ? -value : value;
}

std::string xmpPacket(const PhotoTags& tags) {
  std::string x;
  x += "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n";
  x += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n";
  x += " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n";
  x += "  <rdf:Description rdf:about=\"DJI Meta Data\"\n";
  x += "    xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"\n";
  x += "    xmlns:drone-dji=\"http://www.dji.com/drone-dji/1.0/\"\n";
  x += "   tiff:Make=\"DJI\"\n";
  // Without these keys a photo still states its relative altitude and angles, and a reader has to
  // take the position from the EXIF block, if that has one.
  if (tags.hasGps && tags.xmpPosition) {
    x += "   drone-dji:GpsLatitude=\"" + tags.latText + "\"\n";
    x += std::string("   drone-dji:") + (tags.longtitudeKey ? "GpsLongtitude" : "GpsLongitude") + "=\"" +
         tags.lonText + "\"\n";
    x += "   drone-dji:AbsoluteAltitude=\"" + tags.altText + "\"\n";
  }
  x += "   drone-dji:RelativeAltitude=\"" + tags.relAltText + "\"\n";
  x += "   drone-dji:GimbalRollDegree=\"" + fixed(tags.roll, 2, true) + "\"\n";
  x += "   drone-dji:GimbalYawDegree=\"" + fixed(tags.yaw, 2, true) + "\"\n";
  x += "   drone-dji:GimbalPitchDegree=\"" + fixed(tags.pitch, 2, true) + "\"\n";
  x += "   drone-dji:FlightRollDegree=\"+0.00\"\n";
  // The aircraft's heading repeats the gimbal's yaw, while its roll and pitch are written as
  // level.
  x += "   drone-dji:FlightYawDegree=\"" + fixed(tags.yaw, 2, true) + "\"\n";
  x += "   drone-dji:FlightPitchDegree=\"+0.00\"\n";
  x += "   drone-dji:CalibratedFocalLength=\"" + fixed(tags.focalPixels, 6, false) + "\"\n";
  x += "   drone-dji:CalibratedOpticalCenterX=\"" + fixed(tags.centreX, 6, false) + "\"\n";
  x += "   drone-dji:CalibratedOpticalCenterY=\"" + fixed(tags.centreY, 6, false) + "\"\n";
  x += "   drone-dji:RtkFlag=\"0\"/>\n";
  x += " </rdf:RDF>\n";
  x += "</x:xmpmeta>\n";
  x += "<?xpacket end=\"w\"?>";
  return x;
}

void embedMetadata(const std::string& path, const PhotoTags& tags) {
  std::string jpeg;
  {
    // The inner block closes the input before the same path is opened for writing.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    jpeg.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Four bytes are needed because the test below reads the marker after the start marker.
  if (jpeg.size() < 4 || static_cast<uint8_t>(jpeg[0]) != 0xFF || static_cast<uint8_t>(jpeg[1]) != 0xD8)
    throw std::runtime_error("bad JPEG " + path);
  // Index of the first byte carried over from the encoder's file; 2 is just past the start marker.
  size_t rest = 2;
  // Drop the encoder's JFIF segment: camera files start with their EXIF block.
  if (static_cast<uint8_t>(jpeg[2]) == 0xFF && static_cast<uint8_t>(jpeg[3]) == 0xE0 && jpeg.size() >= 6) {
    // The length includes its own two bytes but not the marker, so the next segment starts at 4 +
    // len: a JFIF length of 16 gives 20.
    size_t len = (static_cast<uint8_t>(jpeg[4]) << 8) | static_cast<uint8_t>(jpeg[5]);
    rest = 4 + len;
  }
  std::string out = jpeg.substr(0, 2);
  out += segment(0xE1, exifPayload(tags));
  // The 29 characters include the zero that ends the identifier, which a plain C string would
  // lose.
  out += segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + xmpPacket(tags));
  // If the JFIF length pointed past the end of the data, append would throw here, before the file
  // is opened for writing.
  out.append(jpeg, rest, std::string::npos);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  if (!file) throw std::runtime_error("cannot create " + path);
}

}  // namespace skylay::sample
