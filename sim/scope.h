// The oscilloscope: acquisition state, the view record with its preview, and the settings that
// change them.
//
// View record (reply of opView):
//   0      mode (0 DMM, 1 SCOP, 2 GEN)
//   1      flags: bit 0 held, bit 1 both channels shown, bit 2 CHAN2 is the one shown
//   2-5    timebase, ns per division, u32 LE
//   6-9    scale, mV per division, u32 LE
//   10     sweep (0 AUTO, 1 NORM, 2 SING)   11  trigger source   12  slope (0 rising)
//   13     acquisition state                14-17  level, mV, s32 LE   18  position, percent
//   19..   preview: one block of `previewSamples` signed samples per shown channel, CHAN1's
//          first; 127 is 4 divisions above 0 V; a block spans the 10 divisions of the screen.
// DMM and GEN views are the first 2 bytes only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "state.h"

namespace halvren::sim {

// Acquisition state byte, as this scope reports it.
namespace acquisition {
inline constexpr std::uint8_t waiting = 0;         // armed and waiting, or NORM without a trigger
inline constexpr std::uint8_t autoRunning = 1;     // AUTO without a trigger (free running)
inline constexpr std::uint8_t triggered = 2;       // triggered (running)
inline constexpr std::uint8_t held = 3;            // held (stopped)
inline constexpr std::uint8_t singleNotArmed = 4;  // SING sweep, not armed
inline constexpr std::uint8_t singleComplete = 5;  // a single acquisition is complete
}  // namespace acquisition

// The view's flags byte.
namespace viewFlag {
inline constexpr std::uint8_t held = 0x01;
inline constexpr std::uint8_t twoChannels = 0x02;
inline constexpr std::uint8_t chan2Shown = 0x04;  // the one channel shown is CHAN2
}  // namespace viewFlag

// Sweep codes, in the view and the trigger block.
namespace sweep {
inline constexpr std::uint8_t automatic = 0, normal = 1, single = 2;
}

// Trigger source and slope codes, in the view and the trigger block.
namespace triggerSource {
inline constexpr std::uint8_t chan1 = 0, chan2 = 1;
}
namespace triggerSlope {
inline constexpr std::uint8_t rising = 0;
}

// The trigger block of opSetTrigger: field offsets and its size.
namespace triggerBlock {
inline constexpr std::size_t sweep = 0, source = 1, slope = 2, position = 3,
                             level = 4;  // level s32 LE
inline constexpr std::size_t size = 8;
}  // namespace triggerBlock

// Completes an armed single acquisition whose time has come.
void advance(simulatedMeter& s, clock::time_point now);
std::uint8_t acquisitionState(simulatedMeter& s, clock::time_point now);
// A full capture is offered while held or once a single acquisition is complete.
bool captureAvailable(simulatedMeter& s, clock::time_point now);

std::uint8_t viewFlags(const simulatedMeter& s);
bytes viewRecord(simulatedMeter& s, clock::time_point now);

void setHold(simulatedMeter& s, bool hold);
void armSingle(simulatedMeter& s, clock::time_point now);
void forceTrigger(simulatedMeter& s, clock::time_point now);
// The trigger block: sweep, source, slope, position, level s32 LE.
void setTrigger(simulatedMeter& s, byteView block);

int channelCount(channelSet c);

// The most preview samples per channel that keep a view with these channels shown within the
// 1024-byte reply limit (502 for both, 1005 for one): a longer view no meter sends, and it
// breaks the link for good.
std::uint16_t maxPreviewSamples(channelSet shown);

}  // namespace halvren::sim
