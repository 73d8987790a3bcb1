/*
 * Carries the ortho command from its arguments to the finished orthophoto, surface model and
 * preview. One long function loads the model, brings it into the local frame, derives the ground,
 * area and pixel size, builds the surface model, balances colour and then renders the tiles. The
 * checks on frame, area, size and disk space come before the steps that would waste time or
 * overflow without them. Thumbnail decoding, the preview and the freeing of the cache run beside
 * the main thread, and their futures are collected before the outputs are committed. The small
 * helpers before it parse options, choose the decode factor and apply the ground-control
 * similarity.
 */
#include "ortho/ortho_command.h"

#include <omp.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/command_line.h"
#include "core/format.h"
#include "core/median.h"
#include "core/output_files.h"
#include "geo/georef.h"
#include "geo/geotiff_writer.h"
#include "geo/jpeg_codec.h"
#include "geo/overviews.h"
#include "model/model_loading.h"
#include "ortho/grid.h"
#include "ortho/ground_area.h"
#include "ortho/image_cache.h"
#include "ortho/output_estimate.h"
#include "ortho/radiometry.h"
#include "ortho/surface_model.h"
#include "ortho/tile_renderer.h"

namespace skylay {

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time during a long run cannot distort
// the result.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Further than any GPS error from where the photos were taken.
constexpr double kMaxGpsDistance = 30;

const char* kFiles =
    "model_txt_dir  a COLMAP model in the project's local coordinates: cameras.txt, images.txt and\n"
    "               points3D.txt, or where there is no cameras.txt, cameras.bin, images.bin and\n"
    "               points3D.bin (align it to prep's ref.txt first: colmap model_aligner)\n"
    "georef.txt     from prep: lines \"epsg <code>\", \"ox <easting>\", \"oy <northing>\" of the local origin\n"
    "gps.txt        from prep: name x y z yaw per photo (for --gps)\n"
    "transform      13 numbers: scale s, rotation R row by row, translation T; X -> s R X + T";

const char* kOutputs =
    "<out_prefix>_ortho.tif    orthophoto: tiled RGBA 8-bit GeoTIFF with overviews\n"
    "<out_prefix>_dsm.tif      surface model: float32 heights in metres, nodata -9999\n"
    "<out_prefix>_preview.jpg  a reduced copy of the orthophoto\n"
    "prints what it does as it goes (photos, ground height and GSD, surface model, colour balance,\n"
    "orthophoto size), PROGRESS <done>/<total> after every 50th tile and the last, and the times.";

// The files of the comma-separated model folders, as inputs an output must not replace.
std::vector<std::string> modelFiles(const std::string& list) {
  // All six names are listed for each folder whether or not they exist, as either the text or the
  // binary set may be the one read.
  std::vector<std::string> files;
  size_t begin = 0;
  // The bound is inclusive so that the last name, which no comma follows, is handled like the
  // others. For "a,b" begin takes 0, then 2, then 4, which ends the loop.
  while (begin <= list.size()) {
    size_t end = list.find(',', begin);
    if (end == std::string::npos) end = list.size();
    const std::string dir = list.substr(begin, end - begin);
    // A doubled or trailing comma gives an empty name; without this test it would yield paths such
    // as "/cameras.txt" in the root folder.
    if (!dir.empty())
      for (const char* name : {"/cameras.txt", "/images.txt", "/points3D.txt", "/cameras.bin", "/images.bin",
                               "/points3D.bin"})
        files.push_back(dir + name);
    begin = end + 1;
  }
  return files;
}

}  // namespace

