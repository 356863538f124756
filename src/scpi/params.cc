/*
 * Turns parameter text into codes, switches, channel indexes and scaled integers. Words are
 * compared whole, and whatever does not fit fails with invalidParameter.
 */
#include "scpi/params.h"

#include <cmath>

#include "text/parse.h"

namespace halvren {

result<std::uint8_t> keywordCode(keywords words, std::string_view parameter) {
  for (const keyword& w : words) {
    // Without the empty() test, an empty parameter would match a word that has no long form.
    if (parameter == w.shortForm || (!w.longForm.empty() && parameter == w.longForm)) return w.code;
  }
  return fail(invalidParameter);
}

std::string_view keywordText(keywords words, std::uint8_t code) {
  for (const keyword& w : words) {
    if (w.code == code) return w.shortForm;
  }
  // The list must hold at least one word, since back() of an empty span is undefined.
  return words.back().shortForm;
}

result<bool> toggle(std::string_view parameter) {
  if (parameter == "1" || parameter == "ON") return true;
  if (parameter == "0" || parameter == "OFF") return false;
  return fail(invalidParameter);
}

result<int> channel(std::string_view parameter) {
  if (parameter == "1" || parameter == "CHAN1" || parameter == "CHANNEL1") return 0;
  if (parameter == "2" || parameter == "CHAN2" || parameter == "CHANNEL2") return 1;
  return fail(invalidParameter);
}

result<std::int64_t> scaled(std::string_view text, double factor, double minimum, double maximum) {
  auto x = parseFloat(text);
  if (!x) return fail(invalidParameter);
  // Rounded before the range test, so 100.4 still fits [0, 100] and 4E-10 s is 0 ns.
  const double r = std::round(*x * factor);
  // A NaN passes both comparisons, so the finite test is needed. The bounds must lie within int64
  // for the cast to be defined.
  if (!std::isfinite(r) || r < minimum || r > maximum) return fail(invalidParameter);
  return static_cast<std::int64_t>(r);
}

}  // namespace halvren
