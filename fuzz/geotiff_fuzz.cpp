// libFuzzer target: any TIFF through the GeoTIFF georeferencing reader (every directory,
// as align walks them) and the stripped raster reader of satclip and superres.
#include <tiffio.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.h"
#include "geo/geotiff_georef.h"
#include "geo/tiff_messages.h"
#include "satellite/raster_io.h"

using namespace skylay;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  silenceTiffMessages();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path =
      fuzz::writeScratch("in.tif", std::string_view(reinterpret_cast<const char*>(data), size));
  // The two readers have separate try blocks, so a file that the georeferencing reader refuses
  // still reaches readRaster.
  try {
    GeoTiffFile file(path);
    // At most four directories are read; TIFFSetDirectory returns 0 when there is no such
    // directory and ends the loop sooner.
    for (tdir_t d = 0; d < 4 && TIFFSetDirectory(file.get(), d); ++d) {
      if (auto g = tryReadGeoTiffGeoref(file.get())) {
        (void)g->column(g->originX + 1);
        (void)g->row(g->originY - 1);
        (void)g->crs();
      }
    }
  } catch (const std::runtime_error&) {
  }
  try {
    const Raster r = readRaster(path);
    // Bytes in one row without padding: 24 pixels of 3 samples at 16 bits give 24 * 3 * 2 = 144.
    // The data must hold exactly height such rows.
    const size_t row = size_t(r.width) * size_t(r.samplesPerPixel) * size_t(r.bitsPerSample / 8);
    if (r.width < 0 || r.height < 0 || r.data.size() != row * size_t(r.height)) std::abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
