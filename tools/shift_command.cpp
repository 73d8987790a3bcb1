#include "tools/shift_command.h"

#include <tiffio.h>

#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/command_line.h"
#include "geo/tiff_file.h"

namespace skylay {

namespace {

const char* kPrints =
    "moved <east_m> m east, <north_m> m north\n"
    "(a line a parent process may read; numbers with up to six significant digits)";

const char* kExample =
    "skylay shift site/map_ortho.tif 0.5 -0.25\n"
    "(the first two numbers of the SHIFT line of align move the orthophoto onto its reference;\n"
    "the same numbers with the signs turned move it back)";

}  // namespace

int runShift(int argc, char** argv) {
  std::string path;
  double east = 0, north = 0;
  CommandLine cl("shift",
                 "Moves a GeoTIFF on the ground by metres east and north, in place. Only the tiepoint of "
                 "the first image changes; the pixels, the pixel size and the overviews stay as they are.");
  cl.arg("tif", path, "the GeoTIFF to move, rewritten in place (normally an orthophoto of ortho)")
      .arg("east_m", east, "metres to add to the easting; negative moves west")
      .arg("north_m", north, "metres to add to the northing; negative moves south")
      .section("prints", kPrints)
      .section("example", kExample);
  if (const auto status = cl.parse(argc, argv)) return *status;

  // libtiff opened for update writes a fresh header into a file too short to hold one;
  // a read-only open first keeps such a file untouched.
  GeoTiffFile(path, "r").close();
  GeoTiffFile file(path, "r+");

  uint16_t count = 0;
  double* values = nullptr;
  if (!TIFFGetField(file.get(), tiff_tags::kModelTiepoint, &count, &values) || !values)
    throw std::runtime_error("no georeferencing");
  std::vector<double> moved(values, values + count);
  for (size_t i = 0; i + 5 < moved.size(); i += 6) {
    moved[i + 3] += east;
    moved[i + 4] += north;
  }
  if (!TIFFSetField(file.get(), tiff_tags::kModelTiepoint, count, moved.data()) ||
      !TIFFRewriteDirectory(file.get()))
    throw std::runtime_error("cannot update georeferencing");
  file.close();
  std::cout << "moved " << east << " m east, " << north << " m north\n";
  return 0;
}

}  // namespace skylay
