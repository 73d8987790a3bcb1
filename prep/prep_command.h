#pragma once

namespace skylay {

int runPrep(int argc, char** argv);

}  // namespace skylay
