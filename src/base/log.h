// The command log of -verbose: one line to standard error, prefixed with the local
// "YYYY/MM/DD HH:MM:SS ". Safe from any thread; a line is written in one piece.
#pragma once

#include <string_view>

namespace halvren {

void logLine(std::string_view text);

}  // namespace halvren
