// The line rules of the session's line loop (session::serve): splitting a ';'-separated piece
// and completing its header path. Pure functions: any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace halvren {

// The header and the parameter text of one ';'-separated piece: trimmed, the header upper-cased
// up to the first space or tab, the parameter trimmed with its case kept (a view into the piece).
// The header keeps its storage from piece to piece, so splitting allocates nothing per piece.
struct splitPiece {
  std::string header;
  std::string_view parameter;
};
void splitCommand(std::string_view piece, splitPiece& into);

// Path completion: `header` becomes the full header, and `path` is updated for the next piece of
// the line. In two halves, so that a line's last piece need not update the path: completeHeader
// is false for a common command (*...), which leaves the path as it is.
bool completeHeader(std::string& header, std::string_view path);
void followPath(std::string_view fullHeader, std::string& path);
inline void completePath(std::string& header, std::string& path) {
  if (completeHeader(header, path)) followPath(header, path);
}

}  // namespace halvren
