#pragma once

namespace skylay {

int runCrop(int argc, char** argv);

}  // namespace skylay
