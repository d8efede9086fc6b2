// Linux key codes (linux/input-event-codes.h) as Windows virtual-key codes, the Windows names of
// both the codes and the keyboard messages, and the step that turns the key events of the input
// devices into the messages a Windows keyboard hook reports. Pure functions and a small state
// machine owned by the one task that reads the devices.
#pragma once

#include <cstdint>
#include <optional>

#include "controller/platform/keyboard.h"

namespace platform {

// The virtual-key code of a Linux key code; 0 for keys without one (mouse buttons and the like).
// Keypad digits are read as with Num Lock on, the way a streamer's keypad is normally used.
std::uint32_t VirtualKeyFromLinux(unsigned linux_code);

// Turns the devices' key events into keyboard messages, as Windows reports them: a key pressed
// while either Alt key is held (Alt itself included) is a system key (WM_SYSKEYDOWN, WM_SYSKEYUP);
// auto-repeat is one more key-down. The Alt state is shared by all keyboards, as on Windows.
class EvdevKeyTranslator {
 public:
  // One input event; nothing for events that are not keys with a virtual-key code.
  std::optional<KeyEvent> Translate(unsigned type, unsigned code, int value);

 private:
  bool left_alt_ = false;
  bool right_alt_ = false;
};

}  // namespace platform
