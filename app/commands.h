#pragma once
#include <string_view>

namespace skylay {

using CommandEntry = int (*)(int argc, char** argv);

// The entry for a command word (exact, case-sensitive match), or null.
CommandEntry findCommand(std::string_view word);

// The whole front end: PROJ data discovery, dispatch, error and exit-status convention.
int runMain(int argc, char** argv);

}  // namespace skylay
