#include "tools/shift_command.h"

#include <fcntl.h>
#include <geotiff/xtiffio.h>
#include <tiffio.h>
#include <unistd.h>

#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "geo/tiff_directory.h"

namespace skylay {

namespace {

constexpr ttag_t kModelTiepointTag = 33922;

struct TiffCloser {
  TIFF* tif;
  ~TiffCloser() {
    if (tif) XTIFFClose(tif);
  }
};

}  // namespace

int runShift(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: skylay shift <tif> <east_m> <north_m>\n";
    return 2;
  }
  const std::string path = argv[1];
  const double east = std::stod(argv[2]);
  const double north = std::stod(argv[3]);

  // libtiff reads the tiepoint; the new values then overwrite the old ones where they are
  // stored. libtiff's own rewrite would move the directory to the end of the file, out of the
  // layout cloud-optimized readers rely on.
  std::vector<double> moved;
  {
    TiffCloser file{XTIFFOpen(path.c_str(), "r")};
    if (!file.tif) throw std::runtime_error("cannot open " + path);
    uint16_t count = 0;
    double* values = nullptr;
    if (!TIFFGetField(file.tif, kModelTiepointTag, &count, &values) || !values)
      throw std::runtime_error("no georeferencing");
    moved.assign(values, values + count);
  }
  for (size_t i = 0; i + 5 < moved.size(); i += 6) {
    moved[i + 3] += east;
    moved[i + 4] += north;
  }
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  const bool patched = patchFirstDirectoryDoubles(fd, kModelTiepointTag, moved);
  if (::close(fd) != 0 || !patched) throw std::runtime_error("cannot update georeferencing");
  std::cout << "moved " << east << " m east, " << north << " m north\n";
  return 0;
}

}  // namespace skylay
