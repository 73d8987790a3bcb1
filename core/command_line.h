#pragma once
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace skylay {

// The values a number may take; bounds are inclusive unless marked open. Every number
// must also be finite.
struct Range {
  double min = -std::numeric_limits<double>::infinity();
  double max = std::numeric_limits<double>::infinity();
  bool minOpen = false;

  static Range any() { return {}; }
  static Range above(double v) { return {v, std::numeric_limits<double>::infinity(), true}; }
  static Range atLeast(double v) { return {v, std::numeric_limits<double>::infinity(), false}; }
  static Range between(double lo, double hi) { return {lo, hi, false}; }
};

// What a number on the command line belongs to, as messages name it.
struct Subject {
  std::string name;  // "--gsd", or "crop: <lon>"
  bool positional = false;
};

// An option as the command line gave it: "--gsd=0.05" and "--gsd 0.05" are both
// {"--gsd", {"0.05"}}.
struct GivenOption {
  std::string name;
  std::vector<std::string> values;
};

// One command's arguments and options, declared once: the declaration parses and checks
// the command line and writes the usage line and the help text.
//
//   CommandLine cl("shift", "moves a GeoTIFF's georeferencing in place");
//   cl.arg("tif", path, "the GeoTIFF to change").arg("east_m", east, "metres east");
//   if (auto status = cl.parse(argc, argv)) return *status;
//
// Options are "--name value" or "--name=value", before, between or after the positional
// arguments; "--" ends the options. A target's value at declaration is its default.
class CommandLine {
 public:
  // program: what the usage line names ("shift" gives "usage: skylay shift ...", a name
  // with a blank or a dash is taken whole); summary: one sentence for the help.
  CommandLine(std::string program, std::string summary);

  // Positional arguments in order; all required unless optional() follows.
  CommandLine& arg(std::string name, std::string& target, std::string help);
  CommandLine& arg(std::string name, double& target, std::string help, Range range = {});
  CommandLine& arg(std::string name, int32_t& target, std::string help, Range range = {});
  // Marks the last positional argument and every later one as optional.
  CommandLine& optional();

  // An option with one value; metavar is the value's unit or kind ("m", "MiB", "file").
  CommandLine& option(std::string name, std::string metavar, std::string& target, std::string help);
  CommandLine& option(std::string name, std::string metavar, double& target, std::string help,
                      Range range = {});
  CommandLine& option(std::string name, std::string metavar, float& target, std::string help,
                      Range range = {});
  CommandLine& option(std::string name, std::string metavar, int32_t& target, std::string help,
                      Range range = {});
  CommandLine& option(std::string name, std::string metavar, uint64_t& target, std::string help,
                      Range range = Range::atLeast(0));
  // An option with several numbers, one metavar each.
  CommandLine& option(std::string name, std::vector<std::string> metavars, std::span<double> targets,
                      std::string help, Range range = {});
  // An option read by the command's own parser, which returns an empty string when the text
  // is good and else the problem ("not WxH pixels"), reported as "--name: problem: text".
  CommandLine& option(std::string name, std::string metavar,
                      std::function<std::string(const std::string&)> parse, std::string help);
  // An option without a value that turns the target to the opposite of its default.
  CommandLine& flag(std::string name, bool& target, std::string help);
  // The common "--threads n" option: 0 (the default) keeps all cores.
  CommandLine& threads(int32_t& target);

  // Replaces the default shown in the help for the last declaration ("the native GSD").
  CommandLine& defaultText(std::string text);
  // A titled block of help text (the files read, the output, an example), kept as written.
  CommandLine& section(std::string title, std::string text);

  // Parses argv[1...] (argv[0] is the command word). Returns nothing when the command
  // should run; 0 after printing the help ("--help" or "-h" anywhere); 2 after printing
  // the usage line (and what is wrong) for misuse: a missing or surplus argument, an
  // unknown option, an option without its value. Throws a one-line error naming the option
  // or argument for a value that is not a number or out of its range.
  std::optional<int> parse(int argc, char** argv);

  std::string usage() const;
  std::string help() const;
  // Every option name, in declaration order (for tests and documentation checks).
  std::vector<std::string> optionNames() const;
  // After parse: the options among `names` that were given, in the order given, to be handed
  // on to another command that declares the same options.
  std::vector<GivenOption> given(const std::vector<std::string>& names) const;

 private:
  struct Item {
    std::string name;
    std::vector<std::string> metavars;  // options: one per value; empty for a flag
    std::string help;
    std::string defaultText;
    bool positional = false;
    bool optional = false;
    // Converts the values and stores them; throws for a bad value.
    std::function<void(std::span<const std::string>)> apply;
    std::string rangeText = {};  // "> 0"; empty when any number goes
  };
  using NumberStore = std::function<void(const Subject&, const std::string&)>;
  Item& add(Item item);
  // One option with one number: shown is the range the help states.
  CommandLine& number(std::string name, std::string metavar, std::string help, std::string defaultText,
                      Range shown, NumberStore store);
  std::string label(const Item& item) const;
  const Item* findOption(std::string_view name) const;

  std::string program_;
  std::string summary_;
  std::vector<Item> items_;
  std::vector<std::pair<std::string, std::string>> sections_;
  std::vector<GivenOption> given_;
  bool optionalFromHere_ = false;
};

// Strict number parsing for command lines: the whole text must be one finite number in
// the range. The message names the subject: an option ("--gsd: not a number: 5cm") or a
// positional argument ("crop: <lon> is not a number: x", "crop: <out_px> must be >= 1: 0").
double parseNumber(const Subject& subject, const std::string& text, Range range = {});
int64_t parseInteger(const Subject& subject, const std::string& text, Range range = {});

}  // namespace skylay
