#pragma once
#include <string>

namespace skylay {

// The C %g conversion with the given number of significant digits: the form that
// every printed number and every number in the text files of the program uses.
std::string formatG(double value, int digits = 6);

}  // namespace skylay
