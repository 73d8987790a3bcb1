#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "geo/geotiff_writer.h"
#include "geo/overviews.h"
#include "model/colmap_model.h"
#include "ortho/grid.h"
#include "ortho/ground_area.h"
#include "ortho/image_cache.h"
#include "ortho/radiometry.h"

namespace skylay {

// Everything the tile loop reads; all of it is fixed before the loop starts.
struct RenderScene {
  const Model& model;
  const std::vector<Footprint>& footprints;
  const Grid& coverage;
  double coverageMargin;
  const Grid& dsm;
  const Grid& dsmMax;  // max-filtered surface model for the occlusion pre-test
  const Radiometry& radiometry;
  double minX;  // west edge of the orthophoto grid
  double maxY;  // north edge
  double gsd;
  double seam;
  bool occlusion;
  int32_t width;  // orthophoto pixels
  int32_t height;
  int32_t tileSize;
  int32_t tilesX;
  int32_t tileCount;
  int decodeFactor;
};

// Whether the surface model blocks the view from camera centre C to ground point (x, y, h).
bool occluded(double x, double y, double h, const Vec3& C, const Grid& dsm, const Grid& dsmMax);

// Renders tile k into rgba (tileSize x tileSize x 4 bytes, all zero on entry) and, when
// overview is given, adds every opaque pixel to it. Before the tile waits for a photo that
// another thread is decoding, it calls help (when given) until that returns false. A photo
// the cache holds a window of is asked for whole where a pixel samples it outside that.
void renderTile(const RenderScene& scene, int64_t k, ImageCache& cache,
                OverviewAccumulator* overview, std::vector<uint8_t>& rgba,
                const std::function<bool()>& help = {});

// Renders and writes every tile on all cores, printing "PROGRESS " after every 50th tile
// and the last; each tile also goes to pyramid when given. Tiles are handed out in the
// order that suits the cache best (cacheFriendlyOrder), and a photo is released from the
// cache once the last tile its footprint touches is done. The cache is given each photo's
// window: the part of it the ranking can use. The first failure stops handing out tiles
// and is rethrown here.
void renderTiles(const RenderScene& scene, ImageCache& cache, OverviewAccumulator& overview,
                 GeoTiffWriter& writer, std::atomic<int64_t>& finished, PyramidBuilder* pyramid = nullptr);

}  // namespace skylay
