#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace skylay::test {

using Rational = std::pair<uint32_t, uint32_t>;  // numerator, denominator
using Dms = std::array<Rational, 3>;             // degrees, minutes, seconds

// Degrees (sign dropped) as EXIF degrees, minutes and micro-seconds.
Dms dms(double degrees);

// The EXIF GPS fields of a test photo; unset ones are left out of the GPS directory.
struct ExifGps {
  bool bigEndian = false;
  std::optional<Dms> lat, lon;
  std::optional<char> latRef, lonRef;
  std::optional<Rational> alt;
  std::optional<uint8_t> altRef;
};

// "Exif\0\0" and a TIFF structure: IFD0 with an orientation tag and the GPS pointer, the
// GPS directory, then its rationals (the payload of an APP1 segment).
std::string exifBlock(const ExifGps& gps);
// A DJI-style XMP packet, from <x:xmpmeta to </x:xmpmeta>: `attributes` on the description
// (key without "drone-dji:"; value written as given), `elements` as child elements.
using Keys = std::vector<std::pair<std::string, std::string>>;
std::string xmpPacket(const Keys& attributes, const Keys& elements = {});
// The keys of a survey photo at that place, pointing straight down.
Keys djiKeys(double lat, double lon, double alt, double relAlt = 40, double yaw = 30,
             double pitch = -90);

// A real 16 x 16 JPEG carrying the blocks as APP1 segments (empty ones left out), after
// `paddingBytes` of comment segments.
std::string photoJpeg(const std::string& exif, const std::string& xmp, size_t paddingBytes = 0);

}  // namespace skylay::test
