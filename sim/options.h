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

struct simOptions {
  simulatedMeter state;
  std::vector<std::string> faults;  // each as `fault` takes it on the control channel
  std::uint32_t baud = 0;           // 0: as fast as the pty goes
  std::string logPath;
  bool help = false;
};

extern const char* const usageText;

// Arguments after the program name; one or two leading dashes, values after a blank or "=".
result<simOptions> parseOptions(const std::vector<std::string>& args);

}  // namespace halvren::sim
