// Reply forms and parameter parsers shared by every SCPI handler. Parameters arrive upper-cased.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/io.h"

namespace halvren {

bytes text(std::string_view s);          // s and LF
bytes integer(std::int64_t n);           // signed decimal and LF
bytes block(byteView data);              // #<digits><length><data> and LF
std::string blockHeader(std::size_t length);  // the "#<digits><length>" in front of a block

result<bool> toggle(std::string_view parameter);   // 1/ON, 0/OFF, else -222
result<int> channel(std::string_view parameter);   // 1/CHAN1/CHANNEL1 -> 0, 2/CHAN2/CHANNEL2 -> 1
// Read as a double, multiply, round halves away from zero, then test the inclusive range; -222
// when unreadable, not finite or out of range.
result<std::int64_t> scaled(std::string_view text, double factor, double minimum, double maximum);

}  // namespace halvren
