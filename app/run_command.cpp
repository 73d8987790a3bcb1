/*
 * Drives four stages in a fixed order and decides for each whether its earlier result still holds.
 * A stage is reused when its outputs exist and its stamp file equals a hash of its present inputs.
 * Each hash takes in the one of the stage before, so a changed photo reaches all four. Options are
 * parsed once up front, then turned back into words for the sfm and ortho entries, while the web
 * map is made by a direct call. The first stage that runs forces the later ones to run as well,
 * unless an option leaves them out.
 */
#include "app/run_command.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/command_line.h"
#include "core/progress.h"
#include "core/text_file.h"
#include "ortho/ortho_command.h"
#include "prep/photo_list.h"
#include "prep/prep_command.h"
#include "sfm/sfm_command.h"
#include "web/viewer.h"
#include "web/web_map.h"

namespace skylay {

namespace {

namespace fs = std::filesystem;

const char* kSummary =
    "The whole job for a folder of photos: lists the photos, then runs prep, sfm, ortho and the web "
    "map (as tiles does) into one folder. A finished stage leaves a stamp of its inputs; the next run "
    "reuses each stage whose inputs did not change, and once a stage runs the stages after it run too. "
    "The sfm and ortho options below are handed on to those stages.";

const char* kFiles =
    "<out_dir>/list.txt                the photos' names\n"
    "<out_dir>/prep/                   prep's files (use.txt, georef.txt, gps.txt, ...)\n"
    "<out_dir>/model/0, 1, ...         sfm's models; COLMAP's work and logs in <out_dir>/model/work\n"
    "<out_dir>/site_ortho.tif          the orthophoto, site_dsm.tif the surface model and\n"
    "                                  site_preview.jpg its preview (ortho with --gps prep/gps.txt)\n"
    "<out_dir>/web/                    XYZ tiles and the viewer index.html (not with --no-tiles)\n"
    "<out_dir>/prep.done, sfm.done, ortho.done, tiles.done   the stamps: the photos' names, sizes and\n"
    "                                  modification times, the files of the stages before and the\n"
    "                                  stage's options (--threads aside)\n"
    "transform                         13 numbers: scale s, rotation R row by row, translation T";

const char* kPrints =
    "stage <k>/4 <name>                before each stage (prep, sfm, ortho, tiles), then its own lines\n"
    "stage <k>/4 <name>: reused, inputs unchanged\n"
    "stage 4/4 tiles: skipped, --no-tiles\n"
    "PROGRESS <k>/4                    after each stage (ortho's and tiles' own PROGRESS lines come\n"
    "                                  between)\n"
    "orthophoto <out_dir>/site_ortho.tif\n"
    "viewer <out_dir>/web/index.html   (not with --no-tiles)";

// The words that hand options on to a stage: "--name=value" keeps a value that begins with
// a dash from being read as an option.
std::vector<std::string> words(const std::vector<GivenOption>& options) {
  // The first value is glued to the name and further values follow as words of their own: --gsd
  // with 0.05 becomes "--gsd=0.05". An option without values is passed on as its bare name.
  std::vector<std::string> out;
  for (const GivenOption& o : options) {
    if (o.values.empty()) {
      out.push_back(o.name);
      continue;
    }
    out.push_back(o.name + "=" + o.values[0]);
    out.insert(out.end(), o.values.begin() + 1, o.values.end());
  }
  return out;
}

// The options as a stamp records them.
std::string stampText(const std::vector<GivenOption>& options) {
  // Each name and value ends in a line break so that neighbours cannot run together: "1" and "23"
  // give a different text from "12" and "3".
  std::string text;
  for (const GivenOption& o : options) {
    text += o.name + '\n';
    for (const std::string& v : o.values) text += v + '\n';
  }
  return text;
}

// The option names a declaration adds to a command line.
std::vector<std::string> declaredBy(CommandLine& cl, const std::function<void(CommandLine&)>& declare) {
  // Takes the names that lie beyond the earlier count, which relies on newly declared options
  // being appended at the end of the list.
  const size_t before = cl.optionNames().size();
  declare(cl);
  // Kept in a variable so that both iterators below belong to the same vector.
  const std::vector<std::string> names = cl.optionNames();
  return {names.begin() + static_cast<std::ptrdiff_t>(before), names.end()};
}

// FNV-1a: a stamp of a stage's inputs, not a security measure.
uint64_t fnv1a(const std::string& text, uint64_t h = 1469598103934665603ull) {
  // Reading the bytes as unsigned keeps those above 127 from being sign-extended into the upper
  // bits of h. The product wraps modulo 2^64, which is well defined for an unsigned type.
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Leading zeros are dropped. That does no harm because stamps are only compared as text, and even
// 0 yields one digit, so a key is never empty.
std::string hex(uint64_t v) {
  std::ostringstream s;
  s << std::hex << v;
  return s.str();
}

// A file as a stamp records it: its size and modification time.
std::string sizeAndTime(const std::string& path) {
  struct stat st {};
  // A listed photo that cannot be queried ends the job here, rather than entering the hash as an
  // empty record.
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot open " + path);
  return std::to_string(st.st_size) + ' ' + std::to_string(st.st_mtim.tv_sec) + '.' +
         std::to_string(st.st_mtim.tv_nsec) + '\n';
}

// The photos as the stages see them: names, sizes and modification times.
std::string photosFingerprint(const std::string& imageDir, const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += n + '\n' + sizeAndTime(imageDir + "/" + n);
  return text;
}

// The path goes in front of the content, so the same content under another name gives another key.
// It also means that spelling out_dir differently, "job" or "./job", changes the keys built from
// it. A file that cannot be opened contributes its path alone and raises no error.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return path + '\n' + s.str();
}

// Calls a command entry with an argument vector built here.
int call(int (*entry)(int, char**), std::vector<std::string> args) {
  // args is a copy owned by this call, so the pointers into its strings are writable and stay
  // valid until the entry returns. The closing null is not counted in the size passed as argc.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return entry(static_cast<int>(args.size()), argv.data());
}

// A missing stamp reads as an empty string, which equals no key, so the stage counts as
// unfinished.
std::string readStamp(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

}  // namespace

int runRun(int argc, char** argv) {
  std::string imageDir, outDir;
  bool fresh = false, tiles = true;
  int32_t threads = 0;
  // Checked here, before any stage runs; each stage reads its own options again.
  SfmOptions sfmChecked;
  OrthoOptions orthoChecked;
  CommandLine cl("run", kSummary);
  cl.arg("image_dir", imageDir, "folder of the photos (JPEG)")
      .arg("out_dir", outDir, "folder for the whole job, made when missing")
      .flag("--fresh", fresh, "run every stage, also those whose inputs did not change")
      .flag("--no-tiles", tiles, "no web map: the job ends with ortho")
      .threads(threads);
  // The two stages declare their options one after the other, so each list holds only its own
  // stage's names. These lists later split the given options between sfm and ortho.
  const std::vector<std::string> sfmNames =
      declaredBy(cl, [&](CommandLine& c) { declareSfmOptions(c, sfmChecked); });
  const std::vector<std::string> orthoNames =
      declaredBy(cl, [&](CommandLine& c) { declareOrthoOptions(c, orthoChecked); });
  cl.section("files", kFiles)
      .section("prints", kPrints)
      .section("example", "skylay run site/images job\n"
                          "skylay run site/images job --gsd 0.05 --no-tiles");
  // A value here means that the command line has already been dealt with, and it becomes the exit
  // status before any folder is made.
  if (const auto status = cl.parse(argc, argv)) return *status;

  // The thread count changes how fast, not what: it is handed on but kept out of the stamps.
  const std::vector<GivenOption> sfmOptions = cl.given(sfmNames), orthoOptions = cl.given(orthoNames),
                                 threadOption = cl.given({"--threads"});
  std::vector<std::string> sfmArgs = words(sfmOptions), orthoArgs = words(orthoOptions);
  for (const std::string& w : words(threadOption)) {
    sfmArgs.push_back(w);
    orthoArgs.push_back(w);
  }
  std::string leafletDir;
  if (tiles) {
    // Before hours of work, not after them.
    try {
      leafletDir = findLeafletDir();
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string(e.what()) + " (or run with --no-tiles)");
    }
  }

