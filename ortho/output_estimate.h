#pragma once
#include <cstdint>
#include <string>

#include "geo/tile_codec.h"
#include "ortho/ground_area.h"

namespace skylay {

// What an orthophoto of W x H pixels over the area will take on disk, estimated before any
// tile is rendered.
struct OutputEstimate {
  double coveredShare = 1;  // of the area inside the coverage polygon
  double fileBytes = 0;     // the finished file with its overviews
  double peakBytes = 0;     // on disk at once while the overviews are built
};

// deflateLevel: the level the files are compressed at (1 to 12).
OutputEstimate estimateOrthoOutput(const Coverage& coverage, const AreaBounds& area, int32_t W,
                                   int32_t H, int deflateLevel = kDefaultDeflateLevel);

// Tells the user what a run will produce when the pixel size is finer than half the native
// GSD, and fails when the output folder has less free space than the run needs.
void checkOrthoOutput(const std::string& orthoPath, double gsd, double nativeGsd, int32_t W,
                      int32_t H, const OutputEstimate& estimate);

}  // namespace skylay
