// Everything the bridge remembers about one SCPI client, and the commands that act on it.
// Owned and used by one connection thread only; nothing here outlives the connection. The
// `device` and the clock are shared with start-up but used by one session at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "debug/capture.h"
#include "debug/link.h"
#include "debug/view.h"

namespace halvren {

// A meter record (reply of opMeter), 7 bytes:
//   0-3 value f32 LE, 4 function 0..8, 5 status (0 reading, 1 none yet, 2 overload), 6 meterFlags
struct meterRecord {
  float value = 0;
  std::uint8_t function = 0;
  std::uint8_t status = 0;
  std::uint8_t meterFlags = 0;
};

// What meterReply gives: on time-out the last record *and* -230; otherwise one of the two.
struct meterPoll {
  std::optional<meterRecord> record;
  std::optional<error> failure;
};

struct windowSpan {
  std::int64_t first = 0;
  std::int64_t stride = 0;
  std::int64_t count = 0;
};

class session {
 public:
  session(requester& device, std::string model, std::string firmware, timeSource& clock);

  // The record (public: handlers of several files read and write it).
  requester* device;
  std::string model;
  std::string firmware;
  std::int64_t source = 0;
  std::int64_t start = 1;
  std::int64_t stop = 0;
  std::int64_t points = 0;
  bool peak = false;
  bool normalMode = false;
  captureRef snapshot;
  std::uint32_t previewSequence = 0;
  std::vector<scpiError> errors;
  std::int64_t pendingFunction = -1;
  std::uint32_t readingCount = 0;
  bool singleArmed = false;
  timeSource* clock;

  // Line loop: until end of input (no error), a read error, a line too long or a failed write.
  result<> serve(connection& conn, bool verbose);

  // Error queue.
  void pushError(const error& e);
  bytes errorQuery();  // SYST:ERR?
  void clearErrors();  // *CLS

  // Dispatcher: full upper-case header, parameter text in any case.
  result<bytes> command(std::string_view header, std::string_view parameter);

  // Device operations.
  result<> set(std::uint8_t opcode, byteView payload);
  result<view> getView();
  result<view> scopeView();
  result<> selectMode(std::uint8_t mode);

  // Multimeter.
  meterPoll meterReply(timePoint deadline);
  result<bytes> readMeter(std::string_view header);
  result<> configure(std::uint8_t function);
  result<> meterHold(std::string_view parameter);

  // Acquisition, trigger, timebase.
  result<> wait();
  result<> captureCommand(std::string_view header);
  result<bytes> triggerQuery(std::string_view header);
  result<> setTrigger(std::string_view header, std::string_view parameter);
  result<> setTimebase(std::string_view parameter);
  result<bytes> timebaseQuery();

  // Waveforms.
  result<bytes> waveform(std::string_view header, std::string_view parameter);
  result<captureRef> nextCapture();
  windowSpan window(const capture& c, std::int64_t wanted, bool envelope) const;
};

session newSession(requester& device, std::string model, std::string firmware, timeSource& clock);

// The header and the parameter text of one ';'-separated piece: trimmed, the header upper-cased
// up to the first space or tab, the parameter trimmed with its case kept.
struct splitPiece {
  std::string header;
  std::string parameter;
};
splitPiece splitCommand(std::string_view piece);

// Path completion: the full header, and `path` updated for the next piece of the line.
std::string completePath(std::string_view header, std::string& path);

// Point bytes of a trace for a window, strided or as min/max pairs.
bytes waveBytes(const bytes& samples, std::int64_t first, std::int64_t stride, std::int64_t count,
                bool peak);
// "0,type,points,1,xinc,xorig,0,yinc,yorig,128" without a line end.
std::string preamble(const capture& c, const trace& t, std::int64_t first, std::int64_t stride,
                     std::int64_t count, bool peak);

}  // namespace halvren
