// Numbers read from command parameters: exactly, and the same whatever the process locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvren {

// A double from text: optional sign, decimal digits with fraction and E exponent, or 0X hex
// mantissa with P exponent, single underscores between digits, INF, INFINITY, NAN (any case).
// nullopt when the text is not such a number or is too large for a double.
std::optional<double> parseFloat(std::string_view text);
// A decimal integer with an optional sign and nothing else; nullopt otherwise or on overflow.
std::optional<std::int64_t> parseDecimal(std::string_view text);

}  // namespace halvren
