#pragma once
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "geo/tile_codec.h"
#include "model/colmap_model.h"

namespace skylay {

class CommandLine;

// The ortho command line.
struct OrthoOptions {
  std::string modelDir;
  std::string georefPath;
  std::string imageDir;
  std::string outPrefix;
  std::string gpsFile;
  double gsd = 0;  // metres per pixel; 0 or less: the native GSD
  double dsmCell = 0.5;
  double seam = 0.03;
  uint64_t cacheMb = 3000;
  bool color = true;
  bool gpsOnly = false;
  std::string transformFile;
  double groundZ = std::numeric_limits<double>::quiet_NaN();
  int32_t tileSize = 512;
  bool occlusion = true;
  int32_t threads = 0;  // 0: all cores
  std::array<double, 4> extent{std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::quiet_NaN()};
  int deflateLevel = kDefaultDeflateLevel;  // of the GeoTIFFs: 1 fastest ... 12 smallest
};

// Declares ortho's options without its arguments and --threads, for every command line that
// hands them on to ortho.
void declareOrthoOptions(CommandLine& cl, OrthoOptions& options);

// Parses argv[1...]. Returns the exit status when the command must not run (0 after the
// help, 2 after the usage line); throws for a value that is no number or out of range.
std::optional<int> parseOrthoOptions(int argc, char** argv, OrthoOptions& options);

// Photo reduction for an output pixel size: the coarsest of 1, 2, 4, 8 whose pixels stay
// no larger than 1.05 output pixels.
int decodeFactorFor(double gsd, double nativeGsd);

// Tiles needed along one side of the orthophoto.
inline int32_t tilesAlong(int32_t pixels, int32_t tileSize) {
  return (pixels + tileSize - 1) / tileSize;
}

// Ground-control similarity X -> s R X + T, read as s, R row by row, T from a text file.
struct SimilarityTransform {
  double s = 1;
  Mat3 R{};
  Vec3 T;
};

// Throws "bad transform file" when the file cannot be read or holds fewer than 13 numbers.
SimilarityTransform readTransform(const std::string& path);

// Moves the points and the posed images (poses and centres) of the model; intrinsics stay.
void applyTransform(Model& model, const SimilarityTransform& transform);

int runOrtho(int argc, char** argv);

}  // namespace skylay
