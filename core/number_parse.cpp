/*
 * Both parsers use from_chars, which ignores the locale, and accept the text only when reading
 * stops exactly at its end.
 */
#include "core/number_parse.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace skylay {

double parseDouble(const std::string& text, const std::string& what) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, v);
  // from_chars reads "inf" and "nan" without error, so isfinite has to refuse them.
  if (text.empty() || ec != std::errc() || at != end || !std::isfinite(v))
    throw std::runtime_error(what + " takes a number, not '" + text + "'");
  return v;
}

int64_t parseInteger(const std::string& text, const std::string& what, int64_t min, int64_t max) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, v);
  // A number too large for int64_t sets ec and gets the same message as one outside min and max.
  if (text.empty() || ec != std::errc() || at != end || v < min || v > max)
    throw std::runtime_error(what + " takes a whole number from " + std::to_string(min) + " to " +
                             std::to_string(max) + ", not '" + text + "'");
  return v;
}

}  // namespace skylay