  const std::string prepDir = outDir + "/prep", modelDir = outDir + "/model", prefix = outDir + "/site";
  const std::string webDir = outDir + "/web";
  std::error_code ec;
  // The error code is not looked at. The test below decides instead, and it accepts a folder that
  // was there before as well as a new one.
  fs::create_directories(outDir, ec);
  if (!fs::is_directory(outDir)) throw std::runtime_error("cannot create " + outDir);

  const std::vector<std::string> photos = listPhotoFiles(imageDir);
  std::string list;
  for (const std::string& n : photos) list += n + "\n";
  // Taken once at the start, so the stamps describe the photos as they were then. A photo modified
  // while the stages run no longer matches on the next run, which repeats the work.
  const std::string photoKey = photosFingerprint(imageDir, photos);

  // One row of the job. key is a function rather than a value because it reads files that earlier
  // stages may only just have written.
  struct Stage {
    const char* name;
    std::string stamp;                  // file that records the inputs of the finished stage
    std::function<std::string()> key;   // the inputs as they stand now
    std::function<bool()> outputs;      // the outputs are there
    std::function<void()> work;
    bool skipped = false;               // left out by an option
  };
  // The absolute path lets the same folder match from another working directory, while identical
  // photos in a different folder count as new input.
  auto prepKey = [&] { return hex(fnv1a(photoKey + fs::absolute(imageDir).string())); };
  auto sfmKey = [&] {
    // Models made before sfm added dense points must not count as finished.
    std::string k = prepKey() + "dense points\n";
    // Content is hashed here, not times, so an edit by hand to one of prep's files makes sfm run
    // again.
    for (const char* f : {"use.txt", "camera.txt", "colmap_camera.txt", "georef.txt"}) k += fileText(prepDir + "/" + f);
    return hex(fnv1a(k + stampText(sfmOptions)));
  };
  // Counts up from 0 and stops at the first number without images.txt, giving for example
  // "job/model/0,job/model/1". Folders after a gap are not seen. An empty result means that sfm
  // has left no model.
  auto modelFolders = [&] {
    std::string folders;
    for (int i = 0; fs::exists(modelDir + "/" + std::to_string(i) + "/images.txt"); ++i)
      folders += (i ? "," : "") + modelDir + "/" + std::to_string(i);
    return folders;
  };
  auto orthoKey = [&] {
    // Starting from sfmKey, which itself starts from prepKey, carries every earlier input and
    // option into this key.
    std::string k = sfmKey();
    for (int i = 0; fs::exists(modelDir + "/" + std::to_string(i)); ++i)
      for (const char* f : {"cameras.txt", "images.txt", "points3D.txt"})
        k += fileText(modelDir + "/" + std::to_string(i) + "/" + f);
    k += fileText(prepDir + "/gps.txt");
    return hex(fnv1a(k + stampText(orthoOptions)));
  };
  // The orthophoto enters by size and time only, so its pixels are not read. sizeAndTime throws if
  // the file is missing, but by the time this key is asked for, the file has been found or just
  // written.
  auto tilesKey = [&] { return hex(fnv1a(orthoKey() + sizeAndTime(prefix + "_ortho.tif"))); };

