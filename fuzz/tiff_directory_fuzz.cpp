// libFuzzer target: any file header, through the in-place tag patch that shift applies to a
// user's GeoTIFF (header, first directory, the tiepoint entry and its values). The input is
// put in an in-memory file, which the patch may write. Built by fuzz/run.sh.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "geo/tiff_directory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("fuzz.tif", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, data, size) == static_cast<ssize_t>(size)) {
    const double one[1] = {1.5};
    const double six[6] = {0, 0, 0, 500000, 5000000, 0};
    skylay::patchFirstDirectoryDoubles(fd, 33922, six);
    skylay::patchFirstDirectoryDoubles(fd, 33550, one);
  }
  close(fd);
  return 0;
}
