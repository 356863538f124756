#include "base/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvren {
namespace {

TEST(logEscape, controlsFormatCharactersSeparatorsAndBrokenUtf8AreWrittenAsHex) {
  struct {
    std::string_view in;
    const char* want;
  } cases[] = {
      {"*IDN? ", "*IDN? "},
      {"TRIG:LEV 1.5e-3, \"x\" \\n", "TRIG:LEV 1.5e-3, \"x\" \\n"},  // printable ASCII as is
      {"a\rb\nc\x1b[2J", "a\\x0Db\\x0Ac\\x1B[2J"},
      {std::string_view("\x00\x1f\x7f", 3), "\\x00\\x1F\\x7F"},
      {"\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80", "\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80"},
      {"\x7e\x7f", "~\\x7F"},  // DEL, right after the printable range
      {"\xc2\x80 \xc2\x9b \xc2\x9f",
       "\\xC2\\x80 \\xC2\\x9B \\xC2\\x9F"},  // C1 controls, first to last
      {"\xc2\xa0", "\xc2\xa0"},              // first character past C1
      // Format characters and separators, which make a line show other than it reads.
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       "a\\xE2\\x80\\xA8b\\xE2\\x80\\xA9c"},                             // U+2028, U+2029
      {"\xe2\x80\xae \xe2\x81\xa7", "\\xE2\\x80\\xAE \\xE2\\x81\\xA7"},  // RLO, RLI
      {"\xe2\x80\x8d\xef\xbb\xbf", "\\xE2\\x80\\x8D\\xEF\\xBB\\xBF"},    // ZWJ, BOM
      {"\xc2\xad \xd8\x9c", "\\xC2\\xAD \\xD8\\x9C"},  // soft hyphen, Arabic letter mark
      {"\xf3\xa0\x81\x81", "\\xF3\\xA0\\x81\\x81"},    // a tag character (U+E0041)
      {"\xe2\x80\xa7 \xe2\x80\xaf \xe2\x81\xb0",
       "\xe2\x80\xa7 \xe2\x80\xaf \xe2\x81\xb0"},  // their neighbours U+2027, U+202F, U+2070
      {"\xff\xfe\x80", "\\xFF\\xFE\\x80"},
      {"\xc0\xaf", "\\xC0\\xAF"},                    // overlong "/"
      {"\xe0\x80\xaf", "\\xE0\\x80\\xAF"},           // overlong
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},           // surrogate
      {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // above U+10FFFF
      {"\xe2\x80", "\\xE2\\x80"},                    // cut short
      {"\xe2\x80x", "\\xE2\\x80x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(escapeForLog(c.in), c.want);
    EXPECT_EQ(escapeForLog(escapeForLog(c.in)), c.want) << "escaping twice changes nothing";
  }
}

struct recordingSink final : logSink {
  bool line(std::string_view text, std::size_t& room) override {
    lines.emplace_back(text);
    room -= std::min(room, text.size());
    return true;
  }
  std::vector<std::string> lines;
};

TEST(logHook, linesGoToTheInstalledSinkEscapedAndNowhereWithoutOne) {
  recordingSink sink;
  logLine("before");
  {
    logHook hook(sink);
    logLine("TRIG:POS 5\r\x1b");
  }
  logLine("after");
  EXPECT_EQ(sink.lines, std::vector<std::string>{"TRIG:POS 5\\x0D\\x1B"});
}

}  // namespace
}  // namespace halvren
