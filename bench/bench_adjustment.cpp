// The GPS-anchored bundle adjustment on a generated survey bent as an unanchored mapper
// leaves it: seconds on 1 thread and on all, and how well poses, lens and surface come back
// under RTK and consumer-grade priors.
//   bench_adjustment <skylay-sample> [lines per-line points]   (default 6 12 20000)
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "model/colmap_binary.h"
#include "tests/support/bent_survey.h"

using namespace skylay;

// Lets the sample program write a survey whose true poses and lens are known, bends it, and
// measures how far the adjustment brings it back. Each case is timed twice from the same starting
// state, and one extra row shows the result without any adjustment.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_adjustment <skylay-sample> [lines per-line points]\n");
    return 2;
  }
  const std::string lines = argc > 2 ? argv[2] : "6", perLine = argc > 3 ? argv[3] : "12",
                    points = argc > 4 ? argv[4] : "20000";
  namespace fs = std::filesystem;
  // The process id keeps two benchmarks running at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("skylay-bench-adjust-" + std::to_string(::getpid()));
  const std::string survey = (dir / "s").string();
  const std::string gen = std::string(argv[1]) + " " + survey + " --size 800x600 --lines " + lines +
                          " --per-line " + perLine + " --points " + points +
                          " --pose-noise 0.3 --rotation-noise 0.3 --no-truth > /dev/null";
  if (std::system(gen.c_str()) != 0) {
    std::fprintf(stderr, "skylay-sample failed\n");
    return 1;
  }
  // The tracks have to be kept: the observation count below sums their lengths, one entry for each
  // sighting of a point in a photo.
  const Model exported = readColmapModel(survey + "/model", Tracks::Keep);
  const test::SurveyTruth truth = test::readSurveyTruth(survey, exported);
  int64_t observations = 0;
  for (const Point3& p : exported.points) observations += static_cast<int64_t>(p.track.size());
  std::printf("%zu photos, %zu points, %lld observations; bowl 4 m at 80 m, start focal x1.06 where free\n",
              exported.images.size(), exported.points.size(), static_cast<long long>(observations));

  // One row of the results: the horizontal and vertical spread given to the simulated GPS
  // positions in metres, whether the focal length may change, and whether the priors are made with
  // relative altitude.
  struct Case {
    const char* name;
    double sigmaH, sigmaV;
    FocalMode focal;
    bool relative;
  };
  const Case cases[] = {
      {"rtk 0.05 m, focal free", 0.05, 0.05, FocalMode::Free, false},
      {"rtk 0.05 m, focal fixed", 0.05, 0.05, FocalMode::Fixed, false},
      {"consumer 1/2 m, focal fixed", 1, 2, FocalMode::Fixed, false},
      {"consumer 1/2 m, focal fixed, rel. altitude", 1, 2, FocalMode::Fixed, true},
      {"consumer 1/2 m, focal free", 1, 2, FocalMode::Free, false},
      {"consumer 1/2 m, focal free, rel. altitude", 1, 2, FocalMode::Free, true},
  };
  // Read once as the thread count of the second timing, and printed beside its result.
  const int all = omp_get_max_threads();
  {
    // What the adjustment starts from: the bent model placed on the GPS positions only.
    Model m = exported;
    test::bendLikeAMapper(m, 1.06);
    const auto priors = test::noisyPriors(m, truth, 1, 2, false);
    std::vector<Vec3> from, to;
    // Camera centre i is paired with prior i, so the priors have to be in the order of the images.
    for (size_t i = 0; i < m.images.size(); ++i) {
      from.push_back(m.images[i].C);
      to.push_back(priors[i].position);
    }
    // A similarity can only scale, turn and move the model as a whole, so the bend stays in. This
    // row is what the adjusted cases are to be compared with.
    transformModel(m, estimateSimilarity(from, to, 5));
    const test::Recovery r = test::measureRecovery(m, truth);
    std::printf("%-44s centres %.3f m rms | focal %.1f | points %.3f m, heights %.3f m, shape %.3f m median\n",
                "start: similarity to consumer GPS only", r.centreRms, r.focal, r.pointMedian, r.heightMedian,
                r.shapeMedian);
  }
  for (const Case& c : cases) {
    double seconds[2] = {0, 0};
    test::Recovery r;
    AdjustmentReport report;
    for (int k = 0; k < 2; ++k) {
      // A fresh copy for each pass, because adjustToGps changes the model in place. Without it the
      // second timing would start from an already solved model.
      Model m = exported;
      // With a fixed focal length the start keeps the true one, since the adjustment could not
      // undo a wrong value. Where it is free, it starts 6 % too long and has to be recovered.
      test::bendLikeAMapper(m, c.focal == FocalMode::Fixed ? 1.0 : 1.06);
      AdjustmentOptions options;
      options.focal = c.focal;
      options.threads = k == 0 ? 1 : all;
      // Made before the clock starts, so that only the adjustment is timed.
      const auto priors = test::noisyPriors(m, truth, c.sigmaH, c.sigmaV, c.relative);
      const auto t0 = std::chrono::steady_clock::now();
      report = adjustToGps(m, priors, options);
      seconds[k] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // The second pass overwrites r and report, so the printed accuracy and iteration count
      // belong to the run on all threads.
      r = test::measureRecovery(m, truth);
    }
    // The focal error is relative to the true value: 606 against 600 prints +1.00 %. The last
    // factor is the time on one thread divided by the time on all.
    std::printf(
        "%-44s centres %.3f m rms | focal %.1f (true %.1f, %+.2f %%) | k1 %.4f (true %.4f) | points %.3f m, "
        "heights %.3f m, shape %.3f m median | %.3f px | %d it | %.2f s on 1 thread, %.2f s on %d (x%.2f)\n",
        c.name, r.centreRms, r.focal, truth.camera.fx, 100 * (r.focal / truth.camera.fx - 1), r.k1,
        truth.camera.k1, r.pointMedian, r.heightMedian, r.shapeMedian, report.meanReprojectionPx, report.iterations, seconds[0],
        seconds[1], all, seconds[0] / seconds[1]);
  }
  fs::remove_all(dir);
  return 0;
}
