#include "satellite/superres_command.h"

#include <stdexcept>

namespace skylay {

int runSuperRes(int, char**) { throw std::runtime_error("not implemented yet"); }

}  // namespace skylay
