// The control channel: one command per line on standard input, answered by exactly one line on
// standard output: "ok", "ok <value>" or "error <text>". Tests drive and inspect the meter with it.
//
//   ping                      ok
//   log                       ok <frame> <frame> ...  every request frame since `log clear`, as
//                             lower-case hex of the whole frame (e.g. 485601030000); "ok" if none
//   log clear                 ok
//   fault none                clear every fault
//   fault <name> [args] [once]  see faults.h; `fault hangup` closes the line at once
//   set <key> <value>         change the state (keys below)
//   get <key>                 ok <value>
//   view                      ok <hex of the view record opView would answer now>
//   capture                   ok <hex of the OSCRAW1 record of the current state> (faults that
//                             change the served record are not applied here)
//
// Keys (get shows what set takes, the trigger's code for its words):
//   mode dmm|scope|gen|0..2   held 0|1   flags-channels 1|2|both   state 0..255|auto
//   timebase <ns>  scale <mV>  level <mV>  position <percent>
//   sweep AUTO|NORM|NORMAL|SING|SINGLE|0..255  source CHAN1|CHANNEL1|CHAN2|CHANNEL2|0..1
//   slope POS|POSITIVE|NEG|NEGATIVE|0..255  (words in any case; get shows the code)
//   single-delay <ms>  settle <ms>  preview.samples 0..502 with both channels shown, 0..1005
//   with one (a view stays within the 1024-byte reply limit; flags-channels is refused
//   where it would not)
//   dmm.function 0..8 (at once, no settling)  dmm.value <float>|nan|inf|-inf|auto
//   dmm.status 0..255|auto  dmm.flags 0..255  dmm.noise <relative spread> (value and status
//   hold while a function change settles too)
//   capture.version  capture.channels 1|2|both|auto  capture.samples 0..65536 (below 2 is invalid)
//   capture.notready <count>  capture.sequence  capture.zero <signed code>  capture.calvalid
//   capture.flags  sig1.freq  sig1.amp  sig2.freq  sig2.amp  noise <V>  seed
//   identify <text>           the rest of the line; \t \n \r \s \\ \xHH escapes
//   view.raw <hex>|-|none     answer opView with these bytes (- for an empty reply)
//   meter.raw <hex>|-|none    answer opMeter with these bytes
//   faults                    (get only) the active faults
#pragma once

#include <string>
#include <string_view>

#include "responder.h"

namespace halvren::sim {

// The reply line, without its line feed.
std::string control(responder& d, std::string_view line, clock::time_point now);

}  // namespace halvren::sim
