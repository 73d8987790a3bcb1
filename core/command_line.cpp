/*
 * Declares a command's arguments and options, prints usage and help from those declarations, and
 * parses the words given. Each declaration stores an item with its texts and a function that
 * writes into the caller's variable, so those variables must outlive parsing. The value a variable
 * holds when declared is generally what help shows as its default. parse first sorts all words
 * into items and then applies them in order; misuse comes back as an exit status, while a bad
 * value throws from fail.
 */
#include "core/command_line.h"

#include <omp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/format.h"

namespace skylay {

namespace {

constexpr size_t kWidth = 100;

// Builds the message for a bad value. An option reads "--name: not a number: abc"; a positional
// joins as a sentence, "<name> is not a number: abc" or "<name> must be >= 1: 0", which is why
// problems about limits start with "must".
[[noreturn]] void fail(const Subject& s, const std::string& problem, const std::string& text) {
  std::string m = s.name;
  if (!s.positional)
    m += ": ";
  else
    m += problem.starts_with("must") ? " " : " is ";
  throw std::runtime_error(m + problem + ": " + text);
}

// Whole values print without a decimal point. The 1e18 bound keeps the cast within int64_t and
// also sends infinities to formatG, as the first test does with NaN.
std::string numberText(double v) {
  if (v == std::floor(v) && std::fabs(v) < 1e18) return std::to_string(static_cast<int64_t>(v));
  return formatG(v, 10);
}

// An infinite limit counts as absent. With neither limit the text is empty, and help then shows no
// range note.
std::string rangeText(const Range& r) {
  const bool lo = std::isfinite(r.min), hi = std::isfinite(r.max);
  if (lo && hi) return "from " + numberText(r.min) + " to " + numberText(r.max);
  if (lo) return (r.minOpen ? "> " : ">= ") + numberText(r.min);
  if (hi) return "<= " + numberText(r.max);
  return "";
}

// The negated comparisons make NaN fail as too low; a plain v < r.min would let it through. The
// upper limit itself is allowed.
void checkRange(const Subject& s, double v, const Range& r, const std::string& text) {
  const bool low = r.minOpen ? !(v > r.min) : !(v >= r.min);
  if (low || v > r.max) fail(s, "must be " + rangeText(r), text);
}

// The whole text as one number of type T; an optional leading plus is allowed.
template <class T>
T parseFloating(const Subject& s, const std::string& text, const Range& r) {
  // std::from_chars does not accept a leading plus, so it is dropped here. The last part of the
  // whole test refuses "+-5", which would otherwise read as -5.
  std::string_view t = text;
  if (t.starts_with('+')) t.remove_prefix(1);
  T v{};
  const char* end = t.data() + t.size();
  const auto [p, ec] = std::from_chars(t.data(), end, v);
  const bool whole = !t.empty() && p == end && !(text.starts_with('+') && t.starts_with('-'));
  // On overflow from_chars still moves p past the number, so "1e999" is reported as out of range
  // and "1e999x" as not a number.
  if (ec == std::errc::result_out_of_range && whole) fail(s, "out of range", text);
  if (ec != std::errc() || !whole) fail(s, "not a number", text);
  // from_chars reads "inf" and "nan" as numbers, so they have to be refused separately.
  if (!std::isfinite(v)) fail(s, "not a finite number", text);
  checkRange(s, static_cast<double>(v), r, text);
  return v;
}

// Wraps text at the page width; continuation lines start with indent blanks.
std::string wrap(const std::string& first, const std::string& text, size_t indent) {
  std::string out = first, word;
  size_t column = first.size();
  // When first ends in a blank, as a padded help label does, the first word follows it directly
  // and gets no second blank.
  bool lineHasWord = !first.empty() && first.back() != ' ';
  auto flush = [&] {
    if (word.empty()) return;
    // At column 95 a word of five letters would end at 101 with its blank, so it moves to the next
    // line. A word on an empty line is written whole even if it is wider than the page.
    if (lineHasWord && column + 1 + word.size() > kWidth) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      lineHasWord = false;
    }
    if (lineHasWord) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    lineHasWord = true;
    word.clear();
  };
  for (char c : text) {
    if (c == ' ')
      flush();
    else
      word += c;
  }
  flush();
  return out + "\n";
}

}  // namespace

