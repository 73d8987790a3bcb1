/*
 * Writes the reference data of the synthetic site: two rasters sampled from the scene, and text
 * tables of the shots, objects, camera and grids. gridOver fixes the size and the north-west
 * corner, and both raster writers pass their grid to writeTiled, which samples the scene at cell
 * centres. The text writers close each file explicitly, so that a failed write throws instead of
 * passing unnoticed.
 */
#include "sample/truth_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "core/format.h"
#include "geo/geotiff_writer.h"
#include "core/parallel.h"
#include "sample/text_file.h"

namespace skylay::sample {

namespace {


// Table values use 15 digits; the camera and grid files ask for 17, enough to read a double back
// exactly.
std::string g(double v) { return formatG(v, 15); }

// Fills a tiled raster tile row by tile row; the tiles of a row are rendered in
// parallel and written in order from the calling thread.
template <class T, class Pixel>
void writeTiled(GeoTiffWriter& writer, const TruthGrid& grid, int32_t tileSize, int32_t channels, T fill,
                Pixel pixel) {
  // Rounds up so that a partial tile at the right or bottom edge is still written: 1000 columns in
  // 512-pixel tiles need 2 tiles.
  const int32_t tilesX = (grid.width + tileSize - 1) / tileSize;
  const int32_t tilesY = (grid.height + tileSize - 1) / tileSize;
  const size_t tileValues = static_cast<size_t>(tileSize) * tileSize * channels;
  // Holds one row of tiles, each tile contiguous, so writeTile can take a pointer straight into
  // it.
  std::vector<T> row(tileValues * tilesX);
  for (int32_t ty = 0; ty < tilesY; ++ty) {
    // Refilled for each tile row, because cells outside the grid are never rendered and would
    // otherwise repeat values from the row above.
    std::fill(row.begin(), row.end(), fill);
    // Each r is one pixel row across all tiles, so tasks write separate elements and need no lock.
    // The pixel callback runs on several threads at once and must not change shared state.
    parallelFor(tileSize, {.chunk = 8}, [&](int64_t r) {
      int32_t gr = ty * tileSize + static_cast<int32_t>(r);
      if (gr >= grid.height) return;
      double y = grid.top - (gr + 0.5) * grid.cell;
      for (int32_t gc = 0; gc < grid.width; ++gc) {
        int32_t tx = gc / tileSize, c = gc % tileSize;
        double x = grid.left + (gc + 0.5) * grid.cell;
        // With 512-pixel tiles, column 600 lands in tile 1 at column 88.
        pixel(x, y, &row[tx * tileValues + (static_cast<size_t>(r) * tileSize + c) * channels]);
      }
    });
    for (int32_t tx = 0; tx < tilesX; ++tx) writer.writeTile(tx, ty, &row[tx * tileValues]);
  }
  writer.close();
}

}  // namespace

TruthGrid gridOver(const OrthoArea& area, double cell) {
  double w = std::ceil((area.maxX - area.minX) / cell), h = std::ceil((area.maxY - area.minY) / cell);
  // Written as a negated condition so that NaN, as from a zero extent over a zero cell, is
  // rejected too. It must come before the casts below, since converting an out-of-range double to
  // int32_t is undefined. The product limit matters on its own: 100000 x 100000 passes both side
  // limits but is 1e10 cells.
  if (!(w >= 1 && h >= 1 && w <= 100000 && h <= 100000 && w * h <= 2e9))
    throw std::runtime_error("a truth grid of " + formatG(w) + " x " + formatG(h) + " cells of " + formatG(cell) +
                             " m is too large");
  TruthGrid g;
  g.left = area.minX;
  g.top = area.maxY;
  g.cell = cell;
  // Rounding up can carry the grid past the area's east and south edges: 100.1 m in 0.25 m cells
  // gives 401 columns, or 100.25 m.
  g.width = static_cast<int32_t>(std::ceil((area.maxX - area.minX) / cell));
  g.height = static_cast<int32_t>(std::ceil((area.maxY - area.minY) / cell));
  return g;
}

void writeTruthOrtho(const std::string& path, const Scene& scene, const Georef& georef, const TruthGrid& grid) {
  GeoTiffWriter writer(path, grid.width, grid.height, GeoTiffWriter::Rgba8, 512, georef, grid.left, grid.top,
                       grid.cell, -9999, 0);
  writeTiled<uint8_t>(writer, grid, 512, 4, 0, [&](double x, double y, uint8_t* out) {
    Vec3 r = scene.topRadiance(x, y, grid.cell);
    const double c[3] = {r.x, r.y, r.z};
    // Adding 0.5 before the truncating cast rounds to nearest, and the cap keeps bright values
    // within a byte.
    for (int k = 0; k < 3; ++k) out[k] = static_cast<uint8_t>(std::min(255.0, linearToSrgb255(c[k]) + 0.5));
    // Rendered pixels are opaque, while tile padding keeps the fill value 0 and so stays
    // transparent.
    out[3] = 255;
  });
}

void writeTruthDsm(const std::string& path, const Scene& scene, const Georef& georef, const TruthGrid& grid) {
  GeoTiffWriter writer(path, grid.width, grid.height, GeoTiffWriter::Float32, 256, georef, grid.left, grid.top,
                       grid.cell, -9999, 0);
  // The padding value matches the -9999 given to the writer above; change them together.
  writeTiled<float>(writer, grid, 256, 1, -9999.0f, [&](double x, double y, float* out) {
    *out = static_cast<float>(scene.surfaceHeight(x, y));
  });
}

// kept and inModel are indexed in step with shots and must be at least as long. Each table is
// closed before the next is opened, so a failure leaves the earlier tables on disk.
void writeTruthTables(const std::string& dir, const std::vector<Shot>& shots, const std::vector<bool>& kept,
                      const std::vector<bool>& inModel, const Scene& scene, const CameraModel& camera,
                      const Vignetting& vignetting) {
  {
    std::string path = dir + "/photos.txt";
    TextFile out(path);
    FILE* f = out.get();
    std::fprintf(f, "# name kind x y z lon lat height yaw pitch roll gain_r gain_g gain_b kept model\n");
    for (size_t i = 0; i < shots.size(); ++i) {
      const Shot& s = shots[i];
      std::fprintf(f, "%s %s %s %s %s %s %s %s %s %s %s %s %s %s %d %d\n", s.name.c_str(), shotKindName(s.kind),
                   g(s.centre.x).c_str(), g(s.centre.y).c_str(), g(s.centre.z).c_str(), g(s.lon).c_str(),
                   g(s.lat).c_str(), g(s.centre.z).c_str(), g(s.yaw).c_str(), g(s.pitch).c_str(), g(s.roll).c_str(),
                   g(s.gain[0]).c_str(), g(s.gain[1]).c_str(), g(s.gain[2]).c_str(), kept[i] ? 1 : 0,
                   inModel[i] ? 1 : 0);
    }
    out.close();
  }
  {
    std::string path = dir + "/objects.txt";
    TextFile out(path);
    FILE* f = out.get();
    std::fprintf(f, "# kind shape x y half_x half_y radius yaw_deg z_base z_top\n");
    // Rows follow the order of objects(), so a row's position after the header is the object's
    // index in the scene.
    for (const SceneObject& o : scene.objects())
      std::fprintf(f, "%s %s %s %s %s %s %s %s %s %s\n", o.kindName(), o.type == SceneObject::Box ? "box" : "cylinder",
                   g(o.x).c_str(), g(o.y).c_str(), g(o.hx).c_str(), g(o.hy).c_str(), g(o.radius).c_str(),
                   g(o.yawDeg).c_str(), g(o.z0).c_str(), g(o.z1).c_str());
    out.close();
  }
  {
    std::string path = dir + "/camera.txt";
    TextFile out(path);
    FILE* f = out.get();
    auto e = [](double v) { return formatG(v, 17); };
    std::fprintf(f, "size %d %d\n", camera.width, camera.height);
    std::fprintf(f, "opencv %s %s %s %s %s %s %s %s\n", e(camera.fx).c_str(), e(camera.fy).c_str(),
                 e(camera.cx).c_str(), e(camera.cy).c_str(), e(camera.k1).c_str(), e(camera.k2).c_str(),
                 e(camera.p1).c_str(), e(camera.p2).c_str());
    std::fprintf(f, "vignetting %s %s %s\n", e(vignetting.k1).c_str(), e(vignetting.k2).c_str(),
                 e(vignetting.k3).c_str());
    out.close();
  }
}

void writeTruthGrid(const std::string& dir, const OrthoArea& area, const TruthGrid& ortho, const TruthGrid& dsm) {
  std::string path = dir + "/grid.txt";
  TextFile out(path);
  FILE* f = out.get();
  auto e = [](double v) { return formatG(v, 17); };
  std::fprintf(f, "ground_z %s\n", e(area.groundZ).c_str());
  std::fprintf(f, "native_gsd %s\n", e(area.nativeGsd).c_str());
  std::fprintf(f, "area %s %s %s %s\n", e(area.minX).c_str(), e(area.minY).c_str(), e(area.maxX).c_str(),
               e(area.maxY).c_str());
  std::fprintf(f, "coverage_margin %s\n", e(area.margin).c_str());
  std::fprintf(f, "ortho %d %d %s %s %s\n", ortho.width, ortho.height, e(ortho.cell).c_str(),
               e(ortho.left).c_str(), e(ortho.top).c_str());
  std::fprintf(f, "dsm %d %d %s %s %s\n", dsm.width, dsm.height, e(dsm.cell).c_str(), e(dsm.left).c_str(),
               e(dsm.top).c_str());
  out.close();
}

}  // namespace skylay::sample
