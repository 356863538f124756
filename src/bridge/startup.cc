#include "bridge/startup.h"
namespace halvren {
int runMain(const std::vector<std::string>&) { return 0; }
result<> run(const std::vector<std::string>&) { return {}; }
}  // namespace halvren
