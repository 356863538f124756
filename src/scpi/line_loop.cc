#include "scpi/session.h"
namespace halvren {
result<> session::serve(connection&, bool) { return {}; }
splitPiece splitCommand(std::string_view) { return {}; }
std::string completePath(std::string_view h, std::string&) { return std::string(h); }
}  // namespace halvren
