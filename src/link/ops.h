// The Serial Debug operations the bridge sends. No other opcode is ever sent.
#pragma once

#include <cstdint>

namespace halvren {

inline constexpr std::uint8_t opIdentify = 1;
inline constexpr std::uint8_t opMeter = 2;
inline constexpr std::uint8_t opView = 3;
inline constexpr std::uint8_t opSetMode = 5;
inline constexpr std::uint8_t opSetFunction = 8;
inline constexpr std::uint8_t opHold = 9;
inline constexpr std::uint8_t opSetTimebase = 10;
inline constexpr std::uint8_t opSetTrigger = 11;
inline constexpr std::uint8_t opTriggerAction = 12;
inline constexpr std::uint8_t opCaptureInfo = 17;
inline constexpr std::uint8_t opCaptureRead = 18;

// Payload of opHold.
inline constexpr std::uint8_t holdRelease = 0;
inline constexpr std::uint8_t holdOn = 1;

// Payload of opTriggerAction.
inline constexpr std::uint8_t triggerArm = 0;
inline constexpr std::uint8_t triggerForce = 1;

// Meter modes: byte 0 of the view, payload of opSetMode.
inline constexpr std::uint8_t modeMultimeter = 0;
inline constexpr std::uint8_t modeScope = 1;
inline constexpr std::uint8_t modeGenerator = 2;

}  // namespace halvren
