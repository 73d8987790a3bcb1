// libFuzzer target: georef.txt through Georef::load; what loads must save and load again.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.h"
#include "geo/georef.h"

using namespace skylay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path =
      fuzz::writeScratch("georef.txt", std::string_view(reinterpret_cast<const char*>(data), size));
  Georef g;
  try {
    g = Georef::load(path);
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (g.epsg <= 0 || !std::isfinite(g.ox) || !std::isfinite(g.oy)) std::abort();
  const std::string again = fuzz::scratchDir() + "/again.txt";
  g.save(again);
  const Georef back = Georef::load(again);  // throws (a finding) if what loaded cannot
  if (back.epsg != g.epsg) std::abort();
  return 0;
}
