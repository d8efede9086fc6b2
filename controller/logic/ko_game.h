// The KO ranking game: configured live events (likes, comments with a given text, given gifts)
// earn their sender points on the leaderboard and run configured keys; viewers are greeted and
// thanked by speech, and the top 100 go to the overlays every 125 seconds. KOLiveMsg / KOLiveMsgs
// handle one event and return once its points are on disk and its keys started; the live routing
// (InstallKOGame) runs the same steps on the source's read task without waiting for the commit,
// the keys then starting in a task of their own. Start-up also runs LoadKO. The game keeps no
// state of its own beyond the shared maps of live_event_helpers.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "controller/logic/leaderboard.h"
#include "controller/model/live_msg_model.h"
#include "controller/model/setting_model.h"

namespace logic {

// Pause before each repeated run of a registration's keys (inside the event's task).
inline constexpr std::chrono::milliseconds kKOKeyRunGap{50};
// Most key-list runs one event starts (groups x repeats): a gift claiming a billion groups must
// not tie up a task for years or flood the pool. Beyond it the runs are cut, with a log line.
inline constexpr std::int64_t kMaxKeyRunsPerEvent = 10000;
// Length of the overlay's top list, and when it is sent.
inline constexpr std::int64_t kKOTopListSize = 100;
inline constexpr std::chrono::seconds kKOTopListFirst{5};
inline constexpr std::chrono::seconds kKOTopListGap{120};

// Where the game's effects go. Real() is the controller's; tests put their own in. Every member
// may be called from any task at once.
struct KOGameActions {
  std::function<void(const std::string& key, std::int64_t executionCount)> execute;  // EventExecution
  std::function<void(const std::string& text)> speak;                               // KOSpeak
  std::function<LeaderboardDB*()> store;  // the leaderboard, or nullptr for none
  std::function<void(const std::string& json)> announce;                            // to the overlays
  static KOGameActions Real();
};
// Replaces the actions for the events that start from now on. Any task; meant for start-up and tests.
void SetKOGameActions(KOGameActions actions);

// One live event of the source at `sourceIndex` (a list source of the KO game): that source's
// registrations.
void KOLiveMsg(const std::string& bytes, int sourceIndex);
// One live event of the single source (DeviceType 2 or 4): the registrations of every listed source.
void KOLiveMsgs(const std::string& bytes);

// What the game says about the event, if anything: `allSources` selects the rules of KOLiveMsgs.
std::optional<std::string> KOAnnouncement(const model::LiveMsgModel& msg, bool allSources,
                                          const model::SpeakSettingModel& speak);

// Sends the top list ({"MsgType":0,"Datas":[UserInfo...]}) to the overlays; nothing without a store.
void SendKOData();

// Installs KOLiveMsg and KOLiveMsgs in the live routing, as quick handlers that do not wait for
// the commit of the event's points. Called once before the sources start.
void InstallKOGame();
// Start-up step: with DeviceType 2, starts the top-list task (first list after 5 s, then every 125 s).
void LoadKO();

}  // namespace logic
