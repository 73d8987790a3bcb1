#pragma once
#include <cstdint>
#include <string>

namespace skylay {

// Whole-text number conversion for command-line values: no blanks, no trailing characters,
// finite. Throws "<what> takes a number, not '<text>'".
double parseDouble(const std::string& text, const std::string& what);
// As parseDouble for a whole number in [min, max]; throws "<what> takes a whole number from
// <min> to <max>, not '<text>'".
int64_t parseInteger(const std::string& text, const std::string& what, int64_t min, int64_t max);

}  // namespace skylay
