#pragma once
#include <string>

namespace skylay {

// The sfm command line.
struct SfmOptions {
  std::string imageDir;
  std::string prepDir;
  std::string modelDir;
  std::string colmap;              // empty: "colmap" on PATH
  int threads = 0;                 // 0: every core
  double gpsSigmaH = 1;            // metres, consumer GPS
  double gpsSigmaV = 2;
  std::string matching = "auto";   // auto, exhaustive, spatial, sequential
  int maxImageSize = 3200;         // longest side COLMAP extracts features at
  bool adjust = true;              // false: COLMAP's model aligned to the GPS positions only
};

// Parses argv[1...]; false when fewer than three positional arguments were given. Throws
// for an unknown option, a missing value or a value that is not a number.
bool parseSfmOptions(int argc, char** argv, SfmOptions& options);

int runSfm(int argc, char** argv);

}  // namespace skylay
