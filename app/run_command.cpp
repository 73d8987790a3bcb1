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

#include "core/progress.h"
#include "core/text_file.h"
#include "ortho/ortho_command.h"
#include "prep/photo_list.h"
#include "prep/prep_command.h"
#include "sfm/sfm_command.h"

namespace skylay {

namespace {

namespace fs = std::filesystem;

const char* kUsage =
    "usage: skylay run <image_dir> <out_dir> [--fresh] [--colmap path] [--threads n] "
    "[--no-adjust] [--gps-sigma h v] [--matching m] [--max-image-size px] [ortho options]\n";

// The options handed on to a stage, with the number of values each takes; the stage checks
// the values themselves.
struct Passing {
  const char* word;
  int values;
};
constexpr Passing kSfmOptions[] = {{"--colmap", 1},   {"--threads", 1},        {"--gps-sigma", 2},
                                   {"--matching", 1}, {"--max-image-size", 1}, {"--no-adjust", 0}};
constexpr Passing kOrthoOptions[] = {{"--gsd", 1},      {"--dsm-cell", 1},     {"--seam", 1},
                                     {"--cache-mb", 1}, {"--no-color", 0},     {"--gps", 1},
                                     {"--gps-only", 0}, {"--transform", 1},    {"--ground-z", 1},
                                     {"--no-occlusion", 0}, {"--extent", 4}};

// Moves an option and its values from argv[i...] to `to`; false when argv[i] is not one of `options`.
template <size_t N>
bool take(const Passing (&options)[N], int argc, char** argv, int& i, std::vector<std::string>& to) {
  const std::string arg = argv[i];
  for (const Passing& o : options) {
    if (arg != o.word) continue;
    if (i + o.values >= argc)
      throw std::runtime_error(arg + " needs " + std::to_string(o.values) + (o.values == 1 ? " value" : " values"));
    for (int k = 0; k <= o.values; ++k) to.push_back(argv[i + k]);
    i += o.values;
    return true;
  }
  return false;
}

// FNV-1a: a stamp of a stage's inputs, not a security measure.
uint64_t fnv1a(const std::string& text, uint64_t h = 1469598103934665603ull) {
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::string hex(uint64_t v) {
  std::ostringstream s;
  s << std::hex << v;
  return s.str();
}

// The photos as the stages see them: names, sizes and modification times.
std::string photosFingerprint(const std::string& imageDir, const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) {
    struct stat st {};
    if (::stat((imageDir + "/" + n).c_str(), &st) != 0) throw std::runtime_error("cannot open " + imageDir + "/" + n);
    text += n + '\n' + std::to_string(st.st_size) + ' ' + std::to_string(st.st_mtim.tv_sec) + '.' +
            std::to_string(st.st_mtim.tv_nsec) + '\n';
  }
  return text;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return path + '\n' + s.str();
}

// Calls a command entry with an argument vector built here.
int call(int (*entry)(int, char**), std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return entry(static_cast<int>(args.size()), argv.data());
}

std::string readStamp(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

}  // namespace

int runRun(int argc, char** argv) {
  std::vector<std::string> positional, sfmArgs, orthoArgs;
  bool fresh = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--fresh") {
      fresh = true;
      continue;
    }
    if (take(kSfmOptions, argc, argv, i, sfmArgs) || take(kOrthoOptions, argc, argv, i, orthoArgs)) continue;
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) throw std::runtime_error("unknown option " + arg);
    positional.push_back(arg);
  }
  if (positional.size() < 2) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string imageDir = positional[0], outDir = positional[1];
  const std::string prepDir = outDir + "/prep", modelDir = outDir + "/model", prefix = outDir + "/site";
  std::error_code ec;
  fs::create_directories(outDir, ec);
  if (!fs::is_directory(outDir)) throw std::runtime_error("cannot create " + outDir);

  const std::vector<std::string> photos = listPhotoFiles(imageDir);
  std::string list;
  for (const std::string& n : photos) list += n + "\n";
  const std::string photoKey = photosFingerprint(imageDir, photos);

  struct Stage {
    const char* name;
    std::string stamp;                  // file that records the inputs of the finished stage
    std::function<std::string()> key;   // the inputs as they stand now
    std::function<bool()> outputs;      // the outputs are there
    std::function<void()> work;
  };
  auto prepKey = [&] { return hex(fnv1a(photoKey + fs::absolute(imageDir).string())); };
  auto sfmKey = [&] {
    std::string k = prepKey();
    for (const char* f : {"use.txt", "camera.txt", "colmap_camera.txt", "georef.txt"}) k += fileText(prepDir + "/" + f);
    // The thread count changes how fast, not what: it does not make a model stale.
    for (size_t i = 0; i < sfmArgs.size(); ++i) {
      if (sfmArgs[i] == "--threads") {
        ++i;
        continue;
      }
      k += sfmArgs[i] + '\n';
    }
    return hex(fnv1a(k));
  };
  auto modelFolders = [&] {
    std::string folders;
    for (int i = 0; fs::exists(modelDir + "/" + std::to_string(i) + "/images.txt"); ++i)
      folders += (i ? "," : "") + modelDir + "/" + std::to_string(i);
    return folders;
  };
  auto orthoKey = [&] {
    std::string k = sfmKey();
    for (int i = 0; fs::exists(modelDir + "/" + std::to_string(i)); ++i)
      for (const char* f : {"cameras.txt", "images.txt", "points3D.txt"})
        k += fileText(modelDir + "/" + std::to_string(i) + "/" + f);
    k += fileText(prepDir + "/gps.txt");
    for (const std::string& a : orthoArgs) k += a + '\n';
    return hex(fnv1a(k));
  };

  std::vector<Stage> stages{
      {"prep", outDir + "/prep.done", prepKey, [&] { return fs::exists(prepDir + "/georef.txt"); },
       [&] {
         writeTextFile(outDir + "/list.txt", list);
         if (int s = call(runPrep, {"prep", imageDir, outDir + "/list.txt", prepDir})) throw std::runtime_error("prep failed with status " + std::to_string(s));
       }},
      {"sfm", outDir + "/sfm.done", sfmKey, [&] { return !modelFolders().empty(); },
       [&] {
         std::vector<std::string> args{"sfm", imageDir, prepDir, modelDir};
         args.insert(args.end(), sfmArgs.begin(), sfmArgs.end());
         if (int s = call(runSfm, args)) throw std::runtime_error("sfm failed with status " + std::to_string(s));
       }},
      {"ortho", outDir + "/ortho.done", orthoKey, [&] { return fs::exists(prefix + "_ortho.tif"); },
       [&] {
         std::vector<std::string> args{"ortho", modelFolders(), prepDir + "/georef.txt", imageDir, prefix,
                                       "--gps", prepDir + "/gps.txt"};
         args.insert(args.end(), orthoArgs.begin(), orthoArgs.end());
         if (int s = call(runOrtho, args)) throw std::runtime_error("ortho failed with status " + std::to_string(s));
       }},
  };

  const int total = static_cast<int>(stages.size());
  bool redo = fresh;
  for (int i = 0; i < total; ++i) {
    Stage& s = stages[i];
    std::cout << "stage " << i + 1 << "/" << total << " " << s.name;
    // Once a stage runs, the ones after it run too: their inputs are new files.
    if (!redo && s.outputs() && readStamp(s.stamp) == s.key()) {
      std::cout << ": reused, inputs unchanged\n";
    } else {
      std::cout << "\n" << std::flush;
      redo = true;
      fs::remove(s.stamp, ec);
      s.work();
      writeTextFile(s.stamp, s.key() + "\n");
    }
    std::cout.flush();
    printProgress(i + 1, total);
  }
  std::cout << "orthophoto " << prefix << "_ortho.tif\n";
  return 0;
}

}  // namespace skylay
