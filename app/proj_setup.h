#pragma once

namespace skylay {

// When neither PROJ_DATA nor PROJ_LIB is set, points PROJ_DATA at a share/proj folder
// holding proj.db next to the executable (argv0's folder, then its parent).
void setupProjData(const char* argv0);

}  // namespace skylay
