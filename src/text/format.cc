#include "text/format.h"
namespace halvren {
std::string number(double) { return "TODO"; }
std::string formatG12(double) { return "TODO"; }
std::string quote(std::string_view t) { return std::string("\"") + std::string(t) + "\""; }
std::optional<double> parseFloat(std::string_view) { return std::nullopt; }
std::optional<std::int64_t> parseDecimal(std::string_view) { return std::nullopt; }
}  // namespace halvren
