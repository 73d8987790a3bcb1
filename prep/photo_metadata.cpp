/*
 * Reads a photo's position, gimbal angles, RTK values and calibration from the first bytes of its
 * file. parsePhotoMetadata cuts the XMP block out of those bytes and looks keys up in it as plain
 * text. A latitude, longitude or altitude not found there is taken from the EXIF GPS directory,
 * read through a bounds-checked TIFF reader. Inside the helpers a missing value is an empty
 * optional or NAN.
 */
#include "prep/photo_metadata.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

namespace skylay {

namespace {

// Matches key + "=\"([^\"]+)\"" (attribute form) or, failing that anywhere in the text,
// key + ">([^<]+)<" (element form), first match wins. Written out by hand: std::regex
// recurses once per captured character and overflows the stack on long values.
std::optional<std::string_view> xmpCapture(std::string_view text, std::string_view key,
                                           char opener, char closer) {
  size_t at = 0;
  while ((at = text.find(key, at)) != std::string_view::npos) {
    size_t value = at + key.size() + (opener == '=' ? 2 : 1);
    bool opened = opener == '='
                      ? text.substr(at + key.size(), 2) == std::string_view("=\"", 2)
                      : text.substr(at + key.size(), 1) == std::string_view(">", 1);
    // An empty value does not match, so the search goes on: with key="" followed later by key="5"
    // the capture is 5.
    if (opened && value < text.size() && text[value] != closer) {
      size_t end = text.find(closer, value);
      if (end == std::string_view::npos) return std::nullopt;  // no later match can close
      return text.substr(value, end - value);
    }
    ++at;
  }
  return std::nullopt;
}

// Prefers the attribute form to the element form. std::stod ignores text after a leading number
// but throws when there is none, and that exception passes through parsePhotoMetadata to its
// caller.
std::optional<double> xmpValue(std::string_view text, std::string_view key) {
  auto captured = xmpCapture(text, key, '=', '"');
  if (!captured) captured = xmpCapture(text, key, '>', '<');
  if (!captured) return std::nullopt;
  return std::stod(std::string(*captured));
}

// For optional keys that must never end a run: a value that is not a number is missing.
double lenientXmpValue(std::string_view text, std::string_view key) {
  auto captured = xmpCapture(text, key, '=', '"');
  if (!captured) captured = xmpCapture(text, key, '>', '<');
  if (!captured) return NAN;
  std::string value(*captured);
  char* end = nullptr;
  double v = std::strtod(value.c_str(), &end);
  // strtod leaves end at the start when it converts nothing; 1.5abc still gives 1.5.
  return end == value.c_str() ? NAN : v;
}

struct ExifPosition {
  std::optional<double> lat, lon, alt;
};

// Bounded reads inside the TIFF structure; anything outside the buffer reads as missing.
class TiffReader {
 public:
  // The constructor reads data_[tiff], so tiff must lie inside buffer, and buffer must outlive the
  // reader because only its pointer is kept.
  TiffReader(std::string_view buffer, size_t tiff)
      : data_(reinterpret_cast<const uint8_t*>(buffer.data())),
        size_(buffer.size()),
        tiff_(tiff),
        little_(data_[tiff] == 'I') {}

