// The print game: live events of the room become print jobs (a viewer's greeting, comment or gift
// as a text line, or the viewer's avatar) on the print queue, which the print sender hands to the
// overlay page that prints them; viewers are also greeted and thanked by speech. The single live
// source calls PrintLiveMsgs in a task per message when DeviceType is 3. The game keeps no state
// of its own beyond the shared maps of live_event_helpers.h and the print queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "controller/model/live_msg_model.h"
#include "controller/model/setting_model.h"

namespace logic {

// The print queue lengths at which the game stops adding jobs of each kind: a busy printer drops
// them instead of piling them up.
inline constexpr std::size_t kPrintGreetingMaxQueued = 1;       // the greeting of an entering viewer: at most 1 waiting
inline constexpr std::size_t kPrintRegistrationMaxQueued = 10;  // any registration: at most 10 waiting
inline constexpr std::size_t kPrintEnterBelow = 1;              // entering viewer by registration: queue empty
inline constexpr std::size_t kPrintLikeBelow = 4;
inline constexpr std::size_t kPrintCommentBelow = 6;
// Most jobs one event adds (gift groups x copies): a gift claiming a billion groups must neither
// tie up the printer for ever nor its task. Beyond it the jobs are cut, with a log line.
inline constexpr std::int64_t kMaxPrintJobsPerEvent = 1000;

// Where the game's speech goes. Real() is KOSpeak; tests put their own in. May be called from any
// task at once.
struct PrintGameActions {
  std::function<void(const std::string& text)> speak;
  static PrintGameActions Real();
};
// Replaces the actions for the events that start from now on. Any task; meant for tests.
void SetPrintGameActions(PrintGameActions actions);

// One live event of the single source (DeviceType 3): greeting, speech and the jobs of every
// listed source's print registrations.
void PrintLiveMsgs(const std::string& bytes);

// What the game says about the event, if anything.
std::optional<std::string> PrintAnnouncement(const model::LiveMsgModel& msg, const model::SpeakSettingModel& speak);

// Installs PrintLiveMsgs in the live routing. Called once before the sources start.
void InstallPrintGame();

}  // namespace logic
