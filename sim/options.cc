/*
 * Turns the command line into simOptions and builds the usage text, both driven by one table of
 * options. parseOptions() finds the row by name and calls its setter, which stores the value after
 * any check it needs; usageText() runs the same rows over a default-constructed simOptions to show
 * the defaults. The identify reply depends on several options, so it is put together after the
 * last argument.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

namespace halvren::sim {
namespace {

constexpr std::pair<std::string_view, meterMode> modeWords[] = {
    {"dmm", meterMode::dmm}, {"scope", meterMode::scope}, {"gen", meterMode::gen}};

// Accepts plain decimal digits only, from 0 to max. For an unsigned type from_chars takes no sign,
// so "-1" and "+1" fail; "12x" stops at the x, short of the end, and a number beyond 64 bits sets
// ec.
result<std::uint64_t> unsignedValue(std::string_view name, const std::string& v,
                                    std::uint64_t max) {
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n > max)
    return fail("invalid value \"" + v + "\" for -" + std::string(name));
  return n;
}

// One option: the word its value is shown as and what it does in the usage text, the default
// the usage text shows (none without `shown`), and how a value is stored.
struct simOption {
  std::string_view name;
  std::string_view value;
  std::string_view usage;
  std::string (*shown)(const simOptions& defaults);
  result<> (*set)(simOptions& o, std::string_view name, const std::string& v);
};

template <std::string simOptions::*field>
result<> setText(simOptions& o, std::string_view, const std::string& v) {
  o.*field = v;
  return {};
}

// A whole number from 0 to `max` into the field `at` gives.
template <typename T, T& (*at)(simOptions&), std::uint64_t max>
result<> setNumber(simOptions& o, std::string_view name, const std::string& v) {
  auto n = unsignedValue(name, v, max);
  if (!n) return fail(n.error());
  // The conversion to T is not checked here, so max has to fit T.
  at(o) = T(*n);
  return {};
}

// These accessors give setNumber its target as a template argument; a pointer to member, as
// setText uses, cannot reach a field nested in state.
std::uint32_t& baud(simOptions& o) { return o.baud; }
std::uint64_t& seed(simOptions& o) { return o.state.seed; }
std::chrono::milliseconds& singleDelay(simOptions& o) { return o.state.scope.singleDelay; }
std::chrono::milliseconds& settle(simOptions& o) { return o.state.dmm.settle; }
constexpr std::uint64_t maxMillis = 3'600'000;

result<> setIdentify(simOptions& o, std::string_view, const std::string& v) {
  o.identify = v;
  return {};
}

result<> addFault(simOptions& o, std::string_view, const std::string& v) {
  // Kept as text: run() hands each one to applyFault() in order, which is where a bad fault is
  // found.
  o.faults.push_back(v);
  return {};
}

std::string modeShown(const simOptions& d) {
  for (const auto& [word, mode] : modeWords) {
    if (mode == d.state.mode) return std::string(word);
  }
  return {};
}

result<> setMode(simOptions& o, std::string_view name, const std::string& v) {
  for (const auto& [word, mode] : modeWords) {
    if (word != v) continue;
    o.state.mode = mode;
    return {};
  }
  return fail("invalid value \"" + v + "\" for -" + std::string(name));
}

// A null function in the fourth place means no default is shown. The baud cap of 100,000,000 still
// leaves serialLine a whole 100 ns per byte.
const simOption table[] = {
    {"product", "WORD", "first identify field", [](const simOptions& d) { return d.product; },
     setText<&simOptions::product>},
    {"model", "TEXT", "model", [](const simOptions& d) { return d.model; },
     setText<&simOptions::model>},
    {"firmware", "TEXT", "firmware", [](const simOptions& d) { return d.firmware; },
     setText<&simOptions::firmware>},
    {"identify", "TEXT", "the whole identify reply, overriding the three above", nullptr,
     setIdentify},
    {"mode", "dmm|scope|gen", "initial mode", modeShown, setMode},
    {"fault", "FAULT", "initial fault, as the control command takes it (repeatable)", nullptr,
     addFault},
    {"baud", "N", "pace requests and replies at N baud, 10 bits per byte",
     [](const simOptions& d) { return std::to_string(d.baud) + ": unpaced"; },
     setNumber<std::uint32_t, baud, 100'000'000>},
    {"single-delay", "MS", "arming to completion of a single acquisition",
     [](const simOptions& d) { return std::to_string(d.state.scope.singleDelay.count()); },
     setNumber<std::chrono::milliseconds, singleDelay, maxMillis>},
    {"settle", "MS", "DMM function change settling",
     [](const simOptions& d) { return std::to_string(d.state.dmm.settle.count()); },
     setNumber<std::chrono::milliseconds, settle, maxMillis>},
    {"seed", "N", "noise seed", [](const simOptions& d) { return std::to_string(d.state.seed); },
     setNumber<std::uint64_t, seed, UINT64_MAX>},
    {"log", "FILE", "append every request frame as a hex line", nullptr,
     setText<&simOptions::logPath>},
};

// The option and its value word fill this many columns, or are followed by two blanks.
constexpr std::size_t usageColumn = 19;

}  // namespace

std::string usageText() {
  std::string out =
      "Usage: halvren-sim [options]\n"
      "Simulates a Halvren meter with Serial Debug on a pseudo-terminal; prints the device path,\n"
      "then answers control commands on standard input (see sim/README.md).\n";
  const simOptions defaults;
  for (const simOption& opt : table) {
    std::string left = "-" + std::string(opt.name) + " " + std::string(opt.value);
    // "-seed N" is 7 characters and is padded to 19; "-mode dmm|scope|gen" already has 19, so it
    // grows to 21 to keep two blanks before the text.
    left.resize(std::max(left.size() + 2, usageColumn), ' ');
    out.append("  ").append(left).append(opt.usage);
    if (opt.shown) out.append(" (default ").append(opt.shown(defaults)).append(")");
    out += '\n';
  }
  return out;
}

result<simOptions> parseOptions(const std::vector<std::string>& args) {
  simOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a.size() < 2 || a[0] != '-') return fail("unexpected argument " + a);
    // "--baud=9600" loses both dashes, then splits at the first "=" into "baud" and "9600"; later
    // "=" signs stay in the value.
    a.erase(0, a[1] == '-' ? 2 : 1);
    std::optional<std::string> inline_;
    if (auto eq = a.find('='); eq != std::string::npos) {
      inline_ = a.substr(eq + 1);
      a.resize(eq);
    }
    if (a == "h" || a == "help") {
      // Returns at once, so arguments after this one go unchecked and state.identify is not put
      // together.
      o.help = true;
      return o;
    }
    std::string v;
    if (inline_) {
      v = *inline_;
    } else if (i + 1 < args.size()) {
      // Takes the next word whatever it is, even one starting with a dash.
      v = args[++i];
    } else {
      return fail("option -" + a + " needs a value");
    }
    const simOption* opt = nullptr;
    for (const simOption& candidate : table) {
      if (candidate.name == a) opt = &candidate;
    }
    if (opt == nullptr) return fail("unknown option -" + a);
    if (auto r = opt->set(o, opt->name, v); !r) return fail(r.error());
  }
  // Done after the loop so the options may come in any order. An -identify with an empty value
  // still counts as given, because the optional is set.
  o.state.identify = o.identify ? *o.identify : o.product + " " + o.model + " " + o.firmware;
  return o;
}

}  // namespace halvren::sim