  bool inside(uint64_t offset, uint64_t bytes) const {
    uint64_t start = tiff_ + offset;
    // Comparing bytes with the remaining size, after start is known to fit, keeps the subtraction
    // from wrapping.
    return start <= size_ && bytes <= size_ - start;
  }
  std::optional<uint16_t> u16(uint64_t offset) const {
    if (!inside(offset, 2)) return std::nullopt;
    const uint8_t* p = data_ + tiff_ + offset;
    return static_cast<uint16_t>(little_ ? p[0] | p[1] << 8 : p[0] << 8 | p[1]);
  }
  std::optional<uint32_t> u32(uint64_t offset) const {
    if (!inside(offset, 4)) return std::nullopt;
    const uint8_t* p = data_ + tiff_ + offset;
    uint32_t b0 = p[0], b1 = p[1], b2 = p[2], b3 = p[3];
    return little_ ? b0 | b1 << 8 | b2 << 16 | b3 << 24 : b0 << 24 | b1 << 16 | b2 << 8 | b3;
  }
  std::optional<uint8_t> byte(uint64_t offset) const {
    if (!inside(offset, 1)) return std::nullopt;
    return data_[tiff_ + offset];
  }
  double rational(uint64_t offset) const {
    auto num = u32(offset), den = u32(offset + 4);
    if (!num || !den || *den == 0) return NAN;
    return static_cast<double>(*num) / *den;
  }
  // Three consecutive 8-byte rationals hold degrees, minutes and seconds: 47/1, 30/1, 36/1 gives
  // 47 + 0.5 + 0.01 = 47.51. One unreadable part makes the whole sum NAN.
  double degrees(uint64_t offset) const {
    return rational(offset) + rational(offset + 8) / 60 + rational(offset + 16) / 3600;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t tiff_;
  bool little_;
};

ExifPosition exifGps(std::string_view buffer) {
  // The explicit length keeps the two zero bytes, where a plain literal would end at the first.
  static constexpr std::string_view kExif("Exif\0\0", 6);
  ExifPosition result;
  size_t marker = buffer.find(kExif);
  // Eight bytes after the marker are enough for the byte order read in the constructor and for the
  // unchecked dereference of u32(4) below.
  if (marker == std::string_view::npos || buffer.size() - (marker + 6) < 8) return result;
  TiffReader tiff(buffer, marker + 6);

  uint64_t ifd0 = *tiff.u32(4);
  auto count0 = tiff.u16(ifd0);
  if (!count0 || *count0 == 0) return result;
  std::optional<uint32_t> gpsIfd;
  for (uint64_t i = 0; i < std::min<uint64_t>(*count0, 512); ++i) {
    // A directory is a 2-byte count followed by 12-byte entries, each with its value or offset at
    // byte 8; with ifd0 = 8, index 3 starts at 8 + 2 + 36 = 46.
    uint64_t entry = ifd0 + 2 + 12 * i;
    if (tiff.u16(entry).value_or(0) == 0x8825) gpsIfd = tiff.u32(entry + 8).value_or(0);
  }
  if (!gpsIfd) return result;
  auto count = tiff.u16(*gpsIfd);
  if (!count || *count == 0) return result;

  char latRef = 'N', lonRef = 'E';
  uint8_t altRef = 0;
  std::optional<double> lat, lon, alt;
  for (uint64_t i = 0; i < std::min<uint64_t>(*count, 64); ++i) {
    uint64_t entry = *gpsIfd + 2 + 12 * i;
    uint16_t tag = tiff.u16(entry).value_or(0);
    uint64_t value = tiff.u32(entry + 8).value_or(0);
    switch (tag) {
      // A reference is short enough to sit in the entry itself, while a rational takes 8 bytes and
      // is reached through the offset in value.
      case 1: latRef = static_cast<char>(tiff.byte(entry + 8).value_or(latRef)); break;
      case 2: lat = tiff.degrees(value); break;
      case 3: lonRef = static_cast<char>(tiff.byte(entry + 8).value_or(lonRef)); break;
      case 4: lon = tiff.degrees(value); break;
      case 5: altRef = tiff.byte(entry + 8).value_or(altRef); break;
      case 6: alt = tiff.rational(value); break;
      default: break;
    }
  }
  if (lat && std::isfinite(*lat)) result.lat = latRef == 'S' ? -*lat : *lat;
  if (lon && std::isfinite(*lon)) result.lon = lonRef == 'W' ? -*lon : *lon;
  if (alt && std::isfinite(*alt)) result.alt = altRef == 1 ? -*alt : *alt;
  return result;
}

// Both tags must be present, so a header cut off before the closing tag yields no XMP. The result
// is a view into header.
std::string_view xmpText(std::string_view header) {
  size_t start = header.find("<x:xmpmeta");
  size_t end = header.find("</x:xmpmeta>");
  if (start == std::string_view::npos || end == std::string_view::npos) return {};
  if (end < start) return header.substr(start);
  return header.substr(start, end - start);
}

}  // namespace

PhotoMetadata parsePhotoMetadata(std::string_view header, const std::string& name,
                                 bool wantCalibration) {
  PhotoMetadata meta;
  Gps& gps = meta.gps;
  gps.name = name;
  std::string_view xmp = xmpText(header);

  auto lat = xmpValue(xmp, "drone-dji:GpsLatitude");
  auto lon = xmpValue(xmp, "drone-dji:GpsLongtitude");
  if (!lon) lon = xmpValue(xmp, "drone-dji:GpsLongitude");
  auto alt = xmpValue(xmp, "drone-dji:AbsoluteAltitude");
  // Each missing part is filled by itself, so latitude may come from XMP and altitude from EXIF.
  if (!lat || !lon || !alt) {
    ExifPosition exif = exifGps(header);
    if (!lat) lat = exif.lat;
    if (!lon) lon = exif.lon;
    if (!alt) alt = exif.alt;
  }
  // Latitude and longitude both exactly 0 count as no position; one zero alone is accepted. The
  // zeros filled in below for missing values mean nothing unless usable is set.
  meta.usable = lat && lon && alt && !(*lat == 0 && *lon == 0);
  gps.lat = lat.value_or(0);
  gps.lon = lon.value_or(0);
  gps.alt = alt.value_or(0);

  gps.yaw = xmpValue(xmp, "drone-dji:GimbalYawDegree").value_or(NAN);
  gps.pitch = xmpValue(xmp, "drone-dji:GimbalPitchDegree").value_or(-90);
  gps.relAlt = xmpValue(xmp, "drone-dji:RelativeAltitude").value_or(NAN);

  meta.rtk.flag = lenientXmpValue(xmp, "drone-dji:RtkFlag");
  meta.rtk.stdLon = lenientXmpValue(xmp, "drone-dji:RtkStdLon");
  meta.rtk.stdLat = lenientXmpValue(xmp, "drone-dji:RtkStdLat");
  meta.rtk.stdHgt = lenientXmpValue(xmp, "drone-dji:RtkStdHgt");

  if (meta.usable && wantCalibration) {
    PhotoCalibration& c = meta.calibration;
    if (auto v = xmpValue(xmp, "drone-dji:CalibratedFocalLength")) c.focal = *v, c.hasFocal = true;
    if (auto v = xmpValue(xmp, "drone-dji:CalibratedOpticalCenterX")) c.cx = *v, c.hasCx = true;
    if (auto v = xmpValue(xmp, "drone-dji:CalibratedOpticalCenterY")) c.cy = *v, c.hasCy = true;
  }
  return meta;
}

PhotoMetadata readPhotoMetadata(const std::string& path, const std::string& name,
                                bool wantCalibration) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                      std::fclose);
  if (!file) {
    PhotoMetadata none;
    none.gps.name = name;
    return none;
  }
  std::string header(kPhotoHeaderBytes, '\0');
  // Shrinking to the count read keeps a short file from being followed by zero padding.
  header.resize(std::fread(header.data(), 1, header.size(), file.get()));
  return parsePhotoMetadata(header, name, wantCalibration);
}

}  // namespace skylay
