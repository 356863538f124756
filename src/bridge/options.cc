/*
 * Turns the argument list into bridgeOptions, driven by one table whose rows hold an option's
 * name, its usage line and the function that stores its value. parseOptions walks the arguments
 * from left to right, finds each name in the table and hands the value to that row's setter, which
 * answers with nothing or with the reason for refusal. The first refusal ends parsing through
 * failed, which puts the message before the usage text. Nothing is printed here and the process is
 * not ended: the caller acts on the returned parseOutcome.
 */
#include "bridge/options.h"

#include <array>
#include <charconv>
#include <optional>
#include <string_view>

#include "bridge/server.h"
#include "text/format.h"

namespace halvren {
namespace {

// One declared option. `set` stores a value and returns the reason it was refused, if it was.
// A text option names its field, whose initial value the usage text shows as the default; a
// switch has none. An unlisted option takes a value and stays out of the usage text, whose
// lines are fixed.
struct declaredFlag {
  std::string_view name;
  std::string_view usage;
  std::string bridgeOptions::*text;
  // A plain function pointer, so the lambdas in the table must capture nothing.
  std::optional<std::string> (*set)(bridgeOptions&, std::string_view value);
  bool listed = true;
  // A null `text` is not enough to tell a switch: clients has one too, as its field is a number. A
  // listed row without a text field therefore counts as a switch and would never take the next
  // argument as its value.
  bool isSwitch() const { return text == nullptr && listed; }
};

std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False")
    return false;
  return std::nullopt;
}

// The field keeps its old value when the text is refused.
std::optional<std::string> setSwitch(bool& field, std::string_view value) {
  std::optional<bool> b = parseBool(value);
  if (!b) return "parse error";
  field = *b;
  return std::nullopt;
}

std::optional<std::string> setClients(bridgeOptions& o, std::string_view v) {
  std::size_t n = 0;
  const char* end = v.data() + v.size();
  // An unsigned target accepts no sign, so "-1" is a parse error and not a range error. On
  // overflow `ptr` still moves past all the digits, so a number too long for size_t passes the
  // next check and gets the range message, while "2x" stops at the x.
  auto [ptr, ec] = std::from_chars(v.data(), end, n);
  if (v.empty() || ec == std::errc::invalid_argument || ptr != end) return "parse error";
  if (ec == std::errc::result_out_of_range || n < 1 || n > maxClients) {
    return "value out of range (1 to " + std::to_string(maxClients) + ")";
  }
  o.clients = n;
  return std::nullopt;
}

// Sorted by name: the usage text lists them in this order.
constexpr std::array<declaredFlag, 5> flags{{
    {"clients", "", nullptr, setClients, false},
    {"list", "list serial ports and exit", nullptr,
     [](bridgeOptions& o, std::string_view v) { return setSwitch(o.list, v); }},
    {"listen", "loopback address and TCP port", &bridgeOptions::listen,
     [](bridgeOptions& o, std::string_view v) -> std::optional<std::string> {
       o.listen = std::string(v);
       return std::nullopt;
     }},
    {"port", "meter's serial port (COM5, /dev/cu.usbmodem\u2026, /dev/ttyACM0)",
     &bridgeOptions::port,
     [](bridgeOptions& o, std::string_view v) -> std::optional<std::string> {
       o.port = std::string(v);
       return std::nullopt;
     }},
    {"verbose", "log SCPI commands", nullptr,
     [](bridgeOptions& o, std::string_view v) { return setSwitch(o.verbose, v); }},
}};

const declaredFlag* findFlag(std::string_view name) {
  for (const declaredFlag& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Starts from a fresh outcome, so options accepted before the bad one are not carried along.
parseOutcome failed(std::string message) {
  parseOutcome out;
  out.exitStatus = 2;
  out.output = std::move(message) + "\n" + usageText();
  return out;
}

}  // namespace

std::string usageText() {
  std::string out =
      "Halvren Serial Debug to SCPI-over-TCP bridge\n"
      "Usage: halvren-scpi -port PORT [options] | halvren-scpi -list\n";
  const bridgeOptions defaults;
  for (const declaredFlag& f : flags) {
    if (!f.listed) continue;
    out.append("  -").append(f.name);
    if (!f.isSwitch()) out += " string";
    out.append("\n    \t").append(f.usage);
    // The switch test must come first: a switch has a null member pointer, which must not be
    // applied.
    if (!f.isSwitch() && !(defaults.*f.text).empty()) {
      out.append(" (default ").append(quote(defaults.*f.text)).append(")");
    }
    out += '\n';
  }
  return out;
}

// A repeated option overwrites the earlier value, so the last one wins.
parseOutcome parseOptions(const std::vector<std::string>& args) {
  parseOutcome out;
  std::size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone and positional arguments are kept
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg.size() == 2 && dashes == 2) {
      ++i;  // "--" ends the options and is dropped
      break;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failed("bad flag syntax: " + std::string(arg));
    }
    // Past the option itself now, so args[i] is the candidate for a separate value.
    ++i;
    std::optional<std::string_view> value;
    // Only the first '=' splits, so "-port=a=b" stores "a=b". The name cannot become empty, as a
    // leading '=' was refused above.
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const declaredFlag* flag = findFlag(name);
    if (flag == nullptr) {
      // Reached only when the table has no such name, so a row called "h" or "help" would take
      // precedence.
      if (name == "h" || name == "help") {
        out.exitStatus = 0;
        out.output = usageText();
        return out;
      }
      return failed("flag provided but not defined: -" + std::string(name));
    }
    // A switch never consumes the next argument: in "-verbose x" the x is positional and ends the
    // options.
    if (flag->isSwitch()) {
      if (value) {
        if (auto why = flag->set(out.values, *value)) {
          return failed("invalid boolean value " + quote(*value) + " for -" + std::string(name) +
                        ": " + *why);
        }
      } else if (auto why = flag->set(out.values, "true")) {
        return failed("invalid boolean flag " + std::string(name) + ": " + *why);
      }
      continue;
    }
    // "-port=" has a value, the empty one, and takes nothing more. Without '=' the next argument
    // is taken whatever it looks like, even with a leading dash.
    if (!value) {
      if (i == args.size()) return failed("flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    if (auto why = flag->set(out.values, *value)) {
      return failed("invalid value " + quote(*value) + " for flag -" + std::string(name) + ": " +
                    *why);
    }
  }
  out.values.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

}  // namespace halvren
