// The keyboard listener: each key pressed on the controller PC executes the key whose text is the
// key's virtual-key code as one character ("A", "7", "p" for F1). RunKeyBoard2 keeps the main task
// for the rest of the process; the keyboard hook's reader task feeds it through a bounded queue.
// Executions run one after another on the listener's task, so a slow one holds back the next keys.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "controller/logic/key_executor.h"
#include "controller/model/setting_model.h"
#include "controller/platform/keyboard.h"

namespace logic {

// Key events waiting for the listener. A full queue holds the hook's reader back: it stops
// reading the devices, whose own buffers keep the keys meanwhile, so keys are late, never reordered.
inline constexpr std::size_t kKeyboardQueueCapacity = 100;

namespace keyboard {
// Key-downs handled since start, whether or not their key is configured (atomic).
inline std::atomic<std::int64_t> n{0};
}  // namespace keyboard

// Installs the keyboard hook and executes the keys it reports. Returns, silently, only when no
// hook can be installed (no readable keyboard); the controller then runs without keyboard keys.
// Called once, on the main task, at the end of start-up.
void RunKeyBoard2();

// Handles the events of `events` in order until the queue is closed: each plain key-down
// (WM_KEYDOWN, auto-repeat included) executes its key text with `execute`; key-ups and keys
// pressed while Alt is held execute nothing. Only key-downs of configured keys are logged, so
// what is typed elsewhere on the PC (passwords too) never reaches the log.
void RunKeyboardListener(platform::KeyEventQueue& events, const KeyExecutor& execute);

// The one-character text (UTF-8) whose code point is the virtual-key code.
std::string KeyText(std::uint32_t vk);

// The keys a keystroke can act on: the Key of every linkage of every serial port, UDP peer and
// TCP service, and the loading key of the press-down reset while it is on; on a laser rig only
// the fire and level keys "1" and "2", because nothing else is executed there.
std::unordered_set<std::string> ConfiguredKeys(const model::SettingModel& setting);

}  // namespace logic
