// Misbehaviour the meter can be told to show, by the control channel or -fault. Several faults
// may be active at once; each lasts until `fault none`, or for one use when given with `once`.
//
//   silent                      no reply at all
//   garbage                     junk before every reply (zeros, 0xFF, a lone H, H + other byte)
//   wrong-opcode                the reply code of another opcode
//   oversize                    a reply that announces (and carries) 1025 payload bytes
//   half                        only the first half of every reply frame
//   hangup                      the device hangs up at once (the pty master is closed)
//   refuse [opcode...]          those settings (all settings without opcodes) answered [1]
//   capture-crc                 dataCrc of the served record is wrong (headerCrc fixed up)
//   capture-offset [offset]     the read at that offset (any, without one) echoes offset + 1
//   capture-notready-after-data the first read after a data block answers not ready [3]
//   capture-size <n>            opCaptureInfo announces n; the record is cut or zero-padded
//   capture-hangup-at <offset>  hang up when a read at this offset arrives
//   meter-invalid               a 6-byte meter record
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace halvren::sim {

// The faults by value. The names typed on the control channel are read in one place, the table in
// faults.cc: a fault added here needs its row there.
enum class faultKind : std::uint8_t {
  silent,
  garbage,
  wrongOpcode,
  oversize,
  half,
  hangup,
  refuse,
  captureCrc,
  captureOffset,
  captureNotReadyAfterData,
  captureSize,
  captureHangupAt,
  meterInvalid,
};

// The name `fault` takes for it.
std::string_view faultName(faultKind k);

struct fault {
  std::vector<std::uint32_t> args;
  bool once = false;
};

class faultSet {
 public:
  // "none", or a name with its arguments and an optional trailing "once".
  result<> apply(std::string_view text);
  bool active(faultKind k) const { return faults_.contains(k); }
  const fault* find(faultKind k) const;
  // Marks one use of the fault: a `once` fault is gone afterwards.
  void used(faultKind k);
  // Whether the fault is active, marking one use of it if so.
  bool take(faultKind k);
  void remove(faultKind k) { faults_.erase(k); }
  // "none" or the active faults by name, one "name[ args][ once]" each, comma-separated.
  std::string describe() const;

 private:
  std::map<faultKind, fault> faults_;
};

}  // namespace halvren::sim
