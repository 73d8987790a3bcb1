#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace skylay::test {

// A size x size RGBA orthophoto written with the program's GeoTIFF writer (finished, without
// overviews): paint(x, y, p) sets pixel (x, y) at p, which starts transparent black.
void writeTestOrtho(const std::string& path, int size, int tile, int32_t epsg, double left, double top,
                    double pixel, const std::function<void(int x, int y, uint8_t* p)>& paint);

}  // namespace skylay::test