void declareOrthoOptions(CommandLine& cl, OrthoOptions& o) {
  // The range leaves out 0, which is the field's own default and stands for the native GSD;
  // runOrtho replaces it once the footprints are known.
  cl.option("--gsd", "m", o.gsd, "output pixel size in metres", Range::above(0))
      .defaultText("the photos' native GSD")
      .option("--dsm-cell", "m", o.dsmCell, "cell of the surface model in metres", Range::above(0))
      .option("--seam", "f", o.seam,
              "blend photos whose view from the vertical (tangent of the angle) is within f of the best "
              "one; 0 takes only the most vertical photo",
              Range::atLeast(0))
      .option("--cache-mb", "MiB", o.cacheMb, "memory for decoded photos")
      .flag("--no-color", o.color, "no vignetting correction and colour balancing")
      .option("--gps", "gps.txt", o.gpsFile,
              "place the photos the reconstruction misses from prep's gps.txt (GPS and gimbal yaw)")
      .flag("--gps-only", o.gpsOnly,
            "ignore the reconstruction's poses and points: place every photo from --gps (needs "
            "--ground-z)")
      .option("--transform", "file", o.transformFile,
              "ground-control similarity applied to the model (13 numbers, below)")
      .option("--ground-z", "m", o.groundZ,
              "ground height for a model without usable 3D points, in the model's z")
      .flag("--no-occlusion", o.occlusion, "do not hide ground that buildings or trees block from a photo")
      .option("--extent", {"minX", "minY", "maxX", "maxY"}, o.extent,
              "limit the area, in local metres (east and north of georef.txt's origin)")
      .option("--deflate-level", "n", o.deflateLevel,
              "compression level of the GeoTIFFs: 1 writes fastest, 12 the smallest files", Range::between(1, 12));
}

std::optional<int> parseOrthoOptions(int argc, char** argv, OrthoOptions& o) {
  CommandLine cl("ortho",
                 "Renders a georeferenced orthophoto from a structure-from-motion reconstruction and the "
                 "photos: builds a surface model from the 3D points, balances vignetting and colour "
                 "between the photos, and renders the orthophoto tile by tile on all cores.");
  cl.arg("model_txt_dir", o.modelDir,
         "COLMAP model folder (text or binary); several folders separated by commas are merged")
      .arg("georef.txt", o.georefPath, "the project's georef.txt, written by prep")
      .arg("image_dir", o.imageDir, "folder of the photos")
      .arg("out_prefix", o.outPrefix, "path and start of the output file names");
  // Shared with other command lines, so the four arguments and --threads are declared here and not
  // in that function.
  declareOrthoOptions(cl, o);
  cl.threads(o.threads)
      .section("files", kFiles)
      .section("output", kOutputs)
      .section("example",
               "skylay ortho site/model site/georef.txt site/images site/map --gps site/gps.txt");
  return cl.parse(argc, argv);
}

// A factor f is taken once 1.05 * gsd reaches f * nativeGsd; the 5 % keeps an output just under a
// power of two from decoding four times the pixels. With a native 2 cm, 4 cm gives 4.2 >= 4 and so
// 2, while 3.8 cm gives 3.99 and stays at 1. NaN fails each comparison and gives 8, but runOrtho
// refuses such a pixel size afterwards.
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
  // One test at the end is enough: a stream that failed to open or to read a number stays failed
  // through the later reads. Text after the thirteenth number is ignored.
  if (!in) throw std::runtime_error("bad transform file");
  return t;
}

// A pose maps a world point to R X + t. Putting the inverse similarity in for X gives new poses
// whose camera coordinates are the old ones times s, so the photos still see the moved points at
// the same pixels.
void applyTransform(Model& model, const SimilarityTransform& tr) {
  auto apply = [&](const Vec3& X) { return tr.s * (tr.R * X) + tr.T; };
  for (Point3& p : model.points) {
    const Vec3 X = apply(Vec3{p.x, p.y, p.z});
    p.x = X.x;
    p.y = X.y;
    p.z = X.z;
  }
  // The transpose serves as the inverse, which holds as long as tr.R is a pure rotation.
  const Mat3 Rt = transposed(tr.R);
  for (Image& img : model.images) {
    img.R = img.R * Rt;
    // Uses the rotation already updated on the line before, so the two must not be swapped. With
    // identity rotations, s = 2, T = (10, 0, 0) and t = (-1, 0, 0), t becomes (-12, 0, 0), and the
    // centre moves from (1, 0, 0) to (12, 0, 0), still matching -t.
    img.t = tr.s * img.t - img.R * tr.T;
    img.C = apply(img.C);
  }
}

