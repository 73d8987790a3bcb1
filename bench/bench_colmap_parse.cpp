// points3D.txt parse throughput on one core (the reader is sequential): a generated file of
// 2 million points with COLMAP-like lines (17-digit coordinates, tracks of 2 to 12 views).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <unistd.h>

#include "model/colmap_model.h"

// Generates a small text model in a temporary folder named by process id, parses all of it three
// times and keeps the fastest. The rate divides the size of points3D.txt alone by that time, since
// the other two files hold one record each.
int main(int argc, char** argv) {
  const long count = argc > 1 ? std::stol(argv[1]) : 2000000;
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("skylay-bench-parse-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    std::ofstream(dir / "cameras.txt") << "1 OPENCV 4000 3000 3000 3000 2000 1500 0.01 0.02 0 0\n";
    std::ofstream(dir / "images.txt") << "1 1 0 0 0 0 0 0 1 a.jpg\n\n";
    // Scoped to this block so that the stream is flushed and closed before the size is taken and
    // the reader starts.
    std::ofstream out(dir / "points3D.txt");
    out << "# 3D point list with one line of data per point:\n";
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> pos(-500, 500), err(0, 3);
    std::uniform_int_distribution<int> track(2, 12), img(1, 900), idx(0, 20000);
    // A %.17g number needs at most 24 characters: a 7-digit id, four such numbers, three colours
    // and seven spaces make 119, plus the terminator. The track has no such bound and goes into
    // the string.
    char buf[128];
    std::string line;
    for (long i = 0; i < count; ++i) {
      std::snprintf(buf, sizeof buf, "%ld %.17g %.17g %.17g %d %d %d %.17g", i + 1, pos(rng), pos(rng),
                    pos(rng) * 0.05 + 150, 120, 130, 140, err(rng));
      line = buf;
      for (int t = track(rng); t > 0; --t) line += " " + std::to_string(img(rng)) + " " + std::to_string(idx(rng));
      line += '\n';
      out << line;
    }
  }
  const double mb = static_cast<double>(fs::file_size(dir / "points3D.txt")) / 1e6;
  double best = 1e9;
  size_t points = 0;
  for (int rep = 0; rep < 3; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    const skylay::Model m = skylay::readColmapText(dir.string());
    // Taken while m is still alive, so freeing the model is not timed.
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    points = m.points.size();
    best = std::min(best, s);
  }
  fs::remove_all(dir);
  std::printf("points3D.txt: %zu points, %.1f MB, best of 3: %.3f s, %.0f MB/s on one core\n", points, mb,
              best, mb / best);
  return 0;
}
