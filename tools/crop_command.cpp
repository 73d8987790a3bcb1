#include "tools/crop_command.h"

#include <stdexcept>

namespace skylay {

int runCrop(int, char**) { throw std::runtime_error("not implemented yet"); }

}  // namespace skylay