double parseNumber(const Subject& subject, const std::string& text, Range range) {
  return parseFloating<double>(subject, text, range);
}

// Plain digits are read exactly as int64_t. Other forms go through a double, so "1e3" gives 1000,
// "2.5" is reported as not whole and "abc" as not a number.
int64_t parseInteger(const Subject& subject, const std::string& text, Range range) {
  std::string_view t = text;
  if (t.starts_with('+')) t.remove_prefix(1);
  int64_t v = 0;
  const char* end = t.data() + t.size();
  const auto [p, ec] = std::from_chars(t.data(), end, v);
  if (ec != std::errc() || p != end || t.empty() || t.starts_with('+')) {
    // Not plain digits: say whether it is a number at all, a fraction or merely long.
    const double d = parseFloating<double>(subject, text, Range::any());
    if (d != std::floor(d)) fail(subject, "not a whole number", text);
    // This is 2^53. Above it a double no longer holds every whole number, so the value might
    // differ from the text.
    if (std::fabs(d) > 9007199254740992.0) fail(subject, "out of range", text);
    v = static_cast<int64_t>(d);
  }
  checkRange(subject, static_cast<double>(v), range, text);
  return v;
}

CommandLine::CommandLine(std::string program, std::string summary)
    : program_(std::move(program)), summary_(std::move(summary)) {}

CommandLine::Item& CommandLine::add(Item item) {
  items_.push_back(std::move(item));
  return items_.back();
}

// Positionals are filled in the order they are declared. No default text is stored here;
// optional() adds "none" when it applies.
CommandLine& CommandLine::arg(std::string name, std::string& target, std::string help) {
  add({name, {}, std::move(help), "", true, optionalFromHere_,
       [&target](std::span<const std::string> v) { target = v[0]; }});
  return *this;
}

// Set the target before declaring it, because its present value becomes the default text. The
// limits are copied into the stored function and checked when parse applies the word.
CommandLine& CommandLine::arg(std::string name, double& target, std::string help, Range range) {
  const std::string declared = rangeText(range);
  const Subject s{program_ + ": <" + name + ">", true};
  add({name, {}, std::move(help), numberText(target), true, optionalFromHere_,
       [&target, s, range](std::span<const std::string> v) { target = parseNumber(s, v[0], range); }});
  items_.back().rangeText = declared;
  return *this;
}

CommandLine& CommandLine::arg(std::string name, int32_t& target, std::string help, Range range) {
  // The text for help is taken before the missing limits are replaced by those of int32_t, so help
  // does not list limits the caller did not set. The replaced limits keep the cast below from
  // overflowing.
  const std::string declared = rangeText(range);
  if (!std::isfinite(range.min)) range.min = std::numeric_limits<int32_t>::min();
  if (!std::isfinite(range.max)) range.max = std::numeric_limits<int32_t>::max();
  const Subject s{program_ + ": <" + name + ">", true};
  add({name, {}, std::move(help), numberText(target), true, optionalFromHere_,
       [&target, s, range](std::span<const std::string> v) {
         target = static_cast<int32_t>(parseInteger(s, v[0], range));
       }});
  items_.back().rangeText = declared;
  return *this;
}

// Marks the last declared positional as optional, stepping over options declared after it, and the
// flag makes later positionals optional too. Required ones therefore have to come first.
CommandLine& CommandLine::optional() {
  optionalFromHere_ = true;
  for (auto it = items_.rbegin(); it != items_.rend(); ++it)
    if (it->positional) {
      it->optional = true;
      if (it->defaultText.empty()) it->defaultText = "none";
      break;
    }
  return *this;
}

