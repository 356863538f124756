// The SCPI error queue of a session: oldest first, at most 16 entries, full drops new errors.
#pragma once

#include "base/error.h"
#include "base/io.h"
#include "scpi/session.h"

namespace halvren {

void pushError(session& s, const error& e);  // its scpiError, else -310
bytes errorQuery(session& s);                // SYST:ERR?: the oldest entry, or 0,"No error"
void clearErrors(session& s);                // *CLS

}  // namespace halvren
