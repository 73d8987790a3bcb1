#pragma once

namespace skylay {

// The whole job for a folder of photos: prep -> sfm -> ortho -> web map into one output
// folder, each finished stage reused on the next run while its inputs stay the same.
int runRun(int argc, char** argv);

}  // namespace skylay
