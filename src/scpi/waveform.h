// The WAV: commands: source and window settings, the kept snapshot, preambles, point bytes and
// multi-channel frames; the window arithmetic and the point bytes they share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/io.h"
#include "link/capture.h"
#include "scpi/route.h"
#include "scpi/session.h"

namespace halvren {

// The next capture: the full OSCRAW1 capture in RAW mode while held or after a single, else the
// decoded preview of a fresh view.
result<captureRef> nextCapture(session& s);

struct windowSpan {
  std::int64_t first = 0;
  std::int64_t stride = 0;
  std::int64_t count = 0;  // 0: nothing to send
};
// The samples of c to send as `wanted` points (0: all); the session's start and stop bound it
// unless it is an envelope, which always covers the whole capture.
windowSpan window(const session& s, const capture& c, std::int64_t wanted, bool envelope);

// Point bytes of a trace for a window, strided or as min/max pairs.
bytes waveBytes(const bytes& samples, std::int64_t first, std::int64_t stride, std::int64_t count,
                bool peak);
// "0,type,points,1,xinc,xorig,0,yinc,yorig,128" without a line end.
std::string preamble(const capture& c, const trace& t, std::int64_t first, std::int64_t stride,
                     std::int64_t count, bool peak);

// WAV:SOUR, WAV:FORM, WAV:MODE, WAV:POIN, WAV:STAR, WAV:STOP, WAV:POIN:MODE and their queries,
// WAV:SNAP, WAV:SEQ?, WAV:PRE?, WAV:DATA?, WAV:FRAM?, WAV:ENV?, WAV:VIEW?.
routeRows waveformRoutes();

}  // namespace halvren
