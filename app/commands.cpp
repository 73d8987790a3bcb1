/*
 * Turns the first word of the command line into a call of that command's entry function. One
 * constant table feeds the lookup, the usage line and the command list in the help, so these
 * cannot disagree about which commands exist. runMain first prepares PROJ and libtiff, then
 * answers help and version requests itself, and hands the rest to runCommand, which maps
 * exceptions to exit status 1. Status 2 marks a command line that names no known command. An entry
 * sees an argument vector starting at its own word, as if it were a program of that name.
 */
#include "app/commands.h"

#include <proj.h>
#include <tiffio.h>

#include <exception>
#include <iostream>
#include <string>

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
#include "web/tiles_command.h"

namespace skylay {

namespace {

// The views point at string literals, which live as long as the program, so the table owns nothing
// and can be constexpr.
struct Command {
  std::string_view word;
  CommandEntry entry;
  std::string_view summary;  // one line for the overall help
};

// A command appears in the usage line and the help by being listed here.
constexpr Command kCommands[] = {
    {"prep", runPrep, "reads the photos' GPS and gimbal data, keeps the survey photos, writes the project files"},
    {"sfm", runSfm, "reconstructs the photos with COLMAP and adjusts them to their GPS positions"},
    {"run", runRun, "the whole job for a folder of photos: prep, sfm, ortho and web map, reusing finished stages"},
    {"ortho", runOrtho, "renders the orthophoto, surface model and preview from the reconstruction"},
    {"crop", runCrop, "cuts a square around a longitude and latitude out of a GeoTIFF into a JPEG"},
    {"clip", runClip, "clips an orthophoto or surface model to a longitude/latitude polygon"},
    {"align", runAlign, "measures an orthophoto's offset against web map tiles (the SHIFT line)"},
    {"shift", runShift, "moves a GeoTIFF's georeferencing by metres east and north, in place"},
    {"satclip", runSatClip, "turns an 8-bit RGB satellite GeoTIFF into a clipped RGBA GeoTIFF"},
    {"superres", runSuperRes, "raises a Sentinel-2 image to 4x its resolution with an ONNX network"},
    {"tiles", runTiles, "XYZ web map tiles of an orthophoto and a viewer that opens from disk"},
};

// Joins the table's words in table order with "|" between them, giving "prep|sfm|run|...". The
// separator is left out while the string is still empty, which is the case only for the first
// word.
std::string usageLine() {
  std::string words;
  for (const Command& c : kCommands) words += (words.empty() ? "" : "|") + std::string(c.word);
  return "usage: skylay " + words + " ...\n";
}

void printHelp() {
  std::cout << "skylay " SKYLAY_VERSION ": drone mapping at the command line. It prepares a survey flight's photos\n"
               "for structure from motion, renders a georeferenced orthophoto from the reconstruction, and\n"
               "offers tools for orthophotos and satellite images.\n\n"
               "usage: skylay <command> <arguments> [options]\n\ncommands:\n";
  for (const Command& c : kCommands) {
    std::string word(c.word);
    // Pads to a fixed column of 10 so the summaries line up: "superres" gets two blanks. A word of
    // 10 letters or more would touch its summary, and a longer one would be cut.
    word.resize(10, ' ');
    std::cout << "  " << word << c.summary << "\n";
  }
  std::cout << "\na typical job:\n"
               "  1. skylay prep site/images site/list.txt site\n"
               "     keeps the survey photos; writes use.txt, camera.txt, georef.txt, ref.txt, gps.txt\n"
               "  2. structure from motion: skylay sfm site/images site site/sfm (COLMAP, adjusted to the GPS;\n"
               "     its model site/sfm/0 then takes the place of site/model below), or any other step that\n"
               "     exports a COLMAP text model of site/use.txt aligned to site/ref.txt into site/model\n"
               "  3. skylay ortho site/model site/georef.txt site/images site/map --gps site/gps.txt\n"
               "     writes site/map_ortho.tif, site/map_dsm.tif and site/map_preview.jpg\n"
               "  4. the tools on site/map_ortho.tif: tiles, align and shift, crop, clip\n"
               "or steps 1 to 3 and the web map at once, reusing what is done: skylay run site/images job\n\n"
               "skylay help <command> or skylay <command> --help: the command's arguments, options, files\n"
               "and output. skylay --version: the versions of skylay and its libraries.\n"
               "Exit status: 0 done, 1 after \"error: \" and a message, 2 after a usage line.\n";
}

void printVersion() {
  std::string tiff = TIFFGetVersion();
  tiff = tiff.substr(0, tiff.find('\n'));
  const std::string prefix = "LIBTIFF, Version ";
  // rfind with position 0 can match only at the start, so this is a prefix test. When libtiff
  // words its version differently, the line is printed as it is.
  if (tiff.rfind(prefix, 0) == 0) tiff = tiff.substr(prefix.size());
  std::cout << "skylay " SKYLAY_VERSION "\n"
            << "libtiff " << tiff << "\n"
            << "PROJ " << proj_info().version << "\n"
            << "libjpeg-turbo " SKYLAY_TURBOJPEG_VERSION "\n";
}

// The single place where a command's exceptions become the "error: " line and status 1. A status
// that the entry returns itself passes through unchanged.
int runCommand(CommandEntry entry, int argc, char** argv) {
  try {
    return entry(argc, argv);
  } catch (const std::exception& e) {
    // Pushes out what the command printed before it failed, so that the error line comes after it
    // when both streams go to the same terminal or log.
    std::cout.flush();
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace

CommandEntry findCommand(std::string_view word) {
  for (const Command& c : kCommands)
    if (c.word == word) return c.entry;
  return nullptr;
}

int runMain(int argc, char** argv) {
  // Has to come before the first PROJ call, which includes proj_info in printVersion, because PROJ
  // takes its data folder from the environment. With an argc of 0 there is no program name to
  // pass, hence the null.
  setupProjData(argc > 0 ? argv[0] : nullptr);
  silenceTiffMessages();
  if (argc <= 1) {
    std::cerr << usageLine() << "skylay --help says what each command does\n";
    return 2;
  }
  const std::string_view word = argv[1];
  // "help" alone means the overall help. With a further word it falls through to the branch below,
  // which can therefore rely on argv[2] being there.
  if (word == "--help" || word == "-h" || (word == "help" && argc == 2)) {
    printHelp();
    return 0;
  }
  if (word == "--version") {
    printVersion();
    return 0;
  }
  if (word == "help") {
    // skylay help <cmd> is skylay <cmd> --help.
    CommandEntry entry = findCommand(argv[2]);
    if (!entry) {
      std::cerr << "unknown command " << argv[2] << "\n";
      return 2;
    }
    // An entry takes char**, and a string literal cannot be bound to a plain char*, so the word is
    // held in a writable array. The list ends in a null pointer, as main's argv does.
    char help[] = "--help";
    char* args[] = {argv[2], help, nullptr};
    return runCommand(entry, 2, args);
  }
  CommandEntry entry = findCommand(word);
  if (!entry) {
    // Only a word with two dashes is called an option: "--foo" gives "unknown option", "-x" gives
    // "unknown command".
    std::cerr << (word.starts_with("--") ? "unknown option " : "unknown command ") << word << "\n";
    return 2;
  }
  // Drops the program name: "skylay crop a b" has argc 4, and the entry gets 3 with argv[0] equal
  // to "crop".
  return runCommand(entry, argc - 1, argv + 1);
}

}  // namespace skylay