CommandLine& CommandLine::option(std::string name, std::string metavar, std::string& target,
                                 std::string help) {
  add({name, {std::move(metavar)}, std::move(help), target.empty() ? "" : target, false, false,
       [&target](std::span<const std::string> v) { target = v[0]; }});
  return *this;
}

// Shared by the options that take one number. The range shown affects the help text alone; store
// has to enforce its own limits, which lets the integer options check tighter ones than they show.
CommandLine& CommandLine::number(std::string name, std::string metavar, std::string help,
                                 std::string defaultText, Range shown, NumberStore store) {
  const Subject s{name, false};
  add({name, {std::move(metavar)}, std::move(help), std::move(defaultText), false, false,
       [s, store = std::move(store)](std::span<const std::string> v) { store(s, v[0]); }});
  items_.back().rangeText = rangeText(shown);
  return *this;
}

// A target that starts as NaN has no default, and help then leaves the note out.
CommandLine& CommandLine::option(std::string name, std::string metavar, double& target,
                                 std::string help, Range range) {
  return number(std::move(name), std::move(metavar), std::move(help),
                std::isnan(target) ? "" : numberText(target), range,
                [&target, range](const Subject& s, const std::string& v) { target = parseNumber(s, v, range); });
}

CommandLine& CommandLine::option(std::string name, std::string metavar, float& target,
                                 std::string help, Range range) {
  return number(std::move(name), std::move(metavar), std::move(help),
                std::isnan(target) ? "" : numberText(target), range,
                [&target, range](const Subject& s, const std::string& v) {
                  // Reading straight into a float reports "1e39" as out of range, and avoids
                  // rounding first to double and then to float.
                  target = parseFloating<float>(s, v, range);
                });
}

CommandLine& CommandLine::option(std::string name, std::string metavar, int32_t& target,
                                 std::string help, Range range) {
  Range limits = range;
  if (!std::isfinite(limits.min)) limits.min = std::numeric_limits<int32_t>::min();
  if (!std::isfinite(limits.max)) limits.max = std::numeric_limits<int32_t>::max();
  return number(std::move(name), std::move(metavar), std::move(help), numberText(target), range,
                [&target, limits](const Subject& s, const std::string& v) {
                  target = static_cast<int32_t>(parseInteger(s, v, limits));
                });
}

CommandLine& CommandLine::option(std::string name, std::string metavar, uint64_t& target,
                                 std::string help, Range range) {
  Range limits = range;
  // The negated test also replaces a minimum of minus infinity or NaN, so no negative value
  // reaches the cast to unsigned. parseInteger caps the value at the int64_t maximum.
  if (!(limits.min >= 0)) limits.min = 0;
  return number(std::move(name), std::move(metavar), std::move(help), std::to_string(target), range,
                [&target, limits](const Subject& s, const std::string& v) {
                  target = static_cast<uint64_t>(parseInteger(s, v, limits));
                });
}

// The number of metavars decides how many words parse takes, and each target gets the value at its
// own place. The span refers to the caller's storage. If the third value is bad, the first two
// targets are already written.
CommandLine& CommandLine::option(std::string name, std::vector<std::string> metavars,
                                 std::span<double> targets, std::string help, Range range) {
  const std::string declared = rangeText(range);
  const Subject s{name, false};
  add({name, std::move(metavars), std::move(help), "", false, false,
       [targets, s, range](std::span<const std::string> v) {
         for (size_t k = 0; k < targets.size() && k < v.size(); ++k)
           targets[k] = parseNumber(s, v[k], range);
       }});
  items_.back().rangeText = declared;
  return *this;
}

// The callback stores the value itself and returns an empty string on success; any other text
// becomes the problem in the error message.
CommandLine& CommandLine::option(std::string name, std::string metavar,
                                 std::function<std::string(const std::string&)> parse,
                                 std::string help) {
  const Subject s{name, false};
  add({name, {std::move(metavar)}, std::move(help), "", false, false,
       [parse = std::move(parse), s](std::span<const std::string> v) {
         const std::string problem = parse(v[0]);
         if (!problem.empty()) fail(s, problem, v[0]);
       }});
  return *this;
}

