#include "ortho/ortho_command.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/output_files.h"
#include "geo/georef.h"
#include "geo/geotiff_writer.h"
#include "geo/jpeg_codec.h"
#include "geo/overviews.h"
#include "model/model_loading.h"
#include "ortho/grid.h"
#include "ortho/ground_area.h"
#include "ortho/image_cache.h"
#include "ortho/radiometry.h"
#include "ortho/surface_model.h"
#include "ortho/tile_renderer.h"

namespace skylay {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

const char* kUsage =
    "usage: skylay ortho <model_txt_dir> <georef.txt> <image_dir> <out_prefix> [--gsd m] "
    "[--dsm-cell m] [--seam 0.03] [--cache-mb 3000]\n";

// The files of the comma-separated model folders, as inputs an output must not replace.
std::vector<std::string> modelFiles(const std::string& list) {
  std::vector<std::string> files;
  size_t begin = 0;
  while (begin <= list.size()) {
    size_t end = list.find(',', begin);
    if (end == std::string::npos) end = list.size();
    const std::string dir = list.substr(begin, end - begin);
    if (!dir.empty())
      for (const char* name : {"/cameras.txt", "/images.txt", "/points3D.txt"})
        files.push_back(dir + name);
    begin = end + 1;
  }
  return files;
}

}  // namespace

bool parseOrthoOptions(int argc, char** argv, OrthoOptions& o) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The values of an option; an option standing too close to the end is an error
    // rather than a read past the arguments.
    auto values = [&](int count) {
      if (i + count >= argc) throw std::runtime_error(arg + " needs " + std::to_string(count) +
                                                      (count == 1 ? " value" : " values"));
      const int first = i + 1;
      i += count;
      return first;
    };
    if (arg == "--gsd") {
      o.gsd = std::stod(argv[values(1)]);
    } else if (arg == "--dsm-cell") {
      o.dsmCell = std::stod(argv[values(1)]);
    } else if (arg == "--seam") {
      o.seam = std::stod(argv[values(1)]);
    } else if (arg == "--cache-mb") {
      o.cacheMb = std::stoull(argv[values(1)], nullptr, 10);
    } else if (arg == "--no-color") {
      o.color = false;
    } else if (arg == "--gps") {
      o.gpsFile = argv[values(1)];
    } else if (arg == "--gps-only") {
      o.gpsOnly = true;
    } else if (arg == "--transform") {
      o.transformFile = argv[values(1)];
    } else if (arg == "--ground-z") {
      o.groundZ = std::stod(argv[values(1)]);
    } else if (arg == "--no-occlusion") {
      o.occlusion = false;
    } else if (arg == "--extent") {
      const int first = values(4);
      for (int k = 0; k < 4; ++k) o.extent[k] = std::stod(argv[first + k]);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() < 4) return false;
  o.modelDir = positional[0];
  o.georefPath = positional[1];
  o.imageDir = positional[2];
  o.outPrefix = positional[3];
  return true;
}

int decodeFactorFor(double gsd, double nativeGsd) {
  const double g = 1.05 * gsd;
  if (g < 2 * nativeGsd) return 1;
  if (g < 4 * nativeGsd) return 2;
  if (g < 8 * nativeGsd) return 4;
  return 8;
}

SimilarityTransform readTransform(const std::string& path) {
  std::ifstream in(path);
  SimilarityTransform t;
  in >> t.s;
  for (auto& row : t.R)
    for (double& v : row) in >> v;
  in >> t.T.x >> t.T.y >> t.T.z;
  if (!in) throw std::runtime_error("bad transform file");
  return t;
}

