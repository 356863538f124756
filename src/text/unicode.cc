#include "text/unicode.h"
namespace halvren {
std::string upper(std::string_view t) { return std::string(t); }
bool isSpace(char32_t c) { return c == ' '; }
std::string_view trim(std::string_view t) { return t; }
}  // namespace halvren
