#include "tools/shift_command.h"

#include <geotiff/xtiffio.h>
#include <tiffio.h>

#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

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

  // libtiff opened for update writes a fresh header into a file too short to hold one;
  // a read-only open first keeps such a file untouched.
  {
    TiffCloser probe{XTIFFOpen(path.c_str(), "r")};
    if (!probe.tif) throw std::runtime_error("cannot open " + path);
  }
  TiffCloser file{XTIFFOpen(path.c_str(), "r+")};
  if (!file.tif) throw std::runtime_error("cannot open " + path);

  uint16_t count = 0;
  double* values = nullptr;
  if (!TIFFGetField(file.tif, kModelTiepointTag, &count, &values) || !values)
    throw std::runtime_error("no georeferencing");
  std::vector<double> moved(values, values + count);
  for (size_t i = 0; i + 5 < moved.size(); i += 6) {
    moved[i + 3] += east;
    moved[i + 4] += north;
  }
  if (!TIFFSetField(file.tif, kModelTiepointTag, count, moved.data()) ||
      !TIFFRewriteDirectory(file.tif))
    throw std::runtime_error("cannot update georeferencing");
  TIFF* tif = file.tif;
  file.tif = nullptr;
  XTIFFClose(tif);
  std::cout << "moved " << east << " m east, " << north << " m north\n";
  return 0;
}

}  // namespace skylay
