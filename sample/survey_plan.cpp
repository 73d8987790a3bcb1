/*
 * Lays out a synthetic photo flight and works out which of its photos pass the metadata filter.
 * planFlight places shots in a frame turned to the flight heading and numbers them in the order
 * they are appended. prepKeeps and prepGeoref run later, once GPS values and altitude texts, which
 * planFlight leaves empty, have been filled in; prepGeoref takes the flags from prepKeeps.
 * Randomness comes only from the caller's generator, so adding or reordering a draw changes the
 * shots after it.
 */
#include "sample/survey_plan.h"

#include <cmath>
#include <cstdio>
#include <numbers>
#include <stdexcept>

#include "core/median.h"
#include "geo/wgs84_transform.h"

namespace skylay::sample {

namespace {

double round2(double v) { return std::round(v * 100) / 100; }

// Brings an angle into (-180, 180] by whole turns: a return line at azimuth 30 has yaw 210, which
// becomes -150.
double wrapYaw(double deg) {
  while (deg > 180) deg -= 360;
  while (deg <= -180) deg += 360;
  return deg;
}

}  // namespace

const char* shotKindName(ShotKind kind) {
  switch (kind) {
    case ShotKind::Survey: return "survey";
    case ShotKind::Takeoff: return "takeoff";
    case ShotKind::Landing: return "landing";
    case ShotKind::Oblique: return "oblique";
    case ShotKind::NoGps: return "nogps";
  }
  return "survey";
}

CameraModel defaultCamera(int32_t width, int32_t height) {
  CameraModel c;
  c.width = width;
  c.height = height;
  c.fx = 0.72 * width;
  c.fy = c.fx * 1.0004;
  // The principal point is offset in proportion to the size: 4000 x 3000 gives cx = 2030.8 and cy
  // = 1478.1.
  c.cx = 0.5 * width + 0.0077 * width;
  c.cy = 0.5 * height - 0.0073 * height;
  c.k1 = -0.11;
  c.k2 = 0.06;
  c.p1 = 0.0006;
  c.p2 = -0.0004;
  return c;
}

std::vector<Shot> planFlight(const FlightOptions& options, const CameraModel& camera, Random& rng,
                             double& takeoffX, double& takeoffY) {
  if (options.lines < 1 || options.perLine < 2) throw std::runtime_error("need at least 1 line of 2 photos");
  const double kRad = std::numbers::pi / 180;
  double azimuth = rng.uniform(-35, 35);  // flight line heading, degrees from north
  double ax = std::sin(azimuth * kRad), ay = std::cos(azimuth * kRad);  // along
  double bx = std::cos(azimuth * kRad), by = -std::sin(azimuth * kRad); // across (right)
  // The top of a nadir photo faces the flight direction: rows run along the line.
  double alongSpacing = options.height * camera.height / camera.fy * (1 - options.forwardOverlap);
  double acrossSpacing = options.height * camera.width / camera.fx * (1 - options.sideOverlap);
  double halfAlong = 0.5 * (options.perLine - 1) * alongSpacing;
  double halfAcross = 0.5 * (options.lines - 1) * acrossSpacing;
  auto place = [&](double along, double across, double& x, double& y) {
    x = along * ax + across * bx;
    y = along * ay + across * by;
  };
  // 30 m before the start of the first line and 12 m outside it, so the take-off point lies off
  // the survey block.
  place(-halfAlong - 30, -halfAcross - 12, takeoffX, takeoffY);

  std::vector<Shot> shots;
  // Every shot must be appended through here: the name comes from the current count, and the
  // angles are wrapped and rounded to hundredths.
  auto add = [&](Shot s) {
    s.yaw = round2(wrapYaw(s.yaw));
    s.pitch = round2(s.pitch);
    s.roll = round2(s.roll);
    char name[32];
    std::snprintf(name, sizeof name, "DJI_%04d.JPG", static_cast<int>(shots.size() + 1));
    s.name = name;
    shots.push_back(s);
  };
  auto nadir = [&](ShotKind kind, double x, double y, double relAlt, double yaw) {
    Shot s;
    s.kind = kind;
    s.siteX = x;
    s.siteY = y;
    s.relAlt = relAlt;
    s.yaw = yaw + rng.normal(1.0);
    // The absolute value tilts the camera only upwards from straight down, so pitch never goes
    // below -90.
    s.pitch = -90 + std::abs(rng.normal(0.6));
    s.roll = rng.normal(0.5);
    return s;
  };
  // Heading clockwise from north, hence x before y in atan2: from 50 m east of the centre it gives
  // -90, due west.
  auto towardsCentre = [](double x, double y) { return std::atan2(-x, -y) / (std::numbers::pi / 180); };

  // Draws go into named values first: the order in which call arguments are evaluated
  // is not fixed, and the seed must give the same flight everywhere.
  auto nearTakeoff = [&](ShotKind kind, double h, double yaw) {
    double x = takeoffX + rng.normal(0.3);
    double y = takeoffY + rng.normal(0.3);
    double relAlt = h + rng.normal(0.1);
    add(nadir(kind, x, y, relAlt, yaw));
  };
  for (double h : {3.0, 11.0}) nearTakeoff(ShotKind::Takeoff, h, azimuth);
  for (int line = 0; line < options.lines; ++line) {
    bool forward = line % 2 == 0;
    double across = -halfAcross + line * acrossSpacing;
    for (int k = 0; k < options.perLine; ++k) {
      // Odd lines run backwards through the same positions, so j is the place on the line and k
      // the capture order.
      int j = forward ? k : options.perLine - 1 - k;
      double x, y;
      double alongJitter = rng.normal(0.4);
      double acrossJitter = rng.normal(0.4);
      place(-halfAlong + j * alongSpacing + alongJitter, across + acrossJitter, x, y);
      double relAlt = options.height + rng.normal(0.3);
      add(nadir(ShotKind::Survey, x, y, relAlt, forward ? azimuth : azimuth + 180));
      if (options.lines > 1 && line == 1 && k == options.perLine / 2 - 1) {
        // A photo whose GPS fix dropped out, between two survey photos of the line.
        double mx, my;
        place(-halfAlong + (j + (forward ? 0.5 : -0.5)) * alongSpacing, across, mx, my);
        Shot s = nadir(ShotKind::NoGps, mx, my, options.height, forward ? azimuth : azimuth + 180);
        s.hasGps = false;
        add(s);
      }
    }
    if (line == 0 || line == options.lines - 1) {
      double x, y;
      place((forward ? 1 : -1) * (halfAlong + 20), across + (line == 0 ? -8 : 8), x, y);
      Shot s;
      s.kind = ShotKind::Oblique;
      s.siteX = x;
      s.siteY = y;
      s.relAlt = options.height;
      s.yaw = towardsCentre(x, y);
      s.pitch = line == 0 ? -45 : -40;
      s.roll = 0;
      add(s);
      if (options.lines == 1) break;
    }
  }
  for (double h : {12.0, 4.0}) nearTakeoff(ShotKind::Landing, h, azimuth + 180);
  return shots;
}

std::vector<bool> prepKeeps(const std::vector<Shot>& shots) {
  std::vector<bool> kept(shots.size(), false);
  std::vector<double> rel;
  for (size_t i = 0; i < shots.size(); ++i) {
    const Shot& s = shots[i];
    if (!s.hasGps || (s.gpsLat == 0 && s.gpsLon == 0)) continue;
    // Oblique shots drop out here, before the median, so their altitudes cannot shift it.
    if (s.pitch > -60) continue;
    kept[i] = true;
    rel.push_back(std::stod(s.relAltText));
  }
  if (rel.empty()) return kept;
  // Low take-off and landing shots go in this second pass, since the threshold needs all
  // candidates: with a median of 80 m, anything under 40 m is dropped.
  double m = upperMedian(rel);
  for (size_t i = 0; i < shots.size(); ++i)
    if (kept[i] && std::stod(shots[i].relAltText) < 0.5 * m) kept[i] = false;
  return kept;
}

Georef prepGeoref(const std::vector<Shot>& shots, const std::vector<bool>& kept) {
  double sumLat = 0, sumLon = 0;
  size_t n = 0;
  for (size_t i = 0; i < shots.size(); ++i) {
    if (!kept[i]) continue;
    sumLat += shots[i].gpsLat;
    sumLon += shots[i].gpsLon;
    ++n;
  }
  if (n < 3) throw std::runtime_error("fewer than 3 photos that prep would keep");
  double meanLat = sumLat / n, meanLon = sumLon / n;
  Georef g;
  // One zone for the whole site, from the mean position: longitude 8.5 gives floor(188.5 / 6) =
  // 31, so 32632 in the north and 32732 in the south.
  g.epsg = (meanLat < 0 ? 32701 : 32601) + static_cast<int32_t>(std::floor((meanLon + 180) / 6));
  Wgs84Transform toUtm(g.epsg, Wgs84Transform::Direction::ToProjected);
  double sumE = 0, sumN = 0;
  for (size_t i = 0; i < shots.size(); ++i) {
    if (!kept[i]) continue;
    double e = shots[i].gpsLon, nn = shots[i].gpsLat;
    toUtm.convert(e, nn);
    sumE += e;
    sumN += nn;
  }
  // Rounds the mean to the nearest whole kilometre: an easting of 465300 gives 465000.
  g.ox = 1000 * std::round(sumE / n / 1000);
  g.oy = 1000 * std::round(sumN / n / 1000);
  return g;
}

}  // namespace skylay::sample
