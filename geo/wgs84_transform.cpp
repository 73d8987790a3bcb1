/*
 * Uses PROJ to classify an EPSG code and to convert points between EPSG:4326 and such a system.
 * Both uses create their own context and silence its log before asking it for anything, so failure
 * shows only in the return value or exception. A classification frees its PROJ objects before
 * returning, while a transform keeps its context until destruction.
 */
#include "geo/wgs84_transform.h"

#include <proj.h>

#include <cmath>
#include <stdexcept>

#include "core/format.h"

namespace skylay {

namespace {

void discardProjMessage(void*, int, const char*) {}

}  // namespace

void silenceProjLog(pj_ctx* context) {
  // The level alone does not silence it: some errors (no proj.db) are logged anyway.
  proj_log_level(context, PJ_LOG_NONE);
  proj_log_func(context, nullptr, discardProjMessage);
}

EpsgKind epsgKind(int32_t epsg) {
  if (epsg <= 0) return EpsgKind::Unknown;
  PJ_CONTEXT* context = proj_context_create();
  if (!context) return EpsgKind::NoDatabase;
  silenceProjLog(context);
  EpsgKind kind = EpsgKind::Other;
  PJ* crs = proj_create_from_database(context, "EPSG", std::to_string(epsg).c_str(),
                                      PJ_CATEGORY_CRS, 0, nullptr);
  if (!crs) {
    // Creation fails both for a code the database lacks and for a database that was not found;
    // asking for the path tells the two apart.
    kind = proj_context_get_database_path(context) ? EpsgKind::Unknown : EpsgKind::NoDatabase;
  } else if (proj_get_type(crs) == PJ_TYPE_PROJECTED_CRS) {
    PJ* cs = proj_crs_get_coordinate_system(context, crs);
    // The first two axes decide. Their factor converts to the SI unit, so exactly 1.0 means
    // metres, while a system in feet (0.3048) ends as Other.
    bool metres = cs && proj_cs_get_axis_count(context, cs) >= 2;
    for (int axis = 0; metres && axis < 2; ++axis) {
      double factor = 0;
      metres = proj_cs_get_axis_info(context, cs, axis, nullptr, nullptr, nullptr, &factor,
                                     nullptr, nullptr, nullptr) &&
               factor == 1.0;
    }
    if (metres) kind = EpsgKind::ProjectedMetres;
    proj_destroy(cs);
  }
  proj_destroy(crs);
  proj_context_destroy(context);
  return kind;
}

Wgs84Transform::Wgs84Transform(int32_t epsg, Direction direction) {
  std::string projected = "EPSG:" + std::to_string(epsg);
  source_ = direction == Direction::ToProjected ? "EPSG:4326" : projected;
  target_ = direction == Direction::ToProjected ? projected : "EPSG:4326";
  context_ = proj_context_create();
  if (!context_) throw std::runtime_error("cannot create transform " + source_ + " -> " + target_);
  // Failures become our own one-line messages; PROJ's log would add lines on stderr.
  silenceProjLog(context_);
  PJ* raw = proj_create_crs_to_crs(context_, source_.c_str(), target_.c_str(), nullptr);
  if (raw) {
    // EPSG:4326 is defined with latitude first. Normalising puts longitude, or easting, first,
    // which is the order convert promises. The result is a new object, so raw is freed whether or
    // not this succeeds.
    transform_ = proj_normalize_for_visualization(context_, raw);
    proj_destroy(raw);
  }
  if (!transform_) {
    // The destructor does not run when the constructor throws, so the context must be released
    // here.
    proj_context_destroy(context_);
    throw std::runtime_error("cannot create transform " + source_ + " -> " + target_);
  }
}

Wgs84Transform::~Wgs84Transform() {
  proj_destroy(transform_);
  proj_context_destroy(context_);
}

void Wgs84Transform::convert(double& first, double& second) const {
  PJ_COORD in = proj_coord(first, second, 0, 0);
  // Forward serves both directions, since the constructor has already put source and target in the
  // right order.
  PJ_COORD out = proj_trans(transform_, PJ_FWD, in);
  // PROJ marks a failed point with infinite coordinates. The arguments are assigned only after
  // this check, so a throw leaves the caller's point unchanged.
  if (!std::isfinite(out.v[0]) || !std::isfinite(out.v[1]))
    throw std::runtime_error("cannot transform (" + formatG(first) + ", " + formatG(second) +
                             ") from " + source_ + " to " + target_);
  first = out.v[0];
  second = out.v[1];
}

}  // namespace skylay
