#include "satellite/satclip_command.h"

#include <stdexcept>

namespace skylay {

int runSatClip(int, char**) { throw std::runtime_error("not implemented yet"); }

}  // namespace skylay
