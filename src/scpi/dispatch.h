// The dispatcher: exact headers of the joined routing table first, then the WAV:, DMM:,
// function-table and MEAS: fallbacks; anything else is -113.
#pragma once

#include <string_view>

#include "base/io.h"
#include "scpi/route.h"
#include "scpi/session.h"

namespace halvren {

// Full upper-case header, parameter text in any case.
result<bytes> command(session& s, std::string_view header, std::string_view parameter);

// The common and system commands the dispatcher answers itself.
routeRows systemRoutes();

}  // namespace halvren
