#pragma once
#include <cstdint>
#include <string>

namespace skylay::sample {

// What a DJI camera writes into a photo, as the generator fills it in.
struct PhotoTags {
  bool hasGps = true;
  double lat = 0, lon = 0, alt = 0;   // EXIF GPS (degrees, metres above the ellipsoid)
  // XMP "drone-dji:" values, already formatted as the camera writes them.
  std::string latText, lonText, altText, relAltText;
  double yaw = 0, pitch = -90, roll = 0;
  double focalPixels = 0, centreX = 0, centreY = 0;
  bool xmpPosition = true;             // the three XMP position keys (else EXIF only)
  bool longtitudeKey = false;          // use DJI's misspelt "GpsLongtitude" key
  std::string dateTime;                // "YYYY:MM:DD HH:MM:SS"
  int32_t width = 0, height = 0;
};

// The APP1 payload of the EXIF block: "Exif\0\0" and a little-endian TIFF structure
// with Make, Model, an EXIF directory and, with GPS, the GPS directory (latitude,
// longitude and altitude as rationals with their reference letters).
std::string exifPayload(const PhotoTags& tags);
// The value a reader gets back from the EXIF rationals written for an angle in degrees
// (degrees + minutes / 60 + seconds / 3600, negative in the south and west), and for an
// altitude in metres.
double exifDegreesReadBack(double deg);
double exifAltitudeReadBack(double alt);

// The XMP packet with the drone-dji attributes.
std::string xmpPacket(const PhotoTags& tags);

// Rewrites the JPEG at path with the EXIF and XMP segments right after its start
// marker, in place of the encoder's JFIF segment.
void embedMetadata(const std::string& path, const PhotoTags& tags);

}  // namespace skylay::sample