CommandLine& CommandLine::flag(std::string name, bool& target, std::string help) {
  // The new value is fixed at declaration, so a variable that starts as true is switched off by
  // its flag, and repeating the flag does not switch it back.
  add({name, {}, std::move(help), "", false, false,
       [&target, set = !target](std::span<const std::string>) { target = set; }});
  return *this;
}

// Besides storing the count, this sets the OpenMP thread count for later parallel regions as soon
// as parse applies it. Without the option both stay as they were.
CommandLine& CommandLine::threads(int32_t& target) {
  const Subject s{"--threads", false};
  add({"--threads", {"n"}, "worker threads for the parallel work", "all cores", false, false,
       [&target, s](std::span<const std::string> v) {
         target = static_cast<int32_t>(parseInteger(s, v[0], Range::between(1, 1024)));
         omp_set_num_threads(target);
       }});
  return *this;
}

// Replaces the default of the item declared last, so it must directly follow that declaration.
// With no items it does nothing.
CommandLine& CommandLine::defaultText(std::string text) {
  if (!items_.empty()) items_.back().defaultText = std::move(text);
  return *this;
}

CommandLine& CommandLine::section(std::string title, std::string text) {
  sections_.emplace_back(std::move(title), std::move(text));
  return *this;
}

// Names must match in full; abbreviations are not recognised. If two options share a name, the
// first one declared is found.
const CommandLine::Item* CommandLine::findOption(std::string_view name) const {
  for (const Item& item : items_)
    if (!item.positional && item.name == name) return &item;
  return nullptr;
}

std::string CommandLine::label(const Item& item) const {
  if (item.positional) return item.optional ? "[" + item.name + "]" : "<" + item.name + ">";
  std::string s = item.name;
  for (const std::string& m : item.metavars) s += " " + m;
  return s;
}

std::string CommandLine::usage() const {
  // A program name with a blank or hyphen is taken as the complete command; a single word such as
  // "ortho" becomes "skylay ortho".
  const bool whole = program_.find_first_of(" -") != std::string::npos;
  const std::string head = "usage: " + (whole ? program_ : "skylay " + program_);
  std::string words;
  for (const Item& item : items_) {
    const std::string l = item.positional ? label(item) : "[" + label(item) + "]";
    // A bracketed option stays on one line: glue its blanks while wrapping.
    std::string glued = l;
    for (char& c : glued)
      if (c == ' ') c = '\x1f';
    words += " " + glued;
  }
  std::string out = wrap(head, words, head.size() + 1);
  for (char& c : out)
    if (c == '\x1f') c = ' ';
  return out;
}

std::string CommandLine::help() const {
  std::string out = usage() + "\n" + wrap("", summary_, 0) + "\n";
  size_t column = std::string("-h, --help").size();
  for (const Item& item : items_) column = std::max(column, label(item).size());
  // The help text starts at most 24 columns in. A label of 20 characters still fits beside its
  // text, with two blanks between; one of 21 gets its own line.
  column = std::min<size_t>(column, 20) + 4;
  auto entry = [&](const Item& item) {
    std::string text = item.help;
    std::string notes;
    // A required argument has no default to show.
    if (!item.defaultText.empty() && (!item.positional || item.optional)) notes = "default: " + item.defaultText;
    if (!item.rangeText.empty()) notes += (notes.empty() ? "" : "; ") + item.rangeText;
    if (!notes.empty()) text += " (" + notes + ")";
    std::string first = "  " + label(item);
    // A long label stands on its own line, its help below it.
    std::string lead;
    if (first.size() + 1 >= column) {
      lead = first + "\n";
      first.clear();
    }
    first.resize(column, ' ');
    return lead + wrap(first, text, column);
  };
  bool any = false;
  for (const Item& item : items_)
    if (item.positional) {
      if (!any) out += "arguments:\n";
      any = true;
      out += entry(item);
    }
  out += "options:\n";
  for (const Item& item : items_)
    if (!item.positional) out += entry(item);
  // parse handles help itself, so this item exists for printing alone and needs no function to
  // apply.
  out += entry(Item{"-h, --help", {}, "prints this help", "", false, false, nullptr});
  for (const auto& [title, text] : sections_) {
    out += "\n" + title + ":\n";
    size_t start = 0;
    // Each line of the section is indented by two blanks and is not wrapped. Empty lines stay
    // empty, and a final newline adds no extra line.
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      out += line.empty() ? "\n" : "  " + line + "\n";
      start = end + 1;
    }
  }
  return out;
}

