// The line rules of the session's line loop (session::serve): splitting a ';'-separated piece
// and completing its header path. Pure functions: any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace halvren {

// The header and the parameter text of one ';'-separated piece: trimmed, the header upper-cased
// up to the first space or tab, the parameter trimmed with its case kept.
struct splitPiece {
  std::string header;
  std::string parameter;
};
splitPiece splitCommand(std::string_view piece);

// Path completion: the full header, and `path` updated for the next piece of the line.
std::string completePath(std::string_view header, std::string& path);

}  // namespace halvren
