// prep on 1000 photos: photos per second and bytes read per photo.
//   bench_prep [photo_folder]   default: the real survey photos in ../shared/data
// Each test photo is the real photo's first 256 KiB followed by a hole up to the real size,
// so a reader that went past the header would show in the byte count.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "prep/prep_command.h"

namespace fs = std::filesystem;

namespace {

long long bytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path source = argc > 1 ? fs::path(argv[1])
                             : fs::path(__FILE__).parent_path() /
                                   "../../shared/data/brighton_beach/images";
  std::vector<fs::path> originals;
  for (const auto& e : fs::directory_iterator(source)) originals.push_back(e.path());
  if (originals.empty()) {
    std::cerr << "no photos in " << source << "\n";
    return 1;
  }
  fs::path dir = fs::temp_directory_path() / ("bench_prep_" + std::to_string(getpid()));
  fs::create_directories(dir / "images");
  fs::create_directories(dir / "out");
  const int photos = 1000;
  std::string list;
  for (int i = 0; i < photos; ++i) {
    const fs::path& original = originals[i % originals.size()];
    std::ifstream in(original, std::ios::binary);
    std::string head(262144, '\0');
    head.resize(in.read(head.data(), head.size()).gcount());
    std::string name = "photo_" + std::to_string(i) + ".jpg";
    {
      std::ofstream out(dir / "images" / name, std::ios::binary);
      out.write(head.data(), head.size());
    }
    fs::resize_file(dir / "images" / name, fs::file_size(original));
    list += name + "\n";
  }
  std::ofstream(dir / "list.txt") << list;

  std::string a1 = (dir / "images").string(), a2 = (dir / "list.txt").string(),
              a3 = (dir / "out").string();
  char prep[] = "prep";
  char* args[] = {prep, a1.data(), a2.data(), a3.data()};
  const int runs = 5;
  double best = 1e9;
  long long perRun = 0;
  for (int r = 0; r < runs; ++r) {
    long long before = bytesRead();
    auto t0 = std::chrono::steady_clock::now();
    skylay::runPrep(4, args);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    perRun = bytesRead() - before;
    best = std::min(best, s);
  }
  std::printf("prep: %d photos in %.3f s (best of %d, warm cache): %.0f photos/s on one core\n",
              photos, best, runs, photos / best);
  std::printf("read %.1f KiB per photo (photos of %.1f MiB)\n", perRun / 1024.0 / photos,
              fs::file_size(originals[0]) / 1048576.0);
  fs::remove_all(dir);
  return 0;
}
