// The dense surface step alone on a given model (say a sample survey's true model, to
// separate matching error from pose error): writes the model with its dense points.
//   bench_dense <model_dir> <image_dir> <out_model_dir> [cell m [min ncc [views]]]
#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "model/colmap_model.h"
#include "model/colmap_writer.h"
#include "sfm/dense_surface.h"

using namespace skylay;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_dense <model_dir> <image_dir> <out_model_dir> [cell m [min ncc [views]]]\n");
    return 2;
  }
  try {
    Model model = readColmapText(argv[1], Tracks::Keep);
    const size_t sparse = model.points.size();
    DenseOptions opt;
    if (argc > 4) opt.cell = std::atof(argv[4]);
    if (argc > 5) opt.minNcc = std::atof(argv[5]);
    if (argc > 6) opt.maxViews = std::atoi(argv[6]);
    const DenseReport r = addDenseSurface(model, argv[2], opt);
    std::filesystem::create_directories(argv[3]);
    writeColmapText(model, argv[3]);
    std::printf("threads %d, %zu photos, decode 1/%d, %lld cells, %zu sparse + %lld dense points in %.2f s "
                "(%.0f cells/s per thread)\n",
                omp_get_max_threads(), model.images.size(), r.decodeFactor, static_cast<long long>(r.cells),
                sparse, static_cast<long long>(r.points), r.seconds,
                static_cast<double>(r.cells) / r.seconds / omp_get_max_threads());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
