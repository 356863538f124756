// Unicode upper-casing and white-space trimming of SCPI headers and parameters (UTF-8).
#pragma once

#include <string>
#include <string_view>

namespace halvren {

// Simple upper-case mapping per code point; invalid UTF-8 becomes U+FFFD. ß stays ß.
std::string upper(std::string_view text);
// upper(text) into out, which keeps its storage: a loop over headers allocates nothing.
void upperInto(std::string_view text, std::string& out);
// The fixed Unicode white-space set (tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isSpace(char32_t c);
// Removes leading and trailing white space; never splits a UTF-8 sequence.
std::string_view trim(std::string_view text);

}  // namespace halvren
