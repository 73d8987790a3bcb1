#include "prep/prep_command.h"

#include <stdexcept>

namespace skylay {

int runPrep(int, char**) { throw std::runtime_error("not implemented yet"); }

}  // namespace skylay
