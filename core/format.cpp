/*
 * Formats through snprintf; a negative result, its error signal, gives an empty string.
 */
#include "core/format.h"

#include <cstdio>

namespace skylay {

std::string formatG(double value, int digits) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%.*g", digits, value);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace skylay