void applyTransform(Model& model, const SimilarityTransform& tr) {
  const Mat3& R = tr.R;
  auto apply = [&](const Vec3& X) {
    return Vec3{tr.s * (R[0][0] * X.x + R[0][1] * X.y + R[0][2] * X.z) + tr.T.x,
                tr.s * (R[1][0] * X.x + R[1][1] * X.y + R[1][2] * X.z) + tr.T.y,
                tr.s * (R[2][0] * X.x + R[2][1] * X.y + R[2][2] * X.z) + tr.T.z};
  };
  for (Point3& p : model.points) {
    const Vec3 X = apply(Vec3{p.x, p.y, p.z});
    p.x = X.x;
    p.y = X.y;
    p.z = X.z;
  }
  for (Image& img : model.images) {
    Mat3 Rn{};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) Rn[i][j] += img.R[i][k] * R[j][k];  // Rc * R^T
    const Vec3 RT{Rn[0][0] * tr.T.x + Rn[0][1] * tr.T.y + Rn[0][2] * tr.T.z,
                  Rn[1][0] * tr.T.x + Rn[1][1] * tr.T.y + Rn[1][2] * tr.T.z,
                  Rn[2][0] * tr.T.x + Rn[2][1] * tr.T.y + Rn[2][2] * tr.T.z};
    img.R = Rn;
    img.t = Vec3{tr.s * img.t.x - RT.x, tr.s * img.t.y - RT.y, tr.s * img.t.z - RT.z};
    img.C = apply(img.C);
  }
}

