// Parameter parsers shared by the handlers. Parameters arrive upper-cased.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/io.h"

namespace halvren {

// A parameter word and the code it stands for: replies give the short form, settings take either.
struct keyword {
  std::string_view shortForm;
  std::string_view longForm;  // empty: none
  std::uint8_t code;
};
using keywords = std::span<const keyword>;
// The code of an exact short or long form; -222 for anything else.
result<std::uint8_t> keywordCode(keywords words, std::string_view parameter);
// The short form of a code; a code of no word reads as the last word.
std::string_view keywordText(keywords words, std::uint8_t code);

result<bool> toggle(std::string_view parameter);  // 1/ON, 0/OFF, else -222
result<int> channel(std::string_view parameter);  // 1/CHAN1/CHANNEL1 -> 0, 2/CHAN2/CHANNEL2 -> 1
// Read as a double, multiply, round halves away from zero, then test the inclusive range; -222
// when unreadable, not finite or out of range.
result<std::int64_t> scaled(std::string_view text, double factor, double minimum, double maximum);

}  // namespace halvren
