#pragma once

namespace skylay {

// skylay shift <tif> <east_m> <north_m>: moves every tiepoint of the first directory.
int runShift(int argc, char** argv);

}  // namespace skylay
