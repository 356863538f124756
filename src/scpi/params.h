// Parameter parsers shared by the handlers. Parameters arrive upper-cased.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/io.h"

namespace halvren {

result<bool> toggle(std::string_view parameter);  // 1/ON, 0/OFF, else -222
result<int> channel(std::string_view parameter);  // 1/CHAN1/CHANNEL1 -> 0, 2/CHAN2/CHANNEL2 -> 1
// Read as a double, multiply, round halves away from zero, then test the inclusive range; -222
// when unreadable, not finite or out of range.
result<std::int64_t> scaled(std::string_view text, double factor, double minimum, double maximum);

}  // namespace halvren
