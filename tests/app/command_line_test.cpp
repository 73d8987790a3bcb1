/*
 * Runs skylay with many command lines and compares exit status, output and error text with what is
 * expected. The help text is the reference: option names are read out of it and held against the
 * usage shown on misuse, the combined list of the run command and the README. The expected status
 * is 0 for help and version, 2 for a command line of the wrong shape, and 1 for a value that is
 * refused or a file that cannot be used.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "support/test_support.h"

namespace skylay::test {
namespace {

// The tests loop over this list, so a command added here must also have its help, a line in the
// top-level help and a README section.
const std::vector<std::string> kCommands = {"prep",  "sfm",     "run",      "ortho", "crop", "clip",
                                            "align", "shift", "satclip", "superres", "tiles"};

// The "--name" words of a usage text, in order.
std::vector<std::string> optionsOf(const std::string& usage) {
  // Finds options that stand right after an opening bracket. In "[--gsd <m>]" the bracket is at 0
  // and the scan stops at the space at 6, so substr(1, 5) gives "--gsd".
  std::vector<std::string> names;
  for (size_t at = usage.find("[--"); at != std::string::npos; at = usage.find("[--", at + 1)) {
    size_t end = at + 3;
    while (end < usage.size() && ((usage[end] >= 'a' && usage[end] <= 'z') || usage[end] == '-')) ++end;
    names.push_back(usage.substr(at + 1, end - at - 1));
  }
  return names;
}

// Words on a command line and the message they give.
struct Case {
  // Either a whole command line or just the words to append to a common one, as the test using it
  // decides.
  std::vector<std::string> args;
  std::string message;
};

// The usage text: the lines up to the first empty one.
std::string usageOf(const std::string& help) { return help.substr(0, help.find("\n\n") + 1); }

std::string lastLine(const std::string& text) {
  // Leaves out one final newline before looking for the previous one. For "usage\nbad\n" end is 9,
  // the newline before it is at 5, and the result is the 3 characters from 6, "bad".
  const size_t end = text.size() - (text.ends_with('\n') ? 1 : 0);
  const size_t start = text.rfind('\n', end - 1);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

TEST(CommandLine, EveryCommandExplainsItself) {
  for (const std::string& cmd : kCommands) {
    const RunResult help = skylay({cmd, "--help"});
    EXPECT_EQ(help.status, 0) << cmd;
    EXPECT_EQ(help.err, "") << cmd;
    // rfind with position 0 can match at the start alone, so this is a "starts with" test; the
    // space after the command name rules out a longer name.
    EXPECT_EQ(help.out.rfind("usage: skylay " + cmd + " ", 0), 0u) << help.out;
    EXPECT_EQ(skylay({"help", cmd}).out, help.out) << cmd;
    EXPECT_EQ(skylay({cmd, "-h"}).out, help.out) << cmd;
    // Help wins wherever it stands, also beside arguments that would fail.
    EXPECT_EQ(skylay({cmd, "a", "--no-such", "--help"}).status, 0) << cmd;
    for (const char* part : {"arguments:\n", "options:\n", "  -h, --help", "example:\n  skylay " })
      EXPECT_NE(help.out.find(part), std::string::npos) << cmd << ": " << part;

    // The usage line shown for misuse is the help's, and each of its options is explained.
    const RunResult bare = skylay({cmd});
    EXPECT_EQ(bare.status, 2) << cmd;
    // The whole error text must equal the usage part, so misuse without arguments prints no
    // further message. usageOf keeps the newline that ends its last line, which this comparison
    // relies on.
    EXPECT_EQ(bare.err, usageOf(help.out)) << cmd;
    const std::string options = help.out.substr(help.out.find("options:\n"));
    // The line break and indent tie the name to the start of an entry, and the trailing space
    // keeps "--gps-only" from passing for "--gps".
    for (const std::string& name : optionsOf(bare.err))
      EXPECT_NE(options.find("\n  " + name + " "), std::string::npos) << cmd << " " << name;
  }
  const std::string ortho = skylay({"ortho", "--help"}).out;
  // Vector equality fixes the order of the options as well as their names, so moving one in the
  // usage line fails here.
  EXPECT_EQ(optionsOf(usageOf(ortho)),
            (std::vector<std::string>{"--gsd", "--dsm-cell", "--seam", "--cache-mb", "--no-color", "--gps",
                                      "--gps-only", "--transform", "--ground-z", "--no-occlusion", "--extent",
                                      "--deflate-level", "--threads"}));
  for (const char* text : {"(default: the photos' native GSD; > 0)", "(default: 0.5; > 0)", "(default: 3000; >= 0)",
                           "(default: all cores)", "cameras.bin", "model_aligner"})
    EXPECT_NE(ortho.find(text), std::string::npos) << text;
  // run takes sfm's and ortho's options as they declare them, and --threads once.
  auto without = [](std::vector<std::string> names, const std::string& name) {
    // The name must be in the list, since erasing at end() is undefined. The list is taken by
    // value, so the caller's copy keeps its --threads.
    names.erase(std::find(names.begin(), names.end(), name));
    return names;
  };
  const std::vector<std::string> sfm = optionsOf(usageOf(skylay({"sfm", "--help"}).out));
  EXPECT_EQ(sfm, (std::vector<std::string>{"--colmap", "--gps-sigma", "--matching", "--max-image-size",
                                           "--no-adjust", "--no-dense", "--dense-cell", "--threads"}));
  // The run command's own options come first, then those of sfm, then those of ortho. Its one
  // --threads stands in this first group, which is why it is taken out of both others.
  std::vector<std::string> run{"--fresh", "--no-tiles", "--threads"};
  for (const auto& names : {without(sfm, "--threads"), without(optionsOf(usageOf(ortho)), "--threads")})
    run.insert(run.end(), names.begin(), names.end());
  const std::string runHelp = skylay({"help", "run"}).out;
  EXPECT_EQ(optionsOf(usageOf(runHelp)), run);
  for (const char* text : {"stage <k>/4 <name>", "PROGRESS <k>/4", "viewer <out_dir>/web/index.html", "tiles.done",
                           "(default: 1 2; > 0)", "(default: 2000; from 100 to 100000)"})
    EXPECT_NE(runHelp.find(text), std::string::npos) << text;
  const std::string sfmHelp = skylay({"help", "sfm"}).out;
  for (const char* text : {"model <model_dir>/0", "feature_extractor.log", "colmap_camera.txt",
                           "(default: the cores this process may"})
    EXPECT_NE(sfmHelp.find(text), std::string::npos) << text;
  const std::string align = skylay({"help", "align"}).out;
  for (const char* text : {"tiles.txt", "SHIFT <east> <north> <ncc> <spread> <ok>", "spread", "ok  "})
    EXPECT_NE(align.find(text), std::string::npos) << text;
  const std::string superres = skylay({"help", "superres"}).out;
  for (const char* text : {"input \"lr\": float 1x4x128x128", "output \"sr\": float 1x4x512x512",
                           "512 x 512 float32 little-endian", "raster's own coordinates"})
    EXPECT_NE(superres.find(text), std::string::npos) << text;
  EXPECT_NE(skylay({"help", "clip"}).out.find("\"lon lat\" pairs in WGS 84 degrees"), std::string::npos);
}

TEST(CommandLine, TopLevelHelpUsageAndVersion) {
  const RunResult help = skylay({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  // The leading indent and trailing space matter because some names contain others: "clip" must
  // not be found inside "satclip".
  for (const std::string& cmd : kCommands) EXPECT_NE(help.out.find("\n  " + cmd + " "), std::string::npos) << cmd;
  for (const char* step : {"1. skylay prep", "2. structure from motion", "3. skylay ortho"})
    EXPECT_NE(help.out.find(step), std::string::npos) << step;
  EXPECT_EQ(skylay({"-h"}).out, help.out);
  EXPECT_EQ(skylay({"help"}).out, help.out);

  const RunResult bare = skylay({});
  EXPECT_EQ(bare.status, 2);
  // Compares the first line alone; the text after it is left out here.
  EXPECT_EQ(bare.err.substr(0, bare.err.find('\n')), "usage: skylay prep|sfm|run|ortho|crop|clip|align|shift|satclip|superres|tiles ...");
  EXPECT_EQ(bare.out, "");

  // An unknown word gives status 2 both as the topic of help and as an option before any command,
  // with one line and no usage text.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"help", "orth"}, {"--verbose"}}) {
    const RunResult r = skylay(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, args[0] == "help" ? "unknown command orth\n" : "unknown option --verbose\n");
  }

  const RunResult version = skylay({"--version"});
  EXPECT_EQ(version.status, 0);
  // One "name version" line per component; std::regex is avoided, as g++ 12 warns inside it.
  std::istringstream lines(version.out);
  std::vector<std::string> names;
  // Reads words in pairs, so a component without a number would shift the pairs after it and show
  // up in the name or number checks. Line breaks are invisible to >>, hence the separate count of
  // four newlines below.
  for (std::string name, number; lines >> name >> number;) {
    names.push_back(name);
    EXPECT_TRUE(!number.empty() && std::isdigit(static_cast<unsigned char>(number[0])) &&
                number.find_first_not_of("0123456789.") == std::string::npos)
        << version.out;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"skylay", "libtiff", "PROJ", "libjpeg-turbo"})) << version.out;
  EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 4) << version.out;
}

TEST(CommandLine, MisuseGivesTheUsageLineAndNamesTheWord) {
  // The second case also holds a malformed value, --gsd=0.05x, ahead of the unknown -gsd. The
  // unknown option is what gets reported, so the shape of the whole line is checked before any
  // value is converted.
  const Case cases[] = {
      {{"ortho", "m", "g", "i", "o", "--no-colour"}, "unknown option --no-colour"},
      {{"ortho", "--gsd=0.05x", "m", "g", "i", "o", "-gsd", "0.05"}, "unknown option -gsd"},
      {{"ortho", "m", "g", "i", "o", "0.05"}, "unexpected argument 0.05"},
      {{"ortho", "m", "g", "i", "o", "--no-color=yes"}, "--no-color takes no value"},
      {{"ortho", "m", "g", "i", "o", "--extent", "1", "2", "3"}, "--extent needs 4 values"},
      {{"clip", "a", "b", "c", "--threads"}, "--threads needs a value"},
      {{"shift", "a.tif", "1", "2", "3"}, "unexpected argument 3"},
      {{"satclip", "a", "b", "--ring", "r"}, "unknown option --ring"},
  };
  for (const Case& c : cases) {
    const RunResult r = skylay(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err.rfind("usage: skylay " + c.args[0] + " ", 0), 0u) << r.err;
    // Several usage texts may differ in length, so the message is looked for at the end of the
    // error text and not at a fixed line.
    EXPECT_EQ(lastLine(r.err), c.message);  // the line after the usage line
    EXPECT_EQ(r.out, "");
  }
}

TEST(CommandLine, MalformedAndOutOfRangeValuesNameTheOptionAndTheText) {
  // All checked before any file is opened, so the paths need not exist. The words follow
  // an ortho command line.
  const std::vector<std::string> ortho = {"ortho", "m", "g", "i", "o"};
  // The text after the last colon is the value exactly as typed, including a leading space or
  // nothing at all. A value with a minus sign, such as -0.05, is taken as the option's value and
  // then fails its range. 1e400 is beyond the largest double, about 1.8e308, and is told apart
  // from a typed "inf". With --extent the message quotes the one bad value of the four.
  const Case cases[] = {
      {{"--gsd", "5cm"}, "--gsd: not a number: 5cm"},
      {{"--gsd=abc"}, "--gsd: not a number: abc"},
      {{"--gsd", "1m 2m"}, "--gsd: not a number: 1m 2m"},
      {{"--gsd", " 0.05"}, "--gsd: not a number:  0.05"},
      {{"--gsd="}, "--gsd: not a number: "},
      {{"--gsd", "0x10"}, "--gsd: not a number: 0x10"},
      {{"--gsd", "0"}, "--gsd: must be > 0: 0"},
      {{"--gsd", "-0.05"}, "--gsd: must be > 0: -0.05"},
      {{"--gsd", "inf"}, "--gsd: not a finite number: inf"},
      {{"--dsm-cell", "nan"}, "--dsm-cell: not a finite number: nan"},
      {{"--dsm-cell", "0"}, "--dsm-cell: must be > 0: 0"},
      {{"--seam", "-0.01"}, "--seam: must be >= 0: -0.01"},
      {{"--ground-z", "1e400"}, "--ground-z: out of range: 1e400"},
      {{"--cache-mb", "-5"}, "--cache-mb: must be >= 0: -5"},
      {{"--cache-mb", "1.5"}, "--cache-mb: not a whole number: 1.5"},
      {{"--cache-mb", "lots"}, "--cache-mb: not a number: lots"},
      {{"--threads", "0"}, "--threads: must be from 1 to 1024: 0"},
      {{"--threads", "2.5"}, "--threads: not a whole number: 2.5"},
      {{"--extent", "1", "2", "x", "4"}, "--extent: not a number: x"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = ortho;
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = skylay(args);
    // Status 1, not 2: the line had the right shape, so the error stands alone without a usage
    // text.
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.err, "error: " + c.message + "\n");
    EXPECT_EQ(r.out, "");
  }
  // Well-formed variants of the same kinds pass the parser and reach the first file.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--gsd=+5e-2", "--cache-mb", "1e3", "--ground-z=-3", "--threads=2"},
        {"--extent", "-1", "-2.5", ".5", "4", "--seam", "0"}}) {
    std::vector<std::string> args = ortho;
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult r = skylay(args);
    // The run still fails, because "m" and the other paths are placeholders. What counts is that
    // the message does not begin with an option's name. The forms let through include +5e-2 for
    // 0.05, 1e3 as the whole number 1000, and .5 without a leading zero.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("error: --"), std::string::npos) << r.err;
  }
}

TEST(CommandLine, PositionalNumbersAreCheckedWhole) {
  // Messages name a positional argument by its placeholder in the usage line, with the command in
  // front; the --offset case shows that options keep the shorter form. The -3 given for <out_px>
  // is read as a number out of range, not as an unknown option.
  const Case cases[] = {
      {{"shift", "a.tif", "1.5m", "0"}, "shift: <east_m> is not a number: 1.5m"},
      {{"shift", "a.tif", "1", "nan"}, "shift: <north_m> is not a finite number: nan"},
      {{"crop", "a.tif", "x", "46", "40", "c.jpg"}, "crop: <lon> is not a number: x"},
      {{"crop", "a.tif", "14.5", "46", "40m", "c.jpg"}, "crop: <size_m> is not a number: 40m"},
      {{"crop", "a.tif", "200", "46", "40", "c.jpg"}, "crop: <lon> must be from -180 to 180: 200"},
      {{"crop", "a.tif", "14.5", "46", "40", "c.jpg", "-3"}, "crop: <out_px> must be from 1 to 65500: -3"},
      {{"superres", "a", "b", "c", "d", "--offset", "1000DN"}, "--offset: not a number: 1000DN"},
  };
  for (const Case& c : cases) {
    const RunResult r = skylay(c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.err, "error: " + c.message + "\n");
  }
}

// The README's section of each command shows the program's own usage text and example, and
// mentions every option.
TEST(CommandLine, ReadmeSaysWhatTheHelpSays) {
  // The README is read from the source folder named at build time, so the test needs that folder
  // where it runs.
  const std::string readme = readFile(std::string(SKYLAY_SOURCE_DIR) + "/README.md");
  for (const std::string& cmd : kCommands) {
    const std::string help = skylay({cmd, "--help"}).out;
    const size_t start = readme.find("\n### " + cmd + "\n");
    ASSERT_NE(start, std::string::npos) << cmd;
    // "\n### " is 5 characters long, so the search starts behind this heading's own hashes and
    // stops at the next heading of any level. For the last section end is npos, and the oversized
    // length makes substr run to the end of the text.
    const size_t end = readme.find("\n#", start + 5);
    const std::string section = readme.substr(start, end - start);
    std::istringstream usage(usageOf(help));
    for (std::string line; std::getline(usage, line);)
      if (!line.empty()) {
        // Four spaces are Markdown's indent for a code block; the rest of the line must match the
        // help to the character.
        EXPECT_NE(section.find("    " + line + "\n"), std::string::npos) << cmd << ": " << line;
      }
    // "example:\n  " is 11 characters long, so the text starts at the command itself, without the
    // indent the help gives it.
    const std::string example = help.substr(help.find("example:\n  ") + 11);
    const std::string firstExample = example.substr(0, example.find('\n'));
    EXPECT_NE(section.find("    " + firstExample + "\n"), std::string::npos) << cmd << ": " << firstExample;
    for (const std::string& name : optionsOf(usageOf(help)))
      EXPECT_NE(section.find("`" + name), std::string::npos) << cmd << " " << name;
  }
}

}  // namespace
}  // namespace skylay::test
