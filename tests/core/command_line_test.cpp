/*
 * Runs small command declarations against hand-built argument lists and checks the values stored,
 * the status returned and the wording of errors and help. Arguments, options and flags are bound
 * by reference to the test's own variables, so a parse writes straight into them. In these tests
 * nullopt means the command goes on, 0 that help was asked for and 2 that there were too few or
 * too many arguments, while a bad value throws std::runtime_error. The last test calls the number
 * parsers without a command line.
 */
#include "core/command_line.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace skylay {
namespace {

// The initial values serve as the defaults: 7 and 2.5 come back in the help text, and on and off
// start opposite to what their flags set, so a flag that did nothing would show.
struct Parsed {
  std::optional<int> status;
  std::string path, name;
  double size = 2.5;
  int32_t count = 7;
  bool on = true, off = false;
};

Parsed parse(std::vector<std::string> args) {
  Parsed p;
  CommandLine cl("demo", "a command for tests");
  // The checker for --name returns an empty text to accept a word and a reason to refuse it; it
  // stores the word only when it accepts.
  cl.arg("path", p.path, "a path")
      .arg("count", p.count, "how many", Range::between(1, 9))
      .optional()
      .option("--size", "m", p.size, "a size", Range::above(0))
      .option("--name", "text",
              [&p](const std::string& t) { return t == "bad" ? std::string("not a good name") : (p.name = t, ""); },
              "a checked word")
      .flag("--no-on", p.on, "turns on off")
      .flag("--off", p.off, "turns off on");
  // The program name fills argv[0]. It must go in before the pointers are taken, since inserting
  // may move the strings.
  args.insert(args.begin(), "demo");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  p.status = cl.parse(static_cast<int>(argv.size()), argv.data());
  return p;
}

TEST(CommandLineLayer, DeclaredArgumentsOptionsAndFlags) {
  Parsed p = parse({"--size=4", "f", "--no-on", "--off", "--size", "5", "--name", "x"});
  EXPECT_EQ(p.status, std::nullopt);
  EXPECT_EQ(p.path, "f");
  EXPECT_EQ(p.count, 7);  // optional, left at its default
  EXPECT_EQ(p.size, 5);   // the last one counts
  EXPECT_FALSE(p.on);
  EXPECT_TRUE(p.off);
  EXPECT_EQ(p.name, "x");
  // After "--" even "--size" is a plain argument, so it becomes the path and 3 the count.
  p = parse({"--", "--size", "3"});  // "--" ends the options
  EXPECT_EQ(p.path, "--size");
  EXPECT_EQ(p.count, 3);
  EXPECT_EQ(parse({}).status, 2);
  EXPECT_EQ(parse({"f", "3", "4"}).status, 2);
  EXPECT_EQ(parse({"f", "--help"}).status, 0);
  try {
    parse({"f", "--name", "bad"});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "--name: not a good name: bad");
  }
  try {
    // 10 lies just past the range 1 to 9.
    parse({"f", "10"});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "demo: <count> must be from 1 to 9: 10");
  }
}

// What a command hands on to another: the options asked for, in the order given, each
// spelling alike.
TEST(CommandLineLayer, GivenOptionsAreHandedOnInOrder) {
  Parsed p;
  double box[2] = {0, 0};
  CommandLine cl("demo", "a command for tests");
  cl.arg("path", p.path, "a path")
      .option("--size", "m", p.size, "a size")
      .option("--box", {"w", "h"}, box, "a box")
      .flag("--off", p.off, "turns off on");
  // --box takes its first value after the equals sign and its second from the next argument. "-3"
  // is taken as the value of --size despite its dash.
  std::vector<std::string> args{"demo", "--box=1", "2", "f", "--off", "--size", "-3", "--size=--x"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  ASSERT_THROW(cl.parse(static_cast<int>(argv.size()), argv.data()), std::runtime_error);  // "--x" is no number
  args.pop_back();
  argv.pop_back();
  ASSERT_EQ(cl.parse(static_cast<int>(argv.size()), argv.data()), std::nullopt);
  // Asked for as size, box but returned as box, size: the command line sets the order. Nothing of
  // the failed first parse shows.
  const std::vector<GivenOption> given = cl.given({"--size", "--box"});
  ASSERT_EQ(given.size(), 2u);
  EXPECT_EQ(given[0].name, "--box");
  EXPECT_EQ(given[0].values, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(given[1].name, "--size");
  EXPECT_EQ(given[1].values, std::vector<std::string>{"-3"});
  EXPECT_EQ(cl.given({"--off"}).size(), 1u);
  EXPECT_TRUE(cl.given({"--path"}).empty());
}

TEST(CommandLineLayer, HelpShowsDefaultsAndRanges) {
  Parsed p;
  CommandLine cl("demo", "a command for tests");
  cl.arg("count", p.count, "how many", Range::between(1, 9)).optional().option("--size", "m", p.size, "a size",
                                                                                 Range::above(0));
  EXPECT_EQ(cl.usage(), "usage: skylay demo [count] [--size m]\n");
  const std::string help = cl.help();
  EXPECT_NE(help.find("  [count]     how many (default: 7; from 1 to 9)\n"), std::string::npos) << help;
  EXPECT_NE(help.find("  --size m    a size (default: 2.5; > 0)\n"), std::string::npos) << help;
  EXPECT_EQ(cl.optionNames(), std::vector<std::string>{"--size"});
}

TEST(CommandLineLayer, NumbersMustBeWholeAndFinite) {
  const Subject s{"--n"};
  struct Good {
    std::string text;
    double value;
  };
  for (const Good& g : {Good{"+5", 5}, Good{"-0.25", -0.25}, Good{".5", 0.5}, Good{"1e3", 1000}, Good{"-0", 0}})
    EXPECT_EQ(parseNumber(s, g.text), g.value) << g.text;
  EXPECT_EQ(parseInteger(s, "1e3"), 1000);
  EXPECT_EQ(parseInteger(s, "+12"), 12);
  struct Bad {
    std::string text;
    bool integer;
    std::string message;
  };
  // 1e19 and the twenty nines are both above 2^63, about 9.2e18, so no signed 64-bit integer holds
  // them. "0.5e1x" would be 5 without its last letter.
  for (const Bad& b : {Bad{"++5", false, "--n: not a number: ++5"}, Bad{"+-5", false, "--n: not a number: +-5"},
                       Bad{"5 ", false, "--n: not a number: 5 "}, Bad{"1,5", false, "--n: not a number: 1,5"},
                       Bad{"-inf", false, "--n: not a finite number: -inf"},
                       Bad{"1e19", true, "--n: out of range: 1e19"},
                       Bad{"99999999999999999999", true, "--n: out of range: 99999999999999999999"},
                       Bad{"0.5e1x", true, "--n: not a number: 0.5e1x"}}) {
    try {
      // The result is dropped, as only the exception matters; the cast gives both branches one
      // type.
      b.integer ? static_cast<double>(parseInteger(s, b.text)) : parseNumber(s, b.text);
      ADD_FAILURE() << b.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), b.message);
    }
  }
}

}  // namespace
}  // namespace skylay
