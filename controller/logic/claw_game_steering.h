// Steering the claw: one steering command from the player at the head drives the claw's relays on
// port 0 (Modbus relay board 1), one direction after another, ends with a grab, and after the
// grab cycle hands the turn on. Commands run in a task each; only one drives the claw at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "controller/logic/comment_commands.h"

namespace logic {

// Relay of the grab; the steering relays are the digits 2, 4, 6 and 8 themselves.
inline constexpr std::int64_t kClawGrabRelay = 5;
// Each relay frame is followed by this pause.
inline constexpr std::chrono::milliseconds kClawRelayPause{200};
// The claw's grab cycle, from the grab until the player's entry is looked at again.
inline constexpr std::chrono::seconds kClawGrabCycle{10};
inline constexpr std::chrono::seconds kClawTurnPause{1};
// Digits of one command that are carried out; the rest are ignored (logged), so that a comment of
// a million digits cannot hold the claw for days.
inline constexpr std::size_t kClawMaxSteeringDigits = 32;

// True while a steering command is carried out. Set with one atomic exchange by the command that
// wins it, and cleared only by that command.
inline std::atomic<bool> isHand{false};
// The steering relay now switched on, 0 for none. Written only by the command holding isHand.
inline std::atomic<std::int64_t> LastRelayNumber{0};


// The frame that switches claw relay `n` on or off: 01 06 00 <n-1> 00 <01|00> <CRC>.
// Builds the frame and writes it to port 0, then pauses kClawRelayPause.
void OpenWaWajRelay(std::int64_t n);
void CloseWaWajRelay(std::int64_t n);
// Switches relay `n` on, first switching off the steering relay that is on when it is another.
void OPWaWajiRelay(std::int64_t n);

// Carries out `command` for the viewer `id`, when no other command runs and the viewer's entry is
// at the head with grabs left: one grab used, the relays of the digits, the grab, the grab cycle,
// then the entry leaves when its grabs are used up and the (next) head's turn starts. Blocks its
// task for the whole command (over 11 s).
void HandChanOPMsg(const std::string& command, const std::string& id);

}  // namespace logic