  // The order is the order of dependence: each stage reads files of the ones above it. The lambdas
  // refer to locals of runRun, so the vector must not outlive this call.
  std::vector<Stage> stages{
      {"prep", outDir + "/prep.done", prepKey, [&] { return fs::exists(prepDir + "/georef.txt"); },
       [&] {
         writeTextFile(outDir + "/list.txt", list);
         // A status other than 0 becomes an exception, which leaves the loop before the stamp is
         // written. The "--" separates the options from the paths, which may begin with a dash.
         if (int s = call(runPrep, {"prep", "--", imageDir, outDir + "/list.txt", prepDir}))
           throw std::runtime_error("prep failed with status " + std::to_string(s));
       }},
      {"sfm", outDir + "/sfm.done", sfmKey, [&] { return !modelFolders().empty(); },
       [&] {
         std::vector<std::string> args{"sfm"};
         args.insert(args.end(), sfmArgs.begin(), sfmArgs.end());
         args.insert(args.end(), {"--", imageDir, prepDir, modelDir});
         if (int s = call(runSfm, args)) throw std::runtime_error("sfm failed with status " + std::to_string(s));
       }},
      {"ortho", outDir + "/ortho.done", orthoKey, [&] { return fs::exists(prefix + "_ortho.tif"); },
       [&] {
         // A --gps of the job's own comes after prep's and wins.
         std::vector<std::string> args{"ortho", "--gps=" + prepDir + "/gps.txt"};
         args.insert(args.end(), orthoArgs.begin(), orthoArgs.end());
         // All models go to ortho as one comma-separated argument, listed at this moment and
         // therefore after sfm has finished.
         args.insert(args.end(), {"--", modelFolders(), prepDir + "/georef.txt", imageDir, prefix});
         if (int s = call(runOrtho, args)) throw std::runtime_error("ortho failed with status " + std::to_string(s));
       }},
      {"tiles", outDir + "/tiles.done", tilesKey, [&] { return fs::exists(webDir + "/index.html"); },
       [&] {
         WebMapOptions options;
         options.threads = threads;
         options.leafletDir = leafletDir;
         const WebMapResult r = writeWebMap(prefix + "_ortho.tif", webDir, options);
         std::cout << "zoom " << r.minZoom << "-" << r.maxZoom << ", " << r.tiles << " tiles in " << webDir << "\n";
       },
       !tiles},
  };

  const int total = static_cast<int>(stages.size());
  // --fresh acts as if a stage before the first had run, which switches off reuse for the whole
  // loop.
  bool redo = fresh;
  for (int i = 0; i < total; ++i) {
    Stage& s = stages[i];
    std::cout << "stage " << i + 1 << "/" << total << " " << s.name;
    // Once a stage runs, the ones after it run too: their inputs are new files.
    if (s.skipped) {
      std::cout << ": skipped, --no-tiles\n";
    } else if (!redo && s.outputs() && readStamp(s.stamp) == s.key()) {
      std::cout << ": reused, inputs unchanged\n";
    } else {
      std::cout << "\n" << std::flush;
      redo = true;
      // The old stamp goes before the work starts. If the stage fails or is interrupted, no stamp
      // is left to vouch for half-written outputs, and the next run repeats it.
      fs::remove(s.stamp, ec);
      s.work();
      // The key is worked out after the stage has run, from the input files as they are then.
      // readStamp reads a single line, so the line break is not part of the comparison.
      writeTextFile(s.stamp, s.key() + "\n");
    }
    std::cout.flush();
    // Skipped and reused stages count too, so the progress reaches 4/4 in a job that succeeds.
    printProgress(i + 1, total);
  }
  std::cout << "orthophoto " << prefix << "_ortho.tif\n";
  if (tiles) std::cout << "viewer " << webDir << "/index.html\n";
  std::cout.flush();
  return 0;
}

}  // namespace skylay
