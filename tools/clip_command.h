#pragma once

namespace skylay {

int runClip(int argc, char** argv);

}  // namespace skylay
