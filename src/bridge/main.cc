#include <string>
#include <vector>

#include "bridge/startup.h"

int main(int argc, char** argv) {
  return halvren::runMain(std::vector<std::string>(argv + 1, argv + argc));
}
