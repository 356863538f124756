// The -verbose log. Every layer logs through logLine; where the lines go (standard error, see
// platform/log.h) is installed by the program with a logHook, so nothing here calls the system.
// Safe from any thread; a line is handed on in one piece.
//
// Client bytes reach the log, so control bytes (C0, DEL, C1), the bytes of format characters and
// line and paragraph separators (Unicode categories Cf, Zl, Zp: U+200D, U+202E, U+2067, U+FEFF,
// U+2028, ...) and bytes that are not UTF-8 are written as \xHH: a client cannot forge a line,
// make one show other than it reads, or drive the operator's terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvren {

// `text` with every control byte, every byte of a Cf, Zl or Zp character and every byte that is
// not part of valid UTF-8 as \xHH. Escaping twice changes nothing.
std::string escapeForLog(std::string_view text);

// Where log lines go: `line` gets one escaped line without its line end. What the line puts on
// the stream (its time stamp and line end included) is weighed against `room`: a line that needs
// more is not written and `line` returns false; otherwise `room` loses what it takes. A sink's
// own notes (on lines it had to drop) are not charged.
class logSink {
 public:
  virtual bool line(std::string_view text, std::size_t& room) = 0;

 protected:
  ~logSink() = default;
};

// Sends the log to `sink` while it lives; lines logged with no hook installed are dropped.
// One at a time; the sink must outlive the hook.
class logHook {
 public:
  explicit logHook(logSink& sink);
  ~logHook();
  logHook(const logHook&) = delete;
  logHook& operator=(const logHook&) = delete;
};

// One log line: `text` escaped, to the installed sink.
void logLine(std::string_view text);

// The same within `room` bytes of the stream (see logSink): false, and nothing logged, when the
// line needs more. With no sink installed nothing is written and nothing taken from `room`.
bool logLine(std::string_view text, std::size_t& room);

}  // namespace halvren
