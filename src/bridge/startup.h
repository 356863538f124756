// Start-up of halvren-scpi: options, port, identification, listener, interrupt hook, serve.
// Runs on the main thread; the interrupt hook is installed before any other thread exists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bridge/options.h"
#include "link/link.h"
#include "platform/serial.h"

namespace halvren {

// Returns the exit status. Writes the start-up lines to standard output (flushed at once) and
// failures, prefixed "halvren-scpi: ", to standard error.
int runMain(const std::vector<std::string>& args);
// Everything after parsing: the listing, or the port, the meter, the listener and serve until
// an interrupt. No error after -list and after an interrupt.
result<> run(const bridgeOptions& opts);

// Readies an open port for the link: the 100 ms read timeout, DTR raised, stale input dropped.
result<> preparePort(serialPort& port);

// Model and firmware, the second and third word of the meter's identity reply.
struct identity {
  std::string model;
  std::string firmware;
};
// Exactly three words separated by runs of white space, the first "Halvren".
result<identity> parseIdentity(std::string_view reply);
// One opIdentify request; `port` names the port in the failure text.
result<identity> identify(requester& device, const std::string& port);

}  // namespace halvren
