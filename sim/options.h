// halvren-sim's command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "state.h"

namespace halvren::sim {

// Each field's initial value is the option's default, which the usage text shows.
struct simOptions {
  simulatedMeter state;
  // The identify reply is these three, blank-separated, unless `identify` gives it whole.
  std::string product = "Halvren";
  std::string model = "HM-200";
  std::string firmware = "1.0.3";
  std::optional<std::string> identify;
  std::vector<std::string> faults;  // each as `fault` takes it on the control channel
  std::uint32_t baud = 0;           // 0: as fast as the pty goes
  std::string logPath;
  bool help = false;
};

std::string usageText();

// Arguments after the program name; one or two leading dashes, values after a blank or "=".
result<simOptions> parseOptions(const std::vector<std::string>& args);

}  // namespace halvren::sim
