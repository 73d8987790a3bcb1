#include "sfm/sfm_command.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/command_line.h"
#include "core/format.h"
#include "geo/georef.h"
#include "core/median.h"
#include "core/text_file.h"
#include "model/colmap_model.h"
#include "sfm/colmap_runner.h"
#include "model/colmap_binary.h"
#include "model/colmap_writer.h"
#include "sfm/dense_surface.h"
#include "sfm/georeferenced_adjustment.h"
#include "sfm/model_export.h"
#include "sfm/photo_priors.h"

namespace skylay {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* kFiles =
    "reads     <image_dir>: the JPEG photos with EXIF GPS (take-off and landing photos left out);\n"
    "          <prep_dir>/use.txt, georef.txt and colmap_camera.txt (else camera.txt): with a\n"
    "          calibration the focal length is fixed, without one COLMAP starts from the photos'\n"
    "          EXIF focal length\n"
    "writes    <model_dir>/0, <model_dir>/1, ...   COLMAP text models (cameras.txt, images.txt,\n"
    "          points3D.txt) of the photos of use.txt in georef.txt's local frame, one per\n"
    "          reconstructed component of at least 3 photos, largest first; earlier ones are replaced;\n"
    "          COLMAP's points first, then the dense surface points (every --dense-cell of ground\n"
    "          that at least 3 photos agree on)\n"
    "          <model_dir>/work   COLMAP's database, its binary models and one log per step\n"
    "          (feature_extractor.log, exhaustive_matcher.log or spatial_matcher.log, mapper.log, ...)";

const char* kPrints =
    "<n> photos to reconstruct, features in <s> s\n"
    "<exhaustive|spatial|sequential> matching in <s> s\n"
    "mapping in <s> s\n"
    "adjustment in <s> s             (alignment with --no-adjust)\n"
    "dense points <n> in <s> s       (left out with --no-dense)\n"
    "<r> of <n> photos registered\n"
    "<p> points                      (COLMAP's, the dense ones apart)\n"
    "mean reprojection error <px> px\n"
    "camera: focal <px> px, aspect <fy/fx>, distortion k1 <k1> k2 <k2> p1 <p1> p2 <p2>\n"
    "GPS residuals: median <m> m, largest <m> m\n"
    "GPS sigma used: <h> m horizontal, <v> m vertical   (the largest component's median; not with --no-adjust)\n"
    "done in <s> s\n"
    "model <model_dir>/0,<model_dir>/1,...   the last line: the folders for ortho";

// With a calibration, features from the photos at full size, not doubled as COLMAP does by
// default, and down to a lower contrast: the doubled octave's small features seldom survive
// matching, while the fainter full-size ones became tie points. On faint sample surveys this
// gave two to three times the tie points in about the same time, on others as many in half
// the time, and the rotations they pin were what held the flight lines' offsets apart. Without
// a calibration the mapper's self-calibration rests on COLMAP's own features: on the real
// uncalibrated flight these put it 4 output pixels off.
const char* const kSiftFirstOctave = "0";
const char* const kSiftPeakThreshold = "0.004";

// Up to this many photos every pair is matched; above it only neighbours on the ground.
constexpr size_t kExhaustiveLimit = 100;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::string> readNames(const std::string& path) {
  std::ifstream in = openOrThrow(path);
  std::vector<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) names.push_back(line);
  }
  return names;
}

// COLMAP's PINHOLE parameters from prep: colmap_camera.txt, else camera.txt (blank-separated,
// pixel centres at whole coordinates) converted. Empty when prep found no calibration.
std::vector<double> startingPinhole(const std::string& prepDir) {
  std::vector<double> params;
  std::ifstream colmapForm(prepDir + "/colmap_camera.txt");
  std::string line;
  if (colmapForm && std::getline(colmapForm, line)) {
    std::stringstream s(line);
    std::string value;
    const Subject subject{prepDir + "/colmap_camera.txt", true};
    while (std::getline(s, value, ',')) params.push_back(parseNumber(subject, value));
  } else if (std::ifstream plain(prepDir + "/camera.txt"); plain && std::getline(plain, line)) {
    std::istringstream s(line);
    std::string value;
    const Subject subject{prepDir + "/camera.txt", true};
    while (s >> value) params.push_back(parseNumber(subject, value));
    if (params.size() == 4) params[2] += 0.5, params[3] += 0.5;
  }
  if (params.empty()) return params;
  if (params.size() != 4 || params[0] <= 0 || params[1] <= 0)
    throw std::runtime_error("bad camera in " + prepDir + ": expected fx, fy, cx, cy");
  return params;
}