int runOrtho(int argc, char** argv) {
  OrthoOptions opt;
  if (!parseOrthoOptions(argc, argv, opt)) {
    std::cerr << kUsage;
    return 2;
  }
  const auto start = Clock::now();

  Model model = readModels(opt.modelDir);
  if (opt.gpsOnly) {
    model.images.clear();
    model.points.clear();
  }
  if (!opt.transformFile.empty()) {
    const SimilarityTransform tr = readTransform(opt.transformFile);
    applyTransform(model, tr);
    std::cout << "GCP transform applied (scale " << tr.s << ")\n";
  }
  if (!opt.gpsFile.empty()) {
    const int32_t added = addFallbackPoses(model, opt.gpsFile);
    if (added != 0) std::cout << added << " photos not reconstructed - placed from GPS + gimbal\n";
  }
  const Georef georef = Georef::load(opt.georefPath);

  const std::string orthoPath = opt.outPrefix + "_ortho.tif";
  const std::string dsmPath = opt.outPrefix + "_dsm.tif";
  const std::string previewPath = opt.outPrefix + "_preview.jpg";
  {
    std::vector<std::string> inputs = modelFiles(opt.modelDir);
    inputs.insert(inputs.end(), {opt.georefPath, opt.gpsFile, opt.transformFile});
    for (const Image& img : model.images) inputs.push_back(opt.imageDir + "/" + img.name);
    for (const std::string* out : {&orthoPath, &dsmPath, &previewPath})
      refuseOverwrite(*out, inputs);
  }
  // Every output is written under a temporary name and renamed into place once the whole
  // run has succeeded, the orthophoto last: a failed or killed run never leaves a new
  // surface model beside an old orthophoto, nor a half-written file under a final name.
  PendingOutputs outputs;
  const std::string dsmTemp = outputs.add(dsmPath);
  const std::string previewTemp = outputs.add(previewPath);
  const std::string orthoTemp = outputs.add(orthoPath);

  std::cout << model.images.size() << " posed photos, " << model.points.size() << " points\n";
  if (model.images.empty()) throw std::runtime_error("no posed photos");

  const double ground = groundHeight(model, opt.groundZ);
  const FootprintSet fps = computeFootprints(model, ground);
  const Coverage coverage = coveragePolygon(model, ground);
  const AreaBounds area = areaBounds(coverage, fps.all, opt.extent);

  const double native = fps.nativeGsd;
  if (opt.gsd <= 0) opt.gsd = native;
  const int factor = decodeFactorFor(opt.gsd, native);
  std::cout << "ground " << ground << " m, native GSD " << native * 100 << " cm, output "
            << opt.gsd * 100 << " cm, decode 1/" << factor << "\n";

  // Nothing may be sized from an empty area or a meaningless pixel size.
  if (!(area.maxX > area.minX && area.maxY > area.minY))
    throw std::runtime_error("empty orthophoto area: the photos do not cover the requested extent");
  if (!(opt.gsd > 0) || !std::isfinite(opt.gsd))
    throw std::runtime_error("bad output pixel size");
  if (!(opt.dsmCell > 0) || !std::isfinite(opt.dsmCell))
    throw std::runtime_error("bad surface-model cell size");
  const double wd = std::ceil((area.maxX - area.minX) / opt.gsd);
  const double hd = std::ceil((area.maxY - area.minY) / opt.gsd);
  if (wd > std::numeric_limits<int32_t>::max() - 512 ||
      hd > std::numeric_limits<int32_t>::max() - 512)
    throw std::runtime_error("orthophoto too large for this pixel size");
  const int32_t W = static_cast<int32_t>(wd);
  const int32_t H = static_cast<int32_t>(hd);

  const Grid dsm = buildDsm(model, area, opt.dsmCell, ground);
  const Grid dsmMax = maxFilter(dsm, 10.0);
  const Grid cover = coverageGrid(area, coverage);
  writeDsm(dsmTemp, dsm, cover, coverage.margin, georef);

  Radiometry radiometry = makeColorTables();
  if (opt.color) {
    const auto colourStart = Clock::now();
    estimateRadiometry(model, fps.footprints, dsm, opt.imageDir, radiometry);
    radiometry.enabled = true;
    std::cout << "colour balance in " << secondsSince(colourStart) << " s\n";
  }

  const int32_t tilesX = tilesAlong(W, opt.tileSize);
  const int32_t tilesY = tilesAlong(H, opt.tileSize);
  const int64_t tileCount = static_cast<int64_t>(tilesX) * tilesY;
  if (tileCount > std::numeric_limits<int32_t>::max())
    throw std::runtime_error("orthophoto too large for this pixel size");
  std::cout << "orthophoto " << W << "x" << H << " px, " << tileCount << " tiles\n";
  std::cout.flush();

  GeoTiffWriter writer(orthoTemp, W, H, GeoTiffWriter::Rgba8, opt.tileSize, georef, area.minX,
                       area.maxY, opt.gsd, -9999, 0);
  OverviewAccumulator overview(W, H, opt.tileSize);
  const uint64_t mib = 1048576;
  const uint64_t budget = opt.cacheMb > std::numeric_limits<uint64_t>::max() / mib
                              ? std::numeric_limits<uint64_t>::max()
                              : opt.cacheMb * mib;
  ImageCache cache(opt.imageDir, budget);

  const RenderScene scene{model,      fps.footprints, cover,         coverage.margin,
                          dsm,        dsmMax,         radiometry,    area.minX,
                          area.maxY,  opt.gsd,        opt.seam,      opt.occlusion,
                          W,          H,              opt.tileSize,  tilesX,
                          static_cast<int32_t>(tileCount), factor};
  std::atomic<int64_t> finished{0};
  renderTiles(scene, cache, overview, writer, finished);

  {
    const std::vector<uint8_t> rgba = overview.image();
    std::vector<uint8_t> rgb(rgba.size() / 4 * 3);
    for (size_t p = 0, q = 0; p + 3 < rgba.size(); p += 4, q += 3) {
      rgb[q] = rgba[p];
      rgb[q + 1] = rgba[p + 1];
      rgb[q + 2] = rgba[p + 2];
    }
    writeJpeg(previewTemp, overview.width, overview.height, rgb.data(), 85);
  }
  // buildPyramid lays the file out anew, so the writer's own layout pass is skipped.
  writer.closeForPyramid();
  const auto pyramidStart = Clock::now();
  buildPyramid(orthoTemp);
  std::cout << "overviews in " << secondsSince(pyramidStart) << " s\n";
  outputs.commit();
  std::cout << "done in " << secondsSince(start) << " s\n";
  return 0;
}

}  // namespace skylay