int runOrtho(int argc, char** argv) {
  OrthoOptions opt;
  // A value here means that the run ends now, after the help or a usage error, with that exit
  // status.
  if (const auto status = parseOrthoOptions(argc, argv, opt)) return *status;
  const auto start = Clock::now();

  Model model = readModels(opt.modelDir);
  // The cameras are kept: photos placed from GPS still need their intrinsics.
  if (opt.gpsOnly) {
    model.images.clear();
    model.points.clear();
  }
  // Must come before the GPS step: the distance check has to see the transformed positions, and
  // photos placed from GPS are already in the local frame and must not be moved again.
  if (!opt.transformFile.empty()) {
    const SimilarityTransform tr = readTransform(opt.transformFile);
    applyTransform(model, tr);
    std::cout << "GCP transform applied (scale " << tr.s << ")\n";
  }
  // A reconstruction left in its own frame would otherwise fail far downstream with a
  // negative pixel size or an empty area.
  constexpr const char* kAlign = ": it is not in the local frame of georef.txt; align it to prep's ref.txt first";
  if (!opt.gpsFile.empty()) {
    // Measured before the fallback poses are added; photos placed at their own GPS positions would
    // pull the median towards zero and hide a misaligned model.
    const double off = medianGpsDistance(model, opt.gpsFile);
    if (off > kMaxGpsDistance)
      throw std::runtime_error("the model's photos lie " + formatG(off) + " m from their GPS positions" + kAlign);
    const int32_t added = addFallbackPoses(model, opt.gpsFile);
    if (added != 0) std::cout << added << " photos not reconstructed - placed from GPS + gimbal\n";
  }
  const Georef georef = Georef::load(opt.georefPath);

  const std::string orthoPath = opt.outPrefix + "_ortho.tif";
  const std::string dsmPath = opt.outPrefix + "_dsm.tif";
  const std::string previewPath = opt.outPrefix + "_preview.jpg";
  {
    // Collected after the fallback poses, so that the photos placed from GPS are protected from
    // being overwritten as well.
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
  // The colour balance's thumbnails are decoded while the area and the surface model are
  // worked out, whose serial steps leave most cores idle. (The model stays as it is from
  // here on. A failure in between waits for the decoding, then wins.)
  // The balance's time counts from here, its thumbnails included.
  const auto colourStart = Clock::now();
  // Declared after model and opt, which the task uses by reference. If something below throws, the
  // future is destroyed first and waits for the task while both still exist.
  std::future<std::vector<RgbImage>> thumbnails;
  // The thread count is read on this thread, in the capture, because OpenMP keeps that setting per
  // thread and the new one would start from the default.
  if (opt.color)
    thumbnails = std::async(std::launch::async, [&, threads = omp_get_max_threads()] {
      return decodeThumbnails(model, opt.imageDir, threads);
    });

  const double ground = groundHeight(model, opt.groundZ);
  {
    // Photos placed from GPS say nothing about the reconstruction's frame and are left out; if no
    // others exist, the check is skipped. Heights of -10, -5 and 80 m have the median -5 and stop
    // the run, while a few stray cameras below ground do not. The negated comparison also refuses
    // NaN.
    std::vector<double> heights;
    for (const Image& img : model.images)
      if (!img.gpsPlaced) heights.push_back(img.C.z - ground);
    if (!heights.empty() && !(upperMedian(heights) > 0))
      throw std::runtime_error("the model's cameras lie below the ground" + std::string(kAlign));
  }
  const FootprintSet fps = computeFootprints(model, ground);
  const Coverage coverage = coveragePolygon(model, ground);
  const AreaBounds area = areaBounds(coverage, fps.all, opt.extent);

  const double native = fps.nativeGsd;
  // Has to precede the decode factor, which would otherwise be chosen from the placeholder 0. At
  // the native size the factor is 1, as 1.05 is less than 2.
  if (opt.gsd <= 0) opt.gsd = native;
  const int factor = decodeFactorFor(opt.gsd, native);
  std::cout << "ground " << ground << " m, native GSD " << native * 100 << " cm, output "
            << opt.gsd * 100 << " cm, decode 1/" << factor << "\n";

  // Nothing may be sized from an empty area or a meaningless pixel size.
  if (!(area.maxX > area.minX && area.maxY > area.minY))
    throw std::runtime_error(std::isnan(opt.extent[0])
                                 ? "empty orthophoto area: the photos' footprints do not reach the ground"
                                 : "empty orthophoto area: the photos do not cover the requested extent");
  // The native GSD comes from the footprints and has passed no option range, so it is tested here.
  // The negated form catches NaN, and isfinite catches infinity.
  if (!(opt.gsd > 0) || !std::isfinite(opt.gsd))
    throw std::runtime_error("bad output pixel size");
  if (!(opt.dsmCell > 0) || !std::isfinite(opt.dsmCell))
    throw std::runtime_error("bad surface-model cell size");
  // Rounded up so that the last column and row reach the edge of the area: 100.02 m at 5 cm is
  // 2000.4, hence 2001 pixels.
  const double wd = std::ceil((area.maxX - area.minX) / opt.gsd);
  const double hd = std::ceil((area.maxY - area.minY) / opt.gsd);
  // Tested while still double, since converting a value out of range to int32_t is undefined. The
  // margin of 512 leaves room for the tileSize - 1 that tilesAlong adds.
  if (wd > std::numeric_limits<int32_t>::max() - 512 ||
      hd > std::numeric_limits<int32_t>::max() - 512)
    throw std::runtime_error("orthophoto too large for this pixel size");
  const int32_t W = static_cast<int32_t>(wd);
  const int32_t H = static_cast<int32_t>(hd);
  // Placed before the surface model and the rendering, so that a full disk is reported before the
  // long work and not in the middle of it.
  checkOrthoOutput(opt.outPrefix + "_ortho.tif", opt.gsd, native, W, H,
                   estimateOrthoOutput(coverage, area, W, H, opt.deflateLevel));

  const Grid dsm = buildDsm(model, area, opt.dsmCell, ground);
  const Grid dsmMax = maxFilter(dsm, 10.0);
  const Grid cover = coverageGrid(area, coverage);
  writeDsm(dsmTemp, dsm, cover, coverage.margin, georef, opt.deflateLevel);

  // Made even with --no-color, since the scene below takes the radiometry in either case; only the
  // estimates and the enabled flag depend on the option.
  Radiometry radiometry = makeColorTables();
  if (opt.color) {
    // get() waits for the decoding and rethrows its failure. It works only once, and the
    // thumbnails it returns are a temporary, freed at the end of this statement and so before the
    // tiles need the memory.
    estimateRadiometryFrom(model, fps.footprints, dsm, thumbnails.get(), radiometry);
    radiometry.enabled = true;
    std::cout << "colour balance in " << secondsSince(colourStart) << " s\n";
  }

  const int32_t tilesX = tilesAlong(W, opt.tileSize);
  const int32_t tilesY = tilesAlong(H, opt.tileSize);
  // Multiplied in 64 bits because two valid tile counts can exceed 32 bits together. 2001 x 1024
  // pixels make 4 x 2 = 8 tiles of 512. The limit follows from the scene, which takes the count as
  // int32_t.
  const int64_t tileCount = static_cast<int64_t>(tilesX) * tilesY;
  if (tileCount > std::numeric_limits<int32_t>::max())
    throw std::runtime_error("orthophoto too large for this pixel size");
  std::cout << "orthophoto " << W << "x" << H << " px, " << tileCount << " tiles\n";
  std::cout.flush();

  GeoTiffWriter writer(orthoTemp, W, H, GeoTiffWriter::Rgba8, opt.tileSize, georef, area.minX,
                       area.maxY, opt.gsd, -9999, 0, opt.deflateLevel);
  OverviewAccumulator overview(W, H, opt.tileSize);
  const uint64_t mib = 1048576;
  // Saturates instead of wrapping, so a huge --cache-mb cannot turn into a tiny budget. The
  // default 3000 becomes 3145728000 bytes.
  const uint64_t budget = opt.cacheMb > std::numeric_limits<uint64_t>::max() / mib
                              ? std::numeric_limits<uint64_t>::max()
                              : opt.cacheMb * mib;
  ImageCache cache(opt.imageDir, budget);

  // Filled by position: several neighbours share a type, so a changed order in RenderScene could
  // still compile here and mix up the values.
  const RenderScene scene{model,      fps.footprints, cover,         coverage.margin,
                          dsm,        dsmMax,         radiometry,    area.minX,
                          area.maxY,  opt.gsd,        opt.seam,      opt.occlusion,
                          W,          H,              opt.tileSize,  tilesX,
                          static_cast<int32_t>(tileCount), factor};
  // The reduced levels are made from the tiles as they come, not read back afterwards.
  PyramidBuilder pyramid(orthoTemp, static_cast<uint32_t>(W), static_cast<uint32_t>(H),
                         static_cast<uint32_t>(opt.tileSize), opt.deflateLevel);
  std::atomic<int64_t> finished{0};
  // The preview reads the accumulator and the writer is closed right after this, so every tile
  // must have been delivered when it returns.
  renderTiles(scene, cache, overview, writer, finished, &pyramid);

  // The preview is made on its own thread while the pyramid pass copies the tiles: the
  // two share nothing but the finished accumulator.
  auto preview = std::async(std::launch::async, [&] {
    const std::vector<uint8_t> rgba = overview.image();
    // JPEG holds no alpha, so three of every four bytes are kept: 8 bytes of RGBA, two pixels,
    // become 6. Transparent pixels appear in whatever colour they carry.
    std::vector<uint8_t> rgb(rgba.size() / 4 * 3);
    for (size_t p = 0, q = 0; p + 3 < rgba.size(); p += 4, q += 3) {
      rgb[q] = rgba[p];
      rgb[q + 1] = rgba[p + 1];
      rgb[q + 2] = rgba[p + 2];
    }
    writeJpeg(previewTemp, overview.width, overview.height, rgb.data(), 85);
  });
  // The photos and spare buffers still held are freed beside the pyramid step as well:
  // returning a few gigabytes to the system takes a core for a good part of it.
  auto freeing = std::async(std::launch::async, [&] { cache.clear(); });
  // (A failure below waits for the preview too: an async future's end joins its thread.)
  // buildPyramid lays the file out anew, so the writer's own layout pass is skipped.
  writer.closeForPyramid();
  const auto pyramidStart = Clock::now();
  // Works on the temporary file, which the writer must have closed first, with the reduced levels
  // that renderTiles gathered in pyramid.
  buildPyramid(orthoTemp, pyramid);
  std::cout << "overviews in " << secondsSince(pyramidStart) << " s\n";
  // The futures' destructors would wait too but drop an exception; get() rethrows it, so a preview
  // that failed stops the run before the commit.
  preview.get();
  freeing.get();
  // Only reached when all three files are complete; an exception thrown earlier leaves the final
  // names untouched.
  outputs.commit();
  std::cout << "done in " << secondsSince(start) << " s\n";
  return 0;
}

}  // namespace skylay
