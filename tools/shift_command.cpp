/*
 * Moves a GeoTIFF by copying its tiepoint array out through libtiff, adding the two offsets, and
 * writing the doubles back over the stored ones through a plain file descriptor. The libtiff
 * handle lives only in the inner block, so it is gone before the descriptor is opened. A failure
 * at any step throws, and the "moved" line is printed only once both the patch and the close have
 * succeeded.
 */
#include "tools/shift_command.h"

#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/command_line.h"
#include "geo/tiff_directory.h"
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

  // libtiff reads the tiepoint; the new values then overwrite the old ones where they are
  // stored. libtiff's own rewrite would move the directory to the end of the file, out of the
  // layout cloud-optimized readers rely on.
  std::vector<double> moved;
  {
    GeoTiffFile file(path, "r");
    uint16_t count = 0;
    double* values = nullptr;
    if (!TIFFGetField(file.get(), tiff_tags::kModelTiepoint, &count, &values) || !values)
      throw std::runtime_error("no georeferencing");
    // The array belongs to libtiff and goes away with the handle, so it is copied before the block
    // ends.
    moved.assign(values, values + count);
  }
  // Each tiepoint is six doubles, pixel x, y, z and then ground x, y, z, so offsets 3 and 4 hold
  // easting and northing. With 0.5 and -0.25, a tiepoint at 500000, 4000000 becomes 500000.5,
  // 3999999.75.
  for (size_t i = 0; i + 5 < moved.size(); i += 6) {
    moved[i + 3] += east;
    moved[i + 4] += north;
  }
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  const bool patched = patchFirstDirectoryDoubles(fd, tiff_tags::kModelTiepoint, moved);
  // The close comes first in the condition so that the descriptor is released even when the patch
  // failed.
  if (::close(fd) != 0 || !patched) throw std::runtime_error("cannot update georeferencing");
  std::cout << "moved " << east << " m east, " << north << " m north\n";
  return 0;
}

}  // namespace skylay