std::vector<std::string> CommandLine::optionNames() const {
  std::vector<std::string> names;
  for (const Item& item : items_)
    if (!item.positional) names.push_back(item.name);
  return names;
}

// Returns matches in command-line order, with repeats kept. The list is empty until parse has
// applied options.
std::vector<GivenOption> CommandLine::given(const std::vector<std::string>& names) const {
  std::vector<GivenOption> out;
  for (const GivenOption& g : given_)
    if (std::find(names.begin(), names.end(), g.name) != names.end()) out.push_back(g);
  return out;
}

// Returns 0 after printing help, 2 on misuse and nothing when the command should go on. Bad values
// are thrown instead.
std::optional<int> CommandLine::parse(int argc, char** argv) {
  given_.clear();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + std::max(argc, 1));
  // Help is looked for before anything else, so it is printed even when other words are wrong, or
  // when the word stands where an option's value would. The search ends at "--".
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "--help" || a == "-h") {
      std::cout << help();
      std::cout.flush();
      return 0;
    }
  }
  auto misuse = [&](const std::string& message) {
    std::cerr << usage();
    if (!message.empty()) std::cerr << message << "\n";
    return 2;
  };
  std::vector<const Item*> positionals;
  for (const Item& item : items_)
    if (item.positional) positionals.push_back(&item);

  // Words are collected first and applied at the end, so misuse returns before a target or the
  // thread count has changed.
  std::vector<std::pair<const Item*, std::vector<std::string>>> given;
  size_t positionalCount = 0;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!optionsEnded && a == "--") {
      optionsEnded = true;
      continue;
    }
    // "-5" is a number; "-gsd" is an option word in the wrong form.
    const bool optionWord =
        !optionsEnded && a.size() > 1 && a[0] == '-' && (a[1] == '-' || std::isalpha(static_cast<unsigned char>(a[1])));
    if (optionWord) {
      // The first "=" splits name from value, so "--name=a=b" gives "a=b". For an option with
      // several values it supplies the first, and the following words the rest.
      const size_t eq = a.find('=');
      const std::string name = a.substr(0, eq);
      const Item* item = findOption(name);
      if (!item) return misuse("unknown option " + name);
      std::vector<std::string> values;
      if (eq != std::string::npos) {
        if (item->metavars.empty()) return misuse(name + " takes no value");
        values.push_back(a.substr(eq + 1));
      }
      // Values are taken as they stand, even with a leading hyphen, so negative numbers work here.
      while (values.size() < item->metavars.size()) {
        if (++i >= args.size()) {
          const size_t n = item->metavars.size();
          return misuse(name + " needs " + (n == 1 ? std::string("a value") : std::to_string(n) + " values"));
        }
        values.push_back(args[i]);
      }
      given.emplace_back(item, std::move(values));
    } else {
      if (positionalCount >= positionals.size()) return misuse("unexpected argument " + a);
      given.emplace_back(positionals[positionalCount++], std::vector<std::string>{a});
    }
  }
  size_t required = 0;
  for (const Item* p : positionals) required += p->optional ? 0 : 1;
  // The empty message prints the usage alone.
  if (positionalCount < required) return misuse("");
  // Applying in command-line order lets the last of a repeated option win. An option is recorded
  // once its value has been accepted.
  for (const auto& [item, values] : given) {
    item->apply(values);
    if (!item->positional) given_.push_back({item->name, values});
  }
  return std::nullopt;
}

}  // namespace skylay
