#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "geo/georef.h"
#include "geo/tile_codec.h"
#include "model/colmap_model.h"
#include "ortho/grid.h"
#include "ortho/ground_area.h"

namespace skylay {

// Seconds spent in each phase of buildDsm, for benchmarks.
struct DsmPhaseTimes {
  double binning = 0;
  double medians = 0;
  double fillHoles = 0;
  double smoothing = 0;
  double edges = 0;
};

// Surface model over the area with the given cell size: 3x3-neighbourhood medians of the
// usable point heights (error <= 2, track length >= 3), holes filled, one median and two
// 0.4 m-tolerant mean passes, then edges raised by more than 1 m. Prints the "DSM " line.
// Without usable points the grid is flat at the ground height. Throws for an empty area.
Grid buildDsm(const Model& model, const AreaBounds& area, double cell, double groundHeight,
              DsmPhaseTimes* times = nullptr);

// Fills NaN cells in place from a recursively halved grid (mean of each 2x2 block's values).
void fillHoles(std::vector<float>& values, int32_t w, int32_t h);

// The smoothing steps of buildDsm, each reading a w x h grid without NaN and returning the
// next one: the 3x3 median; the mean of the 3x3 values within 0.4 m of the cell; raising a
// cell to its 3x3 maximum where that is more than 1 m higher. Windows clamp at the border.
std::vector<float> medianPass(const std::vector<float>& values, int32_t w, int32_t h);
std::vector<float> tolerantMeanPass(const std::vector<float>& values, int32_t w, int32_t h);
std::vector<float> raiseEdgesPass(const std::vector<float>& values, int32_t w, int32_t h);

// Maximum over the square window of radius ceil(radius / cell) cells (at least 1), clipped
// to the grid; NaN never wins and an all-NaN window gives -1e30.
Grid maxFilter(const Grid& grid, double radius);

// Writes the surface model as a Float32 GeoTIFF in 256-pixel tiles with nodata -9999,
// which also marks every cell outside the coverage; Deflate at deflateLevel (1 to 12).
void writeDsm(const std::string& path, const Grid& dsm, const Grid& coverageGrid,
              double coverageMargin, const Georef& georef, int deflateLevel = kDefaultDeflateLevel);

}  // namespace skylay
