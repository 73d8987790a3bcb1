#pragma once
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>

namespace skylay {

// One photo's position (WGS 84) and gimbal angles.
struct Gps {
  std::string name;
  double lat = 0;
  double lon = 0;
  double alt = 0;
  double yaw = NAN;     // degrees; NaN when the photo has none
  double pitch = -90;   // degrees, -90 looks straight down; -90 when the photo has none
  double relAlt = NAN;  // metres above take-off; NaN when the photo has none
};

// Focal length and optical centre in pixels of the full-size photo.
struct PhotoCalibration {
  double focal = 0;
  double cx = 0;
  double cy = 0;
  bool hasFocal = false;
  bool hasCx = false;
  bool hasCy = false;

  bool complete() const { return hasFocal && hasCx && hasCy; }
};

// DJI's RTK keys: RtkFlag (50 = fixed solution) and the standard deviations of the position in
// metres; NaN where a key is missing or not a number.
struct RtkStatus {
  double flag = NAN;
  double stdLon = NAN;
  double stdLat = NAN;
  double stdHgt = NAN;

  // A fixed solution, or every standard deviation known and at most 0.1 m.
  bool precise() const {
    if (flag >= 50) return true;
    return stdLon <= 0.1 && stdLat <= 0.1 && stdHgt <= 0.1;
  }
};

struct PhotoMetadata {
  bool usable = false;  // latitude, longitude and altitude known, and not both lat and lon 0
  Gps gps;
  PhotoCalibration calibration;  // filled only when asked for and the position is usable
  RtkStatus rtk;                 // a value that is not a number reads as missing, never throws
};

// Only this much of each photo is read.
inline constexpr size_t kPhotoHeaderBytes = 131072;

// Reads the DJI XMP keys and the EXIF GPS directory from the first 128 KiB of a JPEG. A file
// that cannot be opened has no usable position. A key whose value is not a number throws the
// standard library's conversion error.
PhotoMetadata readPhotoMetadata(const std::string& path, const std::string& name,
                                bool wantCalibration);

// The same from header bytes already in memory (what readPhotoMetadata runs on its buffer).
PhotoMetadata parsePhotoMetadata(std::string_view header, const std::string& name,
                                 bool wantCalibration);

}  // namespace skylay
