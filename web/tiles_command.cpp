#include "web/tiles_command.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "web/web_map.h"
#include "web/web_mercator.h"

namespace skylay {

namespace {

const char* kUsage =
    "usage: skylay tiles <ortho.tif> <out_dir> [--zoom MIN-MAX] [--format png|jpeg] "
    "[--threads N] [--align-block]\n";

// The whole text must be a decimal integer within [lo, hi].
int32_t parseInteger(const std::string& text, const std::string& option, int32_t lo, int32_t hi) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(begin, &end, 10);
  // strtol would also take leading blanks and a plus sign.
  const bool plain = !text.empty() && (text[0] == '-' || (text[0] >= '0' && text[0] <= '9'));
  if (!plain || end != begin + text.size() || errno == ERANGE)
    throw std::runtime_error("bad " + option + " value \"" + text + "\"");
  if (v < lo || v > hi)
    throw std::runtime_error(option + " must lie within " + std::to_string(lo) + "-" +
                             std::to_string(hi) + ": \"" + text + "\"");
  return static_cast<int32_t>(v);
}

// "MIN-MAX", or one zoom for both.
void parseZoom(const std::string& text, WebMapOptions& o) {
  const size_t dash = text.find('-', 1);
  const std::string lo = dash == std::string::npos ? text : text.substr(0, dash);
  const std::string hi = dash == std::string::npos ? text : text.substr(dash + 1);
  o.minZoom = parseInteger(lo, "--zoom", 0, kMaxWebZoom);
  o.maxZoom = parseInteger(hi, "--zoom", 0, kMaxWebZoom);
  if (o.minZoom > o.maxZoom)
    throw std::runtime_error("--zoom " + text + ": the first zoom is above the second");
}

}  // namespace

int runTiles(int argc, char** argv) {
  WebMapOptions options;
  std::string positional[2];
  int given = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--zoom") {
      parseZoom(value(), options);
    } else if (arg == "--format") {
      const std::string f = value();
      if (f == "png")
        options.format = TileFormat::Png;
      else if (f == "jpeg" || f == "jpg")
        options.format = TileFormat::Jpeg;
      else
        throw std::runtime_error("bad --format value \"" + f + "\" (png or jpeg)");
    } else if (arg == "--threads") {
      options.threads = parseInteger(value(), "--threads", 1, 4096);
    } else if (arg == "--align-block") {
      options.alignBlock = true;
    } else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
      throw std::runtime_error("unknown option " + arg);
    } else if (given < 2) {
      positional[given++] = arg;
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  if (given < 2) {
    std::cerr << kUsage;
    return 2;
  }
  const WebMapResult r = writeWebMap(positional[0], positional[1], options);
  std::cout << "zoom " << r.minZoom << "-" << r.maxZoom << ", " << r.tiles << " tiles in "
            << positional[1] << "\n";
  if (options.alignBlock)
    std::cout << "align block: " << r.alignTiles << " fully covered tiles of zoom " << r.maxZoom
              << "\n";
  std::cout
            << "viewer " << r.indexPath << "\n"
            << std::flush;
  return 0;
}

}  // namespace skylay
