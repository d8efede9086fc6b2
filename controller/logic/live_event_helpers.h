// What the live-event games (KO ranking, claw machine, pinball) do alike with one live event: turn
// a cumulative combo count into an increment, cool a registration down per viewer or per key,
// read the viewer's badge level, and create or refresh the viewer's leaderboard record. Called by
// the games' event tasks, any number at once; owns the two process-wide maps below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/concurrent_map.h"
#include "controller/logic/leaderboard.h"
#include "controller/model/live_msg_model.h"

namespace logic {

// Viewer id + "_" + gift name -> the last combo count seen (concurrent map, values replaced whole).
inline auto& mapLiftCount = *new common::ConcurrentMap<std::string, std::int64_t>();
// Cooling key -> Unix seconds of the last event that passed (concurrent map).
inline auto& mapWoYaoZhuZhuTime = *new common::ConcurrentMap<std::string, std::int64_t>();

// Keys of the two maps longer than this are shortened to a prefix and a digest of the whole, so a
// viewer id of megabytes costs the maps no more than an ordinary one.
inline constexpr std::size_t kMaxMapKey = 256;
// `a` + "_" + `b`, shortened as above when long.
std::string JoinedMapKey(std::string_view a, std::string_view b);

// The gifts this combo message adds, from the cumulative `giftCount` of a running combo (one
// atomic update of mapLiftCount). The count seen is stored in every case, so a combo 1, 2, 3
// adds 1, 1, 1, a combo first seen at 5 and then at 6 adds 5, 1, and a count that does not
// exceed the stored one (a new combo of the same gift) adds itself.
std::int64_t CorrectGiftCount(const std::string& userId, const std::string& giftName, std::int64_t giftCount);

// Unix seconds of the clock now.
std::int64_t UnixNow();

// Cooling: true when an event under `key` may act now. The first event passes and starts the
// window; later ones pass, and restart the window, only once more than `seconds` have gone by
// since the last one that passed. One atomic update of mapWoYaoZhuZhuTime.
bool PassCooling(const std::string& key, std::int64_t seconds, std::int64_t now = UnixNow());

// Cooling of a game registration with key `key` and window `seconds` for viewer `userId`: no
// window (0) always passes; `mode` 0 cools per viewer, 1 one window for all viewers, and any
// other mode never passes.
bool PassRegistrationCooling(std::int64_t mode, std::string_view userId, const std::string& key, std::int64_t seconds);

// The level of the viewer's first badge; none for a viewer without badges.
std::optional<std::int64_t> BadgeLevel(const model::LiveUserModel& user);

// Creates the viewer's record (name and avatar from the event, counters 0) or refreshes its
// avatar. kReady: the record exists and the event may change it. kSkipped: no store, an unusable
// viewer id (logged, repeats counted) or a failed read (logged); the event runs on without
// leaderboard steps. A store that cannot create the record ends the process (status 1).
enum class ViewerRecord { kReady, kSkipped };
ViewerRecord EnsureViewerRecord(LeaderboardDB* db, const model::LiveUserModel& user);
// EnsureViewerRecord and the points of the event (each of `scoreIncrements` added in turn) in one
// durable commit. kReady: the record exists; the points are on disk unless a failure was logged.
ViewerRecord RecordViewerEvent(LeaderboardDB* db, const model::LiveUserModel& user,
                               const std::vector<std::int64_t>& scoreIncrements);
// RecordViewerEvent without waiting for the commit: `then` gets the outcome once the commit is on
// disk, on the committing task (or at once on this one without a store or a usable viewer id),
// and must return at once.
void RecordViewerEventAsync(LeaderboardDB* db, const model::LiveUserModel& user, std::vector<std::int64_t> scoreIncrements,
                            std::function<void(ViewerRecord)> then);

}  // namespace logic
