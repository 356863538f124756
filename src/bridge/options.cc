#include "bridge/options.h"
namespace halvren {
parseOutcome parseOptions(const std::vector<std::string>&) { return {}; }
std::string usageText() { return {}; }
}  // namespace halvren
