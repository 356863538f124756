// The session's four device operations, on which every handler rests. Each reads a fresh view
// where it needs one: nothing is cached between commands.
#pragma once

#include <cstdint>

#include "base/io.h"
#include "link/view.h"
#include "scpi/session.h"

namespace halvren {

// Sends one setting; -221 unless the meter answers exactly one byte 0.
result<> set(session& s, std::uint8_t opcode, byteView payload);
// The view, validated; "invalid instrument view" otherwise.
result<view> getView(session& s);
// The view, and -221 unless the meter is in oscilloscope mode.
result<view> scopeView(session& s);
// Switches the mode when needed; an accepted change drops what it makes stale.
result<> selectMode(session& s, std::uint8_t mode);

}  // namespace halvren
