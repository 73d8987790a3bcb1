#include "ortho/ortho_command.h"

#include <stdexcept>

namespace skylay {

int runOrtho(int, char**) { throw std::runtime_error("not implemented yet"); }

}  // namespace skylay
