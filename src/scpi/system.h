// The common and system commands: identity, the error queue, *OPC? and *WAI over the wait, the
// meter's mode and which channels the oscilloscope shows, the sequence lock of a shared meter, as
// rows of the routing table.
#pragma once

#include "scpi/route.h"

namespace halvren {

// *IDN?, *CLS, *OPC?, *WAI, SYST:ERR?, SYST:ERROR?, SYST:PAR, SYST:PAR?, SYST:REM?, SYST:CAP?,
// SYST:MODE, SYST:MODE?, CHAN1:DISP?, CHAN2:DISP?, and with several clients SYST:LOCK:REQ?,
// SYST:LOCK:REL, SYST:LOCK:OWN?.
routeRows systemRoutes();

}  // namespace halvren
