/*
 * Lays out the bytes of a small drone photo by hand, so that tests control its metadata fields and
 * where they stand in the file. The EXIF block goes through a byte writer that follows the chosen
 * byte order, with offsets computed before the data they point at. XMP text is joined from key and
 * value pairs without escaping. Both strings then become length-prefixed segments between the
 * start marker and the rest of a really compressed JPEG.
 */
#include "photo_builder.h"

#include <turbojpeg.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace skylay::test {

namespace {

class Bytes {
 public:
  explicit Bytes(bool bigEndian) : big_(bigEndian) {}
  void u16(uint32_t v) { put(v, 2); }
  void u32(uint32_t v) { put(v, 4); }
  void raw(const std::string& s) { out += s; }
  std::string out;

 private:
  void put(uint32_t v, int n) {
    for (int i = 0; i < n; ++i) {
      // Big-endian sends the highest byte first: 0x0112 goes out as 01 12, and as 12 01 in
      // little-endian order.
      int shift = big_ ? 8 * (n - 1 - i) : 8 * i;
      out += static_cast<char>((v >> shift) & 0xff);
    }
  }
  bool big_;
};

struct Entry {
  uint16_t tag, type;
  uint32_t count;
  std::string inlineBytes;  // value field for small values (padded to 4)
  std::vector<Rational> rationals;
};

std::string segment(uint8_t marker, const std::string& payload) {
  // The length field counts its own two bytes but not the marker, so a payload may have at most
  // 65533 bytes. A payload of 60000 gives 60002, written high byte first as ea 62 whatever the
  // EXIF byte order.
  if (payload.size() + 2 > 65535) throw std::runtime_error("segment too large");
  std::string s = {'\xff', static_cast<char>(marker)};
  s += static_cast<char>((payload.size() + 2) >> 8);
  s += static_cast<char>((payload.size() + 2) & 0xff);
  return s + payload;
}

std::string num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%+.9f", v);
  return buf;
}

}  // namespace

Dms dms(double degrees) {
  double a = std::fabs(degrees);
  double d = std::floor(a);
  double m = std::floor((a - d) * 60);
  double s = ((a - d) * 60 - m) * 60;
  // Rounded to a millionth of a second, about 3e-10 degrees, which stays inside the 1e-9 tolerance
  // of the tests. 15.91 becomes 15/1, 54/1 and 36000000/1000000.
  return {Rational{static_cast<uint32_t>(d), 1}, Rational{static_cast<uint32_t>(m), 1},
          Rational{static_cast<uint32_t>(std::llround(s * 1e6)), 1000000}};
}

std::string exifBlock(const ExifGps& gps) {
  auto bytes = [](char c) { return std::string(1, c) + std::string(3, '\0'); };
  // TIFF wants directory entries in ascending tag order, so the pushes below must keep theirs.
  std::vector<Entry> entries{{0, 1, 4, std::string("\x02\x03\0\0", 4), {}}};
  if (gps.latRef) entries.push_back({1, 2, 2, bytes(*gps.latRef), {}});
  if (gps.lat) entries.push_back({2, 5, 3, "", {gps.lat->begin(), gps.lat->end()}});
  if (gps.lonRef) entries.push_back({3, 2, 2, bytes(*gps.lonRef), {}});
  if (gps.lon) entries.push_back({4, 5, 3, "", {gps.lon->begin(), gps.lon->end()}});
  if (gps.altRef) entries.push_back({5, 1, 1, bytes(static_cast<char>(*gps.altRef)), {}});
  if (gps.alt) entries.push_back({6, 5, 1, "", {*gps.alt}});

  Bytes b(gps.bigEndian);
  b.raw(gps.bigEndian ? "MM" : "II");
  b.u16(42);
  b.u32(8);
  // Offsets count from the byte order mark, not from "Exif": an 8-byte header, a 2-byte count, two
  // 12-byte entries and a 4-byte next-directory offset put the GPS directory at 38.
  const uint32_t gpsIfd = 8 + 2 + 2 * 12 + 4;
  b.u16(2);
  b.u16(0x0112), b.u16(3), b.u32(1), b.u16(1), b.u16(0);  // orientation: normal
  b.u16(0x8825), b.u16(4), b.u32(1), b.u32(gpsIfd);
  b.u32(0);
  // First byte after the GPS directory. With all seven entries it is 38 + 2 + 84 + 4 = 128.
  uint32_t data = gpsIfd + 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
  b.u16(static_cast<uint32_t>(entries.size()));
  for (const Entry& e : entries) {
    b.u16(e.tag), b.u16(e.type), b.u32(e.count);
    if (e.rationals.empty()) {
      b.raw(e.inlineBytes);
    } else {
      b.u32(data);
      data += 8 * static_cast<uint32_t>(e.rationals.size());
    }
  }
  b.u32(0);
  // Must visit the entries in the same order as the loop above, which has already handed out their
  // offsets.
  for (const Entry& e : entries)
    for (const Rational& r : e.rationals) b.u32(r.first), b.u32(r.second);
  return std::string("Exif\0\0", 6) + b.out;
}

std::string xmpPacket(const Keys& attributes, const Keys& elements) {
  std::string x =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n <rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n  <rdf:Description "
      "rdf:about=\"DJI Meta Data\"\n    xmlns:drone-dji=\"http://www.dji.com/drone-dji/1.0/\"";
  for (const auto& [k, v] : attributes) x += "\n    drone-dji:" + k + "=\"" + v + "\"";
  x += ">\n";
  for (const auto& [k, v] : elements)
    x += "   <drone-dji:" + k + ">" + v + "</drone-dji:" + k + ">\n";
  x += "  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>";
  return x;
}

Keys djiKeys(double lat, double lon, double alt, double relAlt, double yaw, double pitch) {
  return {{"GpsLatitude", num(lat)},      {"GpsLongitude", num(lon)},
          {"AbsoluteAltitude", num(alt)}, {"RelativeAltitude", num(relAlt)},
          {"GimbalYawDegree", num(yaw)},  {"GimbalPitchDegree", num(pitch)}};
}

std::string photoJpeg(const std::string& exif, const std::string& xmp, size_t paddingBytes) {
  tjhandle tj = tjInitCompress();
  std::vector<unsigned char> rgb(16 * 16 * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i * 7);
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj, rgb.data(), 16, 0, 16, TJPF_RGB, &jpeg, &size, TJSAMP_420, 90, 0) != 0)
    throw std::runtime_error("tjCompress2 failed");
  // Skips the encoder's own start marker, since `out` begins with one and the metadata has to
  // follow it directly.
  std::string body(reinterpret_cast<char*>(jpeg) + 2, size - 2);
  tjFree(jpeg);
  tjDestroy(tj);

  std::string out = "\xff\xd8";
  while (paddingBytes > 0) {
    // 60000 stays below the segment limit. Each started chunk also costs 4 bytes of marker and
    // length, so 140000 bytes of padding take 140012.
    size_t n = std::min<size_t>(paddingBytes, 60000);
    out += segment(0xfe, std::string(n, 'p'));
    paddingBytes -= n;
  }
  if (!exif.empty()) out += segment(0xe1, exif);
  if (!xmp.empty())
    out += segment(0xe1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) +
                             "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>" + xmp +
                             "<?xpacket end=\"w\"?>");
  return out + body;
}

}  // namespace skylay::test
