#include "app/commands.h"

#include <exception>
#include <iostream>

#include "app/proj_setup.h"
#include "app/run_command.h"
#include "geo/tiff_messages.h"
#include "ortho/ortho_command.h"
#include "prep/prep_command.h"
#include "satellite/satclip_command.h"
#include "sfm/sfm_command.h"
#include "satellite/superres_command.h"
#include "tools/align_command.h"
#include "tools/clip_command.h"
#include "tools/crop_command.h"
#include "tools/shift_command.h"

namespace skylay {

namespace {

struct Command {
  std::string_view word;
  CommandEntry entry;
};

constexpr Command kCommands[] = {
    {"prep", runPrep},   {"ortho", runOrtho}, {"crop", runCrop},       {"clip", runClip},
    {"align", runAlign}, {"shift", runShift}, {"satclip", runSatClip}, {"superres", runSuperRes},
    {"sfm", runSfm},     {"run", runRun},
};

}  // namespace

CommandEntry findCommand(std::string_view word) {
  for (const Command& c : kCommands)
    if (c.word == word) return c.entry;
  return nullptr;
}

int runMain(int argc, char** argv) {
  setupProjData(argc > 0 ? argv[0] : nullptr);
  silenceTiffMessages();
  if (argc <= 1) {
    std::cerr << "usage: skylay prep|ortho ...\n";
    return 2;
  }
  CommandEntry entry = findCommand(argv[1]);
  if (!entry) {
    std::cerr << "unknown command " << argv[1] << "\n";
    return 2;
  }
  try {
    return entry(argc - 1, argv + 1);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace skylay
