// The meter-function table: the configuration headers and the function codes that opSetFunction
// takes. Fixed at build time and read-only, so any thread may use it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvren {

// The code of a configuration header such as "CONF:VOLT:DC" (0) ... "CONF:TEMP" (8); nullopt for
// any other text. Exact, upper-case match.
std::optional<std::uint8_t> meterFunction(std::string_view header);

}  // namespace halvren
