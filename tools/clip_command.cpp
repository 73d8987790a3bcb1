#include "tools/clip_command.h"

#include <stdexcept>

namespace skylay {

int runClip(int, char**) { throw std::runtime_error("not implemented yet"); }

}  // namespace skylay
