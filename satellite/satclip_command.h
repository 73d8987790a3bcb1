#pragma once

namespace skylay {

int runSatClip(int argc, char** argv);

}  // namespace skylay
