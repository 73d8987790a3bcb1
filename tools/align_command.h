#pragma once

namespace skylay {

int runAlign(int argc, char** argv);

}  // namespace skylay
