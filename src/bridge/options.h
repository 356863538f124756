// The command line: a small flag parser (one or two dashes, -name=value or -name value, switches
// with an optional =bool, "--" ends the options) and the bridge's options.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace halvren {

struct bridgeOptions {
  std::string port;
  bool list = false;
  std::string listen = "127.0.0.1:5025";
  bool verbose = false;
  std::size_t clients = 1;        // connections admitted at once, 1 to 16; not in the usage text
  std::vector<std::string> rest;  // arguments after the options
};

// What parsing decided: go on with the options, or end now with this status after `output`
// (the usage text, or a message and the usage text) was written to standard error.
struct parseOutcome {
  bridgeOptions values;
  int exitStatus = -1;  // -1: go on; 0: help shown; 2: bad command line
  std::string output;
};

parseOutcome parseOptions(const std::vector<std::string>& args);
std::string usageText();

}  // namespace halvren