std::string joinParams(const std::vector<double>& params) {
  std::string s;
  for (double p : params) s += (s.empty() ? "" : ",") + formatG(p, 12);
  return s;
}

// Distance within which two photos are matched: a few footprints of a typical drone camera
// at the flight's height above take-off.
double neighbourDistance(const std::vector<PhotoPrior>& priors) {
  std::vector<double> heights;
  for (const PhotoPrior& p : priors)
    if (!std::isnan(p.relAlt)) heights.push_back(p.relAlt);
  const double height = heights.empty() ? 100.0 : std::max(10.0, upperMedian(heights));
  return 3.0 * 1.5 * height;
}

// The numbered folders a mapper or a previous sfm run left, by number.
std::vector<std::string> numberedFolders(const std::string& dir) {
  std::vector<std::pair<long, std::string>> found;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (!e.is_directory() || name.empty() || name.size() > 9 ||
        name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    found.emplace_back(std::stol(name), e.path().string());
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

struct Component {
  Model model;
  size_t listed = 0;  // photos of use.txt in it
  AdjustmentReport report;
  std::vector<double> residuals;  // |C - GPS| of its photos with a position
};

using PriorMap = std::map<std::string, const PhotoPrior*>;

std::vector<double> gpsResiduals(const Model& model, const PriorMap& priorOf) {
  std::vector<double> out;
  for (const Image& im : model.images) {
    auto prior = priorOf.find(im.name);
    if (prior == priorOf.end()) continue;
    const Vec3& g = prior->second->position;
    out.push_back(std::hypot(im.C.x - g.x, im.C.y - g.y, im.C.z - g.z));
  }
  return out;
}

// The figures of a model that was not adjusted here.
AdjustmentReport describe(const Model& model, const PriorMap& priorOf) {
  AdjustmentReport r;
  double sum = 0;
  for (const Point3& p : model.points) {
    sum += p.error * static_cast<double>(p.track.size());
    r.observations += static_cast<int64_t>(p.track.size());
  }
  r.points = static_cast<int64_t>(model.points.size());
  r.meanReprojectionPx = r.observations ? sum / static_cast<double>(r.observations) : 0;
  std::vector<double> res = gpsResiduals(model, priorOf);
  r.gpsResidualMaxM = res.empty() ? 0 : *std::max_element(res.begin(), res.end());
  r.gpsResidualMedianM = upperMedian(res);
  return r;
}

// How far a calibrated flight's GPS sigmas may be lowered by what its residuals show. The
// block's scale and the lines' rolls rest on the GPS once the focal length is fixed; GPS that
// agrees with the photos to a few centimetres held at 5 cm left the outer lines a quarter of a
// pixel apart on the sample survey. Consumer GPS stays far above it (its residuals are
// decimetres to metres); RTK brings its own sigmas.
constexpr double kGpsSigmaFloorM = 0.02;

// Above this reprojection error COLMAP's mapper drops an observation (its
// --Mapper.filter_max_reproj_error default); below it, it weighs all alike.
constexpr double kMapperMaxErrorPx = 4;

// Bundle adjustment anchored to the GPS positions. With a calibrated focal length it stays
// fixed and the distortion is refined (loose GPS cannot tell focal length from flying height on
// a nadir flight); RTK-grade positions can fix both themselves. Without either, the mapper's
// self-calibration from every photo, obliques included, is kept: refined again under loose GPS
// it only wandered along the directions nadir photos leave open (same reprojection error,
// photo edges moved by pixels). Its poses are then a least-squares optimum over the
// observations it kept, and they are weighed as it weighed them: a 1 px robust loss
// re-weighted a real flight's sub-pixel observations and moved its photos by half an output
// pixel without fitting them better, where consumer GPS only has to place the block.
AdjustmentReport adjustComponent(Model& model, const PriorMap& priorOf, const SfmOptions& opt,
                                 bool calibrated, bool rtk, int threads) {
  std::vector<PositionPrior> priors;
  for (const Image& im : model.images) {
    auto found = priorOf.find(im.name);
    if (found == priorOf.end()) continue;
    const PhotoPrior& p = *found->second;
    PositionPrior q;
    q.imageId = im.id;
    q.position = p.position;
    q.sigmaH = opt.gpsSigma[0];
    q.sigmaV = opt.gpsSigma[1];
    if (rtk) {
      const double h = std::max(p.rtk.stdLon, p.rtk.stdLat), v = p.rtk.stdHgt;
      q.sigmaH = std::isfinite(h) ? std::max(0.02, h) : 0.05;
      q.sigmaV = std::isfinite(v) ? std::max(0.03, v) : 0.1;
    }
    if (!std::isnan(p.relAlt)) q.relativeAltitude = p.relAlt;
    priors.push_back(q);
  }
  AdjustmentOptions a;
  a.focal = rtk ? FocalMode::Free : FocalMode::Fixed;
  a.refineDistortion = calibrated || rtk;
  if (!calibrated && !rtk) a.lossScalePx = a.maxReprojectionPx = kMapperMaxErrorPx;
  // With the focal length known, only the GPS holds the block's scale (the photos see the
  // same under any scaling about the flight's plane), so GPS that proves better than stated
  // is trusted for it. A focal length from the mapper alone is no firm ground to pull the
  // block onto the GPS: there tighter priors only moved the surface.
  a.estimateGpsSigma = calibrated;
  // A calibration gives one focal length; pixels a few parts in 10^4 from square (the sample's
  // lens, and real ones) then tilt the surface along track. The prior keeps the aspect within
  // what lenses have where a small block cannot tell it apart from the scale.
  a.refineAspect = calibrated;
  a.aspectSigma = 5e-4;
  a.threads = threads;
  a.minGpsSigmaM = kGpsSigmaFloorM;
  return adjustToGps(model, priors, a);
}

// The cores this process may run on (a container or taskset may allow fewer than exist).
int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::string absolutePath(const std::string& path) { return fs::absolute(path).lexically_normal().string(); }

}  // namespace

void declareSfmOptions(CommandLine& cl, SfmOptions& o) {
  cl.option("--colmap", "path", o.colmap, "the COLMAP executable")
      .defaultText("colmap on PATH")
      .option("--gps-sigma", {"h", "v"}, o.gpsSigma,
              "how far the photos' GPS positions may be off, in metres horizontally and vertically "
              "(with DJI RTK keys the photos' own accuracy counts instead); with a calibrated camera "
              "lowered, down to 0.02 m, when the positions agree with the photos better than that",
              Range::above(0))
      .defaultText("1 2")
      .option("--matching", "auto|exhaustive|spatial|sequential",
              [&o](const std::string& t) -> std::string {
                for (const char* m : {"auto", "exhaustive", "spatial", "sequential"})
                  if (t == m) {
                    o.matching = t;
                    return "";
                  }
                return "not auto, exhaustive, spatial or sequential";
              },
              "which photo pairs COLMAP matches: every pair, pairs of GPS neighbours, or each photo with "
              "the 20 after it")
      .defaultText("auto: exhaustive up to 100 photos, spatial above")
      .option("--max-image-size", "px", o.maxImageSize,
              "longest side, in pixels, at which COLMAP finds features (larger photos are reduced)",
              Range::between(100, 100000))
      .flag("--no-adjust", o.adjust,
            "no GPS-anchored bundle adjustment: COLMAP's model is only moved onto the GPS positions by "
            "a similarity (model_aligner)")
      .flag("--no-dense", o.dense,
            "no dense surface points: the models hold COLMAP's sparse points only, and ortho's surface "
            "model follows them")
      .option("--dense-cell", "m", o.denseCell,
              "ground distance between dense points, in metres (at least two photo pixels); each point "
              "adds about 200 bytes to the model, so a coarser grid keeps large surveys' models small",
              Range::between(0.05, 10))
      .defaultText("0.5");
}

std::optional<int> parseSfmOptions(int argc, char** argv, SfmOptions& o) {
  CommandLine cl("sfm",
                 "Reconstructs the photos with COLMAP (feature extraction, matching, incremental mapper) "
                 "and adjusts each reconstructed component to the photos' GPS positions, in the project's "
                 "local coordinates, ready for ortho. Every photo of the folder with a position takes part, "
                 "the obliques too; the models hold the photos of use.txt.");
  cl.arg("image_dir", o.imageDir, "folder of the photos")
      .arg("prep_dir", o.prepDir, "prep's output folder (use.txt, georef.txt, colmap_camera.txt)")
      .arg("model_dir", o.modelDir, "folder for the models and COLMAP's work, made when missing");
  declareSfmOptions(cl, o);
  cl.threads(o.threads)
      .defaultText("the cores this process may use")
      .section("files", kFiles)
      .section("prints", kPrints)
      .section("example", "skylay sfm site/images site site/sfm\n"
                          "skylay ortho site/sfm/0 site/georef.txt site/images site/map --gps site/gps.txt");
  return cl.parse(argc, argv);
}

int runSfm(int argc, char** argv) {
  SfmOptions opt;
  if (const auto status = parseSfmOptions(argc, argv, opt)) return *status;
  const Clock::time_point start = Clock::now();
  const std::string colmap = findColmap(opt.colmap);
  const int threads = opt.threads > 0 ? opt.threads : usableCores();

  const std::vector<std::string> listed = readNames(opt.prepDir + "/use.txt");
  const std::set<std::string> listedSet(listed.begin(), listed.end());
  const Georef georef = Georef::load(opt.prepDir + "/georef.txt");
  const std::vector<double> pinhole = startingPinhole(opt.prepDir);
  const std::vector<PhotoPrior> priors = collectPhotoPriors(opt.imageDir, georef);

  // Every photo with a position goes into the reconstruction, obliques included: they tie
  // the block together and help fix the focal length. Only use.txt's photos are exported.
  std::set<std::string> names(listedSet);
  std::map<std::string, const PhotoPrior*> priorOf;
  for (const PhotoPrior& p : priors) {
    names.insert(p.name);
    priorOf[p.name] = &p;
  }

  const std::string work = absolutePath(opt.modelDir + "/work");
  std::error_code ec;
  fs::create_directories(work, ec);
  if (!fs::is_directory(work)) throw std::runtime_error("cannot create " + work);
  // A previous run's database and models would mix with this run's.
  for (const char* stale : {"database.db", "database.db-wal", "database.db-shm", "sparse", "aligned", "text"})
    fs::remove_all(work + "/" + stale);
  fs::create_directories(work + "/sparse");

  std::string imageList, refList;
  for (const std::string& n : names) imageList += n + "\n";
  for (const PhotoPrior& p : priors)
    refList += p.name + " " + formatG(p.position.x, 12) + " " + formatG(p.position.y, 12) + " " +
               formatG(p.position.z, 12) + "\n";
  writeTextFile(work + "/images.txt", imageList);
  writeTextFile(work + "/ref.txt", refList);

  const ColmapRunner colmapRun(colmap, work);
  const std::string imageDir = absolutePath(opt.imageDir);
  const std::string threadArg = std::to_string(threads);
  const bool calibrated = !pinhole.empty();

  Clock::time_point t = Clock::now();
  std::vector<std::string> extract{"--database_path", "database.db", "--image_path", imageDir,
                                   "--image_list_path", "images.txt",
                                   "--ImageReader.single_camera", "1",
                                   "--ImageReader.camera_model", "OPENCV",
                                   "--SiftExtraction.use_gpu", "0",
                                   "--SiftExtraction.num_threads", threadArg,
                                   "--SiftExtraction.max_image_size", std::to_string(opt.maxImageSize)};
  if (calibrated) {
    extract.insert(extract.end(), {"--SiftExtraction.first_octave", kSiftFirstOctave,
                                   "--SiftExtraction.peak_threshold", kSiftPeakThreshold});
    std::vector<double> opencv = pinhole;
    opencv.insert(opencv.end(), {0, 0, 0, 0});
    extract.insert(extract.end(), {"--ImageReader.camera_params", joinParams(opencv)});
  }
  colmapRun.run("feature_extractor", extract);
  std::cout << names.size() << " photos to reconstruct, features in " << secondsSince(t) << " s" << std::endl;

  std::string matching = opt.matching;
  if (matching == "auto") matching = names.size() <= kExhaustiveLimit ? "exhaustive" : "spatial";
  t = Clock::now();
  std::vector<std::string> match{"--database_path", "database.db", "--SiftMatching.use_gpu", "0",
                                 "--SiftMatching.num_threads", threadArg};
  if (matching == "spatial") {
    match.insert(match.end(), {"--SpatialMatching.is_gps", "1", "--SpatialMatching.ignore_z", "1",
                               "--SpatialMatching.max_num_neighbors", "50",
                               "--SpatialMatching.max_distance", formatG(neighbourDistance(priors), 6)});
  } else if (matching == "sequential") {
    match.insert(match.end(), {"--SequentialMatching.overlap", "20",
                               "--SequentialMatching.loop_detection", "0"});
  }
  colmapRun.run(matching + "_matcher", match);
  std::cout << matching << " matching in " << secondsSince(t) << " s" << std::endl;

  // The mapper runs with the calibrated focal length and the distortion free: a nadir block
  // cannot fix the focal length, and a bent start is more than the adjustment can undo.
  t = Clock::now();
  std::vector<std::string> map{"--database_path", "database.db", "--image_path", imageDir,
                               "--output_path", "sparse", "--Mapper.num_threads", threadArg,
                               "--Mapper.ba_refine_principal_point", "0",
                               "--Mapper.ba_refine_extra_params", "1",
                               "--Mapper.ba_refine_focal_length", calibrated ? "0" : "1"};
  colmapRun.run("mapper", map);
  std::cout << "mapping in " << secondsSince(t) << " s" << std::endl;

  // Into the local frame of georef.txt, one component at a time.
  t = Clock::now();
  const bool rtk = !priors.empty() && std::all_of(priors.begin(), priors.end(),
                                                   [](const PhotoPrior& p) { return p.rtk.precise(); });
  std::vector<Component> components;
  for (const std::string& sparse : numberedFolders(work + "/sparse")) {
    const std::string k = fs::path(sparse).filename().string();
    Component c;
    c.model = readColmapBinary(sparse, Tracks::Keep);
    size_t withGps = 0;
    for (const Image& im : c.model.images) {
      withGps += priorOf.count(im.name);
      c.listed += listedSet.count(im.name);
    }
    if (c.listed < 3 || withGps < 3) continue;  // too small to export, or to place
    if (opt.adjust) {
      c.report = adjustComponent(c.model, priorOf, opt, calibrated, rtk, threads);
    } else {
      // COLMAP alone: its model moved onto the GPS positions by a similarity.
      const std::string aligned = work + "/aligned/" + k;
      fs::create_directories(aligned, ec);
      colmapRun.run("model_aligner",
                    {"--input_path", sparse, "--output_path", aligned, "--ref_images_path", "ref.txt",
                     "--ref_is_gps", "0", "--alignment_type", "custom", "--robust_alignment", "1",
                     "--robust_alignment_max_error", "3"},
                    "model_aligner_" + k);
      c.model = readColmapBinary(aligned, Tracks::Keep);
      c.report = describe(c.model, priorOf);
    }
    c.residuals = gpsResiduals(c.model, priorOf);
    components.push_back(std::move(c));
  }
  std::stable_sort(components.begin(), components.end(),
                   [](const Component& a, const Component& b) { return a.listed > b.listed; });
  // The mapper may place a photo in more than one component; it counts once.
  std::set<std::string> registeredNames;
  for (const Component& c : components)
    for (const Image& im : c.model.images)
      if (listedSet.count(im.name)) registeredNames.insert(im.name);
  const size_t registered = registeredNames.size();
  if (registered < 3)
    throw std::runtime_error("only " + std::to_string(registered) + " of " + std::to_string(listed.size()) +
                             " photos registered: fewer than 3");
  std::cout << (opt.adjust ? "adjustment" : "alignment") << " in " << secondsSince(t) << " s\n";

  // Models of an earlier run would be read with this one's.
  for (const std::string& old : numberedFolders(opt.modelDir))
    if (fs::exists(old + "/cameras.txt") || fs::exists(old + "/images.txt")) fs::remove_all(old);
  std::string folders;
  size_t points = 0;
  int64_t densePoints = 0;
  double denseSeconds = 0;
  std::vector<double> residuals;
  for (size_t i = 0; i < components.size(); ++i) {
    residuals.insert(residuals.end(), components[i].residuals.begin(), components[i].residuals.end());
    keepPhotos(components[i].model, listedSet);
    points += components[i].model.points.size();
    if (opt.dense) {
      DenseOptions denseOptions;
      denseOptions.cell = opt.denseCell;
      const DenseReport dense = addDenseSurface(components[i].model, opt.imageDir, denseOptions);
      densePoints += dense.points;
      denseSeconds += dense.seconds;
    }
    const std::string out = opt.modelDir + "/" + std::to_string(i);
    fs::create_directories(out, ec);
    writeColmapText(components[i].model, out);
    folders += (i ? "," : "") + out;
  }

  if (opt.dense) std::cout << "dense points " << densePoints << " in " << denseSeconds << " s\n";
  const Component& main = components.front();
  const Camera& cam = main.model.cameras.begin()->second;
  std::cout << registered << " of " << listed.size() << " photos registered\n";
  std::cout << points << " points\n";
  std::cout << "mean reprojection error " << main.report.meanReprojectionPx << " px\n";
  std::cout << "camera: focal " << cam.fx << " px, aspect " << cam.fy / cam.fx << ", distortion k1 " << cam.k1 << " k2 " << cam.k2
            << " p1 " << cam.p1 << " p2 " << cam.p2 << "\n";
  const double largest = residuals.empty() ? 0 : *std::max_element(residuals.begin(), residuals.end());
  std::cout << "GPS residuals: median " << upperMedian(residuals) << " m, largest " << largest << " m\n";
  if (opt.adjust)
    std::cout << "GPS sigma used: " << main.report.gpsSigmaH << " m horizontal, " << main.report.gpsSigmaV
              << " m vertical\n";
  std::cout << "done in " << secondsSince(start) << " s\n";
  std::cout << "model " << folders << "\n";
  return 0;
}

}  // namespace skylay
