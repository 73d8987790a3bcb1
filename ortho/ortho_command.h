#pragma once

namespace skylay {

int runOrtho(int argc, char** argv);

}  // namespace skylay
