#include <string>
#include <vector>

#include "bridge/startup.h"
#include "platform/log.h"
#include "platform/streams.h"

int main(int argc, char** argv) {
  // Before anything opens a file: the serial port must not become fd 1 or 2.
  halvren::openStandardStreams();
  halvren::logHook log(halvren::standardLog());
  return halvren::runMain(std::vector<std::string>(argv + 1, argv + argc));
}
