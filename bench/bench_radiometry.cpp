// The ortho command's colour balance on a survey folder (model/, georef.txt, images/): the
// thumbnail decodes and the estimate from them, on one thread and on all, as the best of a
// few runs, with a digest of the coefficients and gains (equal digests: equal results);
// then the gain system's solution for larger surveys on one thread and on all.
//   bench_radiometry <survey_dir> [--runs n]
#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "geo/jpeg_codec.h"
#include "bench/survey_scene.h"
#include "ortho/ground_area.h"
#include "ortho/radiometry.h"

using namespace skylay;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// FNV-1a over the bytes of the coefficients and gains.
uint64_t digest(const Radiometry& rad) {
  uint64_t h = 1469598103934665603ull;
  auto add = [&](const void* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const uint8_t*>(p)[i]) * 1099511628211ull;
  };
  add(&rad.k1, sizeof rad.k1);
  add(&rad.k2, sizeof rad.k2);
  add(&rad.k3, sizeof rad.k3);
  for (const auto& g : rad.gains) add(g.data(), sizeof(float) * 3);
  return h;
}

// One channel's gain system of a survey of n photos (a heavy diagonal, small couplings):
// solveSpd on one thread and on all, with the same bits on both (the test suite checks them
// against the plain Cholesky order).
void benchSolve(int n, int all) {
  std::vector<double> A(static_cast<size_t>(n) * n), b(static_cast<size_t>(n));
  uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
  };
  for (int r = 0; r < n; ++r) {
    b[r] = next();
    for (int c = 0; c <= r; ++c) A[r * n + c] = A[c * n + r] = r == c ? n + next() : next() * 0.1;
  }
  double secs[2];
  std::vector<double> x[2];
  for (int k = 0; k < 2; ++k) {
    omp_set_num_threads(k == 0 ? 1 : all);
    const auto t = Clock::now();
    x[k] = solveSpd(A, b, n);
    secs[k] = since(t);
  }
  const bool same = std::memcmp(x[0].data(), x[1].data(), sizeof(double) * n) == 0;
  std::printf("solve of %d photos' system: 1 thread %.3f s, %d threads %.3f s (%.2f x), %s\n", n, secs[0], all,
              secs[1], secs[0] / secs[1], same ? "same bits" : "DIFFERENT");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_radiometry <survey_dir> [--runs n]\n";
    return 2;
  }
  const std::string dir = argv[1];
  int runs = 3;
  for (int i = 2; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::stoi(argv[i + 1]);
  const std::string imageDir = dir + "/images";
  std::ofstream sink("/dev/null");
  std::streambuf* const out = std::cout.rdbuf(sink.rdbuf());  // the phase's own lines
  try {
    const bench::SurveyScene scene = bench::loadSurveyScene(dir);
    const Model& model = scene.model;
    const FootprintSet& fps = scene.fps;
    const Grid& dsm = scene.dsm;
    const int all = omp_get_max_threads();
    double whole[2] = {1e30, 1e30}, from[2] = {1e30, 1e30};
    uint64_t sums[2] = {0, 0};
    for (int t = 0; t < 2; ++t) {
      omp_set_num_threads(t == 0 ? 1 : all);
      for (int run = 0; run < runs; ++run) {
        Radiometry rad = makeColorTables();
        auto start = Clock::now();
        estimateRadiometry(model, fps.footprints, dsm, imageDir, rad);
        whole[t] = std::min(whole[t], since(start));
        sums[t] = digest(rad);
      }
      std::vector<RgbImage> thumbs(model.images.size());
#pragma omp parallel for schedule(dynamic)
      for (size_t i = 0; i < thumbs.size(); ++i)
        thumbs[i] = decodeJpeg(imageDir + "/" + model.images[i].name, 8);
      for (int run = 0; run < runs; ++run) {
        Radiometry rad = makeColorTables();
        auto start = Clock::now();
        estimateRadiometryFrom(model, fps.footprints, dsm, thumbs, rad);
        from[t] = std::min(from[t], since(start));
      }
    }
    std::cout.rdbuf(out);
    std::printf("%zu photos, best of %d runs\n", model.images.size(), runs);
    for (int t = 0; t < 2; ++t)
      std::printf("%2d thread%s: colour balance %.3f s (estimate from thumbnails %.3f s), digest %016llx\n",
                  t == 0 ? 1 : all, t == 0 ? " " : "s", whole[t], from[t],
                  static_cast<unsigned long long>(sums[t]));
    std::printf("speed-up %.2f on %d threads (%.2f x threads)\n", whole[0] / whole[1], all,
                whole[0] / whole[1] / all);
    for (const int n : {500, 2000}) benchSolve(n, all);
  } catch (const std::exception& e) {
    std::cout.rdbuf(out);
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
