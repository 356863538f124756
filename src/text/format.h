// Number and text formatting whose exact bytes clients and scripts rely on.
#pragma once

#include <string>
#include <string_view>

namespace halvren {

// Shortest decimal text that reads back as exactly x; exponent form when the decimal exponent is
// below -4 or at least 6 ("1.5e-05", "1e+06"); "NaN", "+Inf", "-Inf"; "-0" for negative zero.
std::string number(double x);
// printf's %.12g.
std::string formatG12(double x);
// Double-quoted with backslash escapes: \" \\ \a \b \f \n \r \t \v, \xNN for other bytes that
// are not printable or not valid UTF-8, \uNNNN / \UNNNNNNNN for non-printable code points.
std::string quote(std::string_view text);

}  // namespace halvren
