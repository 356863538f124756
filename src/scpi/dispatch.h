// The dispatcher: one table of exact headers, joined from the rows every command family exports;
// anything else is -113.
#pragma once

#include <span>
#include <string_view>

#include "base/io.h"
#include "scpi/route.h"
#include "scpi/session.h"

namespace halvren {

// Full upper-case header, parameter text in any case.
result<bytes> command(session& s, std::string_view header, std::string_view parameter);

// The families' rows, as the dispatcher joins them into its table.
std::span<const routeRows> routeFamilies();

}  // namespace halvren
