#pragma once
#include <cstdint>
#include <string>

struct pj_ctx;
struct PJconsts;

namespace skylay {

// The program's one way between WGS 84 (longitude, latitude in degrees) and a projected
// EPSG system (easting, northing in metres), through PROJ. Owns its context and
// transform; used on one thread.
class Wgs84Transform {
 public:
  enum class Direction { ToProjected, ToGeographic };

  // Throws "cannot create transform EPSG:a -> EPSG:b" when PROJ cannot build it.
  Wgs84Transform(int32_t epsg, Direction direction);
  ~Wgs84Transform();
  Wgs84Transform(const Wgs84Transform&) = delete;
  Wgs84Transform& operator=(const Wgs84Transform&) = delete;

  // Converts one point in place: (lon, lat) -> (easting, northing) or the reverse.
  // Throws when PROJ gives a non-finite result.
  void convert(double& first, double& second) const;

  const std::string& source() const { return source_; }
  const std::string& target() const { return target_; }

 private:
  pj_ctx* context_ = nullptr;
  PJconsts* transform_ = nullptr;
  std::string source_;
  std::string target_;
};

// What PROJ's database says of an EPSG code, for the systems that local coordinates in
// metres may live in.
enum class EpsgKind { ProjectedMetres, Other, Unknown, NoDatabase };
EpsgKind epsgKind(int32_t epsg);

// Keeps PROJ's own log messages of a context off standard error: failures reach the
// user as our one-line messages instead.
void silenceProjLog(pj_ctx* context);

}  // namespace skylay
