#pragma once
#include <cstdint>
#include <string>

namespace skylay::bench {

// The synthetic orthophoto several benches time against GDAL: square RGBA, tiled, UTM 33N.
constexpr int32_t kOrthoSize = 16000;
constexpr int32_t kOrthoTile = 512;
constexpr double kOrthoLeft = 500000, kOrthoTop = 5000000, kOrthoPixel = 0.05;

// Writes it to path; forPyramid leaves the file ready for buildPyramid instead of finished.
void makeSyntheticOrtho(const std::string& path, bool forPyramid = false);

// Wall time of a shell command; exits the bench when the command fails.
double commandSeconds(const std::string& command);

}  // namespace skylay::bench
