// Start-up of halvren-scpi: options, port, identification, listener, interrupt hook, serve.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace halvren {

// Returns the exit status. Writes the start-up lines to standard output (flushed at once) and
// failures, prefixed "halvren-scpi: ", to standard error.
int runMain(const std::vector<std::string>& args);
result<> run(const std::vector<std::string>& args);

}  // namespace halvren
