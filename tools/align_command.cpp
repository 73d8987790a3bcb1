#include "tools/align_command.h"

#include <stdexcept>

namespace skylay {

int runAlign(int, char**) { throw std::runtime_error("not implemented yet"); }

}  // namespace skylay
