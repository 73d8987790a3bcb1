// Prints the digests of the decoded pixels of an ortho run's outputs, one line per
// orthophoto level, then the surface model and the preview: two runs made the same
// pictures when their lines are equal, whatever the compression or file layout.
//   ortho_digest <out_prefix>
#include <cstdio>
#include <string>

#include "support/raster_digest.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ortho_digest <out_prefix>\n");
    return 2;
  }
  const std::string prefix = argv[1];
  int status = 0;
  auto print = [&](const std::string& name, const std::string& d) {
    if (d.empty()) status = 1;
    std::printf("%s %s\n", name.c_str(), d.empty() ? "unreadable" : d.c_str());
  };
  const auto levels = skylay::test::tiffDigests(prefix + "_ortho.tif");
  if (levels.empty()) print("ortho", "");
  for (size_t i = 0; i < levels.size(); ++i) print("ortho" + std::to_string(i), levels[i]);
  const auto dsm = skylay::test::tiffDigests(prefix + "_dsm.tif");
  print("dsm", dsm.empty() ? "" : dsm[0]);
  print("preview", skylay::test::jpegDigest(prefix + "_preview.jpg"));
  return status;
}
