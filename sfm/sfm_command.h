#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace skylay {

class CommandLine;

// The sfm command line.
struct SfmOptions {
  std::string imageDir;
  std::string prepDir;
  std::string modelDir;
  std::string colmap;              // empty: "colmap" on PATH
  int32_t threads = 0;             // 0: every core
  std::array<double, 2> gpsSigma{1, 2};  // metres horizontal and vertical, consumer GPS
  std::string matching = "auto";   // auto, exhaustive, spatial, sequential
  // Longest side COLMAP extracts features at. On a real 20 MP flight without a calibration, 2000 px
  // reproduced a trusted self-calibration to half a 5 cm pixel; 3200 px landed 2 px off it, at 2.6 x the time.
  int32_t maxImageSize = 2000;
  bool adjust = true;              // false: COLMAP's model aligned to the GPS positions only
  bool dense = true;               // false: COLMAP's sparse points only
  double denseCell = 0.5;          // metres between dense points
};

// Declares sfm's options without its arguments and --threads, for every command line that
// hands them on to sfm.
void declareSfmOptions(CommandLine& cl, SfmOptions& options);

// Parses argv[1...]. Returns the exit status when the command must not run (0 after the
// help, 2 after the usage line); throws for a value that is no number or out of range.
std::optional<int> parseSfmOptions(int argc, char** argv, SfmOptions& options);

int runSfm(int argc, char** argv);

}  // namespace skylay
