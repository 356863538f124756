/*
 * Answers the common and system commands from one constant table, which systemRoutes hands out. A
 * handler gets the session and the parameter text and returns reply bytes, an empty reply for a
 * plain command, or an error passed on from the step that failed. The mode and display queries
 * read the meter's view, while rows such as SYST:PAR? answer with a constant. The lock handlers go
 * through the session's turn on the shared meter, and a null turn makes their headers undefined.
 */
#include "scpi/system.h"

#include <string>

#include "link/ops.h"
#include "link/view.h"
#include "scpi/acquisition.h"
#include "scpi/errors.h"
#include "scpi/meter_access.h"
#include "scpi/params.h"
#include "scpi/reply.h"
#include "scpi/session.h"
#include "scpi/shared_meter.h"

namespace halvren {
namespace {

// getView rejects any other mode, so every mode the meter reports has its word.
constexpr keyword modeWords[] = {
    {"DMM", "", modeMultimeter}, {"SCOP", "SCOPE", modeScope}, {"GEN", "GENERATOR", modeGenerator}};

result<bytes> modeCommand(session& s, std::string_view parameter) {
  auto mode = keywordCode(modeWords, parameter);
  if (!mode) return fail(mode.error());
  return noReply(selectMode(s, *mode));
}

result<bytes> modeQuery(session& s, std::string_view) {
  auto v = getView(s);
  if (!v) return fail(v.error());
  return text(keywordText(modeWords, v->mode()));
}

// Two channels on screen answer 1 for either query, so flagChan2Shown counts only while
// flagTwoChannels is clear. It then picks the one channel shown: with it set, CHAN2:DISP? gives 1
// and CHAN1:DISP? gives 0.
template <char shown>
result<bytes> displayQuery(session& s, std::string_view) {
  auto v = scopeView(s);
  if (!v) return fail(v.error());
  const std::uint8_t flags = v->flags();
  if ((flags & flagTwoChannels) != 0) return integer(1);
  const char only = (flags & flagChan2Shown) != 0 ? '2' : '1';
  return integer(only == shown ? 1 : 0);
}

result<bytes> waitQuery(session& s, std::string_view) {
  auto r = wait(s);
  if (!r) return fail(r.error());
  return integer(1);
}

// The sequence lock exists only while several clients share the meter; with one client its
// headers are as undefined as any other unknown header.
result<bytes> lockRequest(session& s, std::string_view) {
  if (s.turn == nullptr) return fail(undefinedHeader);
  // An error here means the turn on the link did not come because the server was stopping. A 0
  // means the turn came but another session owns the lock; an owner asking again gets 1.
  auto granted = s.turn->requestLock();
  if (!granted) return fail(granted.error());
  return integer(*granted ? 1 : 0);
}

result<bytes> lockRelease(session& s, std::string_view) {
  if (s.turn == nullptr) return fail(undefinedHeader);
  // Needs no turn on the link, and succeeds without effect when this session does not own the
  // lock.
  s.turn->releaseLock();
  return bytes{};
}

result<bytes> lockOwned(session& s, std::string_view) {
  if (s.turn == nullptr) return fail(undefinedHeader);
  return integer(s.turn->ownsLock() ? 1 : 0);
}

constexpr route rows[] = {
    {"*IDN?", [](session& s, std::string_view) -> result<bytes> { return verbatim(s.identity); }},
    {"*CLS",
     [](session& s, std::string_view) -> result<bytes> {
       clearErrors(s);
       return bytes{};
     }},
    {"*OPC?", waitQuery},
    {"*WAI", [](session& s, std::string_view) { return noReply(wait(s)); }},
    {"SYST:ERR?", [](session& s, std::string_view) -> result<bytes> { return errorQuery(s); }},
    {"SYST:ERROR?", [](session& s, std::string_view) -> result<bytes> { return errorQuery(s); }},
    {"SYST:PAR",
     [](session&, std::string_view p) -> result<bytes> {
       if (p == "OFF" || p == "0") return bytes{};
       return fail(settingsConflict);
     }},
    {"SYST:PAR?", [](session&, std::string_view) -> result<bytes> { return integer(0); }},
    {"SYST:REM?", [](session&, std::string_view) -> result<bytes> { return integer(0); }},
    {"SYST:CAP?",
     [](session& s, std::string_view) -> result<bytes> {
       return text("MODEL=" + s.model + ",FW=" + s.firmware + ",CHAN=2,DATA=WAVE;VIEW;ENV");
     }},
    {"SYST:MODE", modeCommand},
    {"SYST:MODE?", modeQuery},
    {"CHAN1:DISP?", displayQuery<'1'>},
    {"CHAN2:DISP?", displayQuery<'2'>},
    {"SYST:LOCK:REQ?", lockRequest},
    {"SYST:LOCK:REL", lockRelease},
    {"SYST:LOCK:OWN?", lockOwned},
};
}  // namespace

routeRows systemRoutes() { return rows; }

}  // namespace halvren
