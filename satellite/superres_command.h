#pragma once

namespace skylay {

int runSuperRes(int argc, char** argv);

}  // namespace skylay
