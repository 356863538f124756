// The line rules of the session's line loop (session::serve): splitting a ';'-separated piece
// and completing its header path. Pure functions: any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace halvren {

// The header and the parameter text of one ';'-separated piece: trimmed, the header upper-cased
// up to the first space or tab, the parameter trimmed with its case kept (a view into the piece).
// The header keeps its storage from piece to piece: a line of commands allocates nothing.
struct splitPiece {
  std::string header;
  std::string_view parameter;
};
void splitCommand(std::string_view piece, splitPiece& into);

// Path completion: `header` becomes the full header, and `path` is updated for the next piece of
// the line.
void completePath(std::string& header, std::string& path);

}  // namespace halvren
