// Surface-model phases for a 1 km x 1 km area at 0.5 m cells from 2 million points, on one
// thread and on all threads (or the count given as the second argument), with the
// coverage grid and the 10 m max filter. Reports seconds and the speed-up per phase.
#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "ortho/ground_area.h"
#include "ortho/surface_model.h"

namespace {

using namespace skylay;

// The steady clock is not moved by changes to the system time, so a phase cannot come out
// negative.
double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Builds a model with 40 cameras and count points without reading files. The fixed seed repeats
// the same points on each run with one standard library, so timings compare like with like.
Model syntheticSite(long count) {
  Model m;
  m.cameras[1] = Camera{4000, 3000, 3000, 3000, 2000, 1500, 0, 0, 0, 0};
  // Camera centres on a ring, so the hull has some 40 vertices.
  for (int i = 0; i < 40; ++i) {
    Image img;
    img.cameraId = 1;
    const double a = i * 2 * M_PI / 40;
    // The camera looks straight down, and t must equal -R * C. For i = 0, C is (920, 500, 120) and
    // t is (-920, 500, 120).
    img.R = {{{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}};
    img.C = {500 + 420 * std::cos(a), 500 + 420 * std::sin(a), 120};
    img.t = {-img.C.x, img.C.y, img.C.z};
    m.images.push_back(img);
  }
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> pos(0, 1000), noise(-0.1, 0.1), err(0, 2.5);
  std::uniform_int_distribution<int> track(2, 9);
  m.points.reserve(count);
  for (long i = 0; i < count; ++i) {
    const double x = pos(rng), y = pos(rng);
    // Ground lies within about 5 m of height 20. The blocks below repeat every 60 m in x and 50 m
    // in y: (70, 10) is raised by 8 m, (30, 10) is not.
    double z = 20 + 5 * std::sin(x / 90) * std::cos(y / 70) + noise(rng);
    if (std::fmod(x, 60) < 20 && std::fmod(y, 50) < 15) z += 8;  // blocks of buildings
    m.points.push_back({x, y, z, err(rng), track(rng), {}});
  }
  return m;
}

// total is the wall time around the whole buildDsm call, while dsm holds the split that buildDsm
// itself reports.
struct Times {
  DsmPhaseTimes dsm;
  double total = 0, maxFilter = 0, coverage = 0;
};

// The clock restarts before each phase. The max filter needs the surface model just built; the
// coverage grid depends on area and cov alone.
Times runOnce(const Model& m, const AreaBounds& area, const Coverage& cov) {
  Times t;
  auto t0 = std::chrono::steady_clock::now();
  std::FILE* saved = stdout;
  (void)saved;
  Grid dsm = buildDsm(m, area, 0.5, 20, &t.dsm);
  t.total = seconds(t0);
  t0 = std::chrono::steady_clock::now();
  Grid mx = maxFilter(dsm, 10);
  t.maxFilter = seconds(t0);
  t0 = std::chrono::steady_clock::now();
  Grid cg = coverageGrid(area, cov);
  t.coverage = seconds(t0);
  return t;
}

// Takes the minimum of three runs for each phase on its own. The figures may come from different
// runs, so the phases need not add up to the total.
Times best(const Model& m, const AreaBounds& area, const Coverage& cov, int threads) {
  omp_set_num_threads(threads);
  Times b = runOnce(m, area, cov);
  for (int rep = 0; rep < 2; ++rep) {
    const Times t = runOnce(m, area, cov);
    auto mn = [](double& a, double v) { a = std::min(a, v); };
    mn(b.total, t.total);
    mn(b.maxFilter, t.maxFilter);
    mn(b.coverage, t.coverage);
    mn(b.dsm.binning, t.dsm.binning);
    mn(b.dsm.medians, t.dsm.medians);
    mn(b.dsm.fillHoles, t.dsm.fillHoles);
    mn(b.dsm.smoothing, t.dsm.smoothing);
    mn(b.dsm.edges, t.dsm.edges);
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::stol(argv[1]) : 2000000;
  const int threads = argc > 2 ? std::stoi(argv[2]) : omp_get_max_threads();
  const Model m = syntheticSite(count);
  // 1000 m at 0.5 m cells gives the 2000 x 2000 grid named in the heading. The ground height 20
  // passed below matches the mean height in syntheticSite.
  const AreaBounds area{0, 0, 1000, 1000};
  const Coverage cov = coveragePolygon(m, 20);
  std::printf("%ld points, 2000x2000 cells, coverage polygon of %zu vertices\n", count, cov.polygon.size());
  const Times one = best(m, area, cov, 1);
  const Times all = best(m, area, cov, threads);
  // The last column is the first time over the second: 2.0 s and 0.5 s print as x 4.00.
  auto row = [&](const char* name, double a, double b, bool parallel) {
    std::printf("%-22s %8.3f s %8.3f s  x%5.2f%s\n", name, a, b, a / b,
                parallel ? "" : "  (sequential)");
  };
  std::printf("%-22s %10s %10s  (%d threads)\n", "phase", "1 thread", "all", threads);
  row("binning", one.dsm.binning, all.dsm.binning, false);
  row("neighbourhood medians", one.dsm.medians, all.dsm.medians, true);
  row("fillHoles", one.dsm.fillHoles, all.dsm.fillHoles, false);
  row("smoothing (3 passes)", one.dsm.smoothing, all.dsm.smoothing, true);
  row("edge raising", one.dsm.edges, all.dsm.edges, true);
  row("buildDsm total", one.total, all.total, false);
  row("maxFilter 10 m", one.maxFilter, all.maxFilter, true);
  row("coverage grid", one.coverage, all.coverage, true);
  return 0;
}
