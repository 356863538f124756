// Fuzzes the numeric parameter readers: `scaled` with the factor and range of each of its
// callers, `parseDecimal` and `parseFloat`, and the formatters that must read back through them.
//
// The input is the parameter text; its first 8 bytes also serve as an int64 and as the bits of a
// double, so every value (subnormals, the extremes) is tried, not only those the text spells.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "scpi/params.h"
#include "text/format.h"
#include "text/parse.h"

using namespace halvren;
using halvren::fuzz::check;

namespace {

struct range {
  double factor, minimum, maximum;
};
// TRIG:POS, TRIG:EDGE:LEV, TIM:SCAL.
constexpr range uses[] = {
    {1, 0, 100},
    {1000, -2147483648.0, 2147483647.0},
    {1e9, 1, 4294967295.0},
};

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// [+-] (digits [. digits] | . digits) [e [+-] digits], no underscores: the part of the syntax
// that strtod reads the same way.
bool plainDecimal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == s.size();
}

void checkScaled(std::string_view text) {
  const auto x = parseFloat(text);
  for (const range& u : uses) {
    auto r = scaled(text, u.factor, u.minimum, u.maximum);
    if (!r) {
      check(r.error().is(invalidParameter), "scaled fails only with -222", r.error().text());
      // Refused only when unreadable, not finite or out of range once rounded.
      if (x && std::isfinite(*x * u.factor)) {
        const double product = *x * u.factor;
        const double low = std::floor(product), high = std::ceil(product);
        const bool lowFits = low >= u.minimum && low <= u.maximum;
        const bool highFits = high >= u.minimum && high <= u.maximum;
        check(!(lowFits && highFits), "scaled refused a value in range", std::string(text));
      }
      continue;
    }
    const auto v = static_cast<double>(*r);
    check(v >= u.minimum && v <= u.maximum, "scaled result out of range", std::string(text));
    check(x.has_value(), "scaled read a text that parseFloat refuses", std::string(text));
    // Nearest integer, halves away from zero.
    const double product = *x * u.factor;
    const double distance = std::fabs(v - product);
    check(distance <= 0.5, "scaled is not the nearest integer", std::string(text));
    if (distance == 0.5) {
      check(std::fabs(v) > std::fabs(product), "scaled rounds a half towards zero",
            std::string(text));
    }
  }
}

void checkDecimal(std::string_view text, std::int64_t bits) {
  // Reference: from_chars, which takes no '+'; a '+' must be followed by a digit.
  std::string_view digits = text;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.empty() || !isDigit(digits[0])) digits = "x";
  }
  std::int64_t want = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), want);
  const bool ok = ec == std::errc{} && end == digits.data() + digits.size() && !digits.empty();

  const auto got = parseDecimal(text);
  check(got.has_value() == ok, "parseDecimal accepts what from_chars does not, or the reverse",
        std::string(text));
  if (got) {
    check(*got == want, "parseDecimal value", std::string(text));
    check(parseDecimal(std::to_string(*got)) == got, "parseDecimal round trip", std::string(text));
  }

  for (std::string canonical : {std::to_string(bits), "+" + std::to_string(bits)}) {
    if (canonical.starts_with("+-")) continue;
    check(parseDecimal(canonical) == bits, "parseDecimal of a canonical integer", canonical);
  }
}

void checkReadsBack(double x) {
  const std::string shortest = number(x);
  const auto back = parseFloat(shortest);
  check(back.has_value(), "number() text not readable", shortest);
  if (std::isnan(x)) {
    check(std::isnan(*back), "NaN does not read back", shortest);
  } else {
    check(sameBits(*back, x), "number() does not read back exactly", shortest);
  }

  const std::string g12 = formatG12(x);
  if (std::isfinite(x)) {
    const double near = std::strtod(g12.c_str(), nullptr);
    check(std::fabs(near - x) <= std::fabs(x) * 1e-11, "%.12g text too far from the value", g12);
  }
}

void checkFloat(std::string_view text) {
  const auto x = parseFloat(text);
  if (x) checkReadsBack(*x);
  if (plainDecimal(text)) {
    const std::string copy(text);
    const double want = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(want)) {
      check(!x.has_value(), "parseFloat accepts an overflow", copy);
    } else {
      check(x.has_value() && sameBits(*x, want), "parseFloat differs from strtod", copy);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::uint64_t word = 0;
  std::memcpy(&word, data, size < sizeof word ? size : sizeof word);
  double asDouble;
  std::memcpy(&asDouble, &word, sizeof asDouble);

  checkScaled(text);
  checkDecimal(text, static_cast<std::int64_t>(word));
  checkFloat(text);
  checkReadsBack(asDouble);
  return 0;
}
