#include "options.h"

#include <charconv>

namespace halvren::sim {

const char* const usageText =
    "Usage: halvren-sim [options]\n"
    "Simulates a Halvren meter with Serial Debug on a pseudo-terminal; prints the device path,\n"
    "then answers control commands on standard input (see sim/README.md).\n"
    "  -product WORD      first identify field (default Halvren)\n"
    "  -model TEXT        model (default HM-200)\n"
    "  -firmware TEXT     firmware (default 1.0.3)\n"
    "  -identify TEXT     the whole identify reply, overriding the three above\n"
    "  -mode dmm|scope|gen  initial mode (default dmm)\n"
    "  -fault FAULT       initial fault, as the control command takes it (repeatable)\n"
    "  -baud N            pace requests and replies at N baud, 10 bits per byte (default 0: "
    "unpaced)\n"
    "  -single-delay MS   arming to completion of a single acquisition (default 200)\n"
    "  -settle MS         DMM function change settling (default 150)\n"
    "  -seed N            noise seed (default 1)\n"
    "  -log FILE          append every request frame as a hex line\n";

namespace {

result<std::uint64_t> unsignedValue(const std::string& name, const std::string& v,
                                    std::uint64_t max) {
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n > max)
    return fail("invalid value \"" + v + "\" for -" + name);
  return n;
}

}  // namespace

result<simOptions> parseOptions(const std::vector<std::string>& args) {
  simOptions o;
  std::string product = "Halvren", model = "HM-200", firmware = "1.0.3";
  std::optional<std::string> identify;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a.size() < 2 || a[0] != '-') return fail("unexpected argument " + a);
    a.erase(0, a[1] == '-' ? 2 : 1);
    std::optional<std::string> inline_;
    if (auto eq = a.find('='); eq != std::string::npos) {
      inline_ = a.substr(eq + 1);
      a.resize(eq);
    }
    if (a == "h" || a == "help") {
      o.help = true;
      return o;
    }
    auto value = [&]() -> result<std::string> {
      if (inline_) return *inline_;
      if (i + 1 >= args.size()) return fail("option -" + a + " needs a value");
      return args[++i];
    };
    auto v = value();
    if (!v) return fail(v.error());
    if (a == "product") {
      product = *v;
    } else if (a == "model") {
      model = *v;
    } else if (a == "firmware") {
      firmware = *v;
    } else if (a == "identify") {
      identify = *v;
    } else if (a == "mode") {
      if (*v == "dmm")
        o.state.mode = meterMode::dmm;
      else if (*v == "scope")
        o.state.mode = meterMode::scope;
      else if (*v == "gen")
        o.state.mode = meterMode::gen;
      else
        return fail("invalid value \"" + *v + "\" for -mode");
    } else if (a == "fault") {
      o.faults.push_back(*v);
    } else if (a == "baud") {
      auto n = unsignedValue(a, *v, 100'000'000);
      if (!n) return fail(n.error());
      o.baud = static_cast<std::uint32_t>(*n);
    } else if (a == "single-delay" || a == "settle") {
      auto n = unsignedValue(a, *v, 3'600'000);
      if (!n) return fail(n.error());
      auto ms = std::chrono::milliseconds(*n);
      (a == "settle" ? o.state.dmm.settle : o.state.scope.singleDelay) = ms;
    } else if (a == "seed") {
      auto n = unsignedValue(a, *v, UINT64_MAX);
      if (!n) return fail(n.error());
      o.state.seed = *n;
    } else if (a == "log") {
      o.logPath = *v;
    } else {
      return fail("unknown option -" + a);
    }
  }
  o.state.identify = identify ? *identify : product + " " + model + " " + firmware;
  return o;
}

}  // namespace halvren::sim
