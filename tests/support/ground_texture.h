#pragma once
#include <cstdint>

namespace skylay::test {

// Smooth value noise in [0, 1] of ground coordinates, cells of `cell` units: synthetic
// terrain texture whose edges stay where the ground is, whatever the raster.
double valueNoise(double x, double y, double cell, uint32_t seed);

// The RGB of a grey ground value g in [0, 255]; blue never drops below 105 for such g.
void groundColour(double g, uint8_t* rgb);

}  // namespace skylay::test
