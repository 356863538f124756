// Trigger and timebase: queries format one field of a fresh view; settings send the whole
// trigger block back with one field changed. With their rows of the routing table.
#pragma once

#include <string_view>

#include "base/io.h"
#include "scpi/route.h"
#include "scpi/session.h"

namespace halvren {

enum class triggerSetting { position, sweep, level, slope, source };
result<> setTrigger(session& s, triggerSetting setting, std::string_view parameter);

enum class triggerReading { position, sweep, mode, state, level, slope, source };
result<bytes> triggerQuery(session& s, triggerReading reading);

result<> setTimebase(session& s, std::string_view parameter);  // TIM:SCAL
result<bytes> timebaseQuery(session& s);                       // TIM:SCAL?

// TRIG:POS, TRIG:SWE, TRIG:EDGE:LEV, TRIG:EDGE:SLOP, TRIG:EDGE:SOUR, their queries, TRIG:MODE?,
// TRIG:STAT?, TIM:SCAL and TIM:SCAL?.
routeRows triggerRoutes();

}  // namespace halvren
