// Number and text formatting whose exact bytes clients and scripts rely on.
#pragma once

#include <cstdint>
#include <optional>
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

// A double from text: optional sign, decimal digits with fraction and E exponent, or 0X hex
// mantissa with P exponent, single underscores between digits, INF, INFINITY, NAN (any case).
// nullopt when the text is not such a number or is too large for a double.
std::optional<double> parseFloat(std::string_view text);
// A decimal integer with an optional sign and nothing else; nullopt otherwise or on overflow.
std::optional<std::int64_t> parseDecimal(std::string_view text);

}  // namespace halvren
