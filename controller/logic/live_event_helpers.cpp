#include "controller/logic/live_event_helpers.h"

#include <chrono>
#include <cstdio>

#include "common/clock.h"
#include "common/console.h"
#include "controller/app/fatal.h"
#include "controller/logic/repeated_failure.h"

namespace logic {

namespace {

using Code = DbStatus::Code;

std::uint64_t Fnv1a(std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

// A flood of events without a usable viewer id gets one line per run, not one per event.
RepeatedFailureLog& InvalidViewerLog() {
  static auto* log = new RepeatedFailureLog("leaderboard");  // used by event tasks until exit
  return *log;
}

}  // namespace

std::string JoinedMapKey(std::string_view a, std::string_view b) {
  std::string key;
  key.reserve(a.size() + 1 + b.size());
  key.append(a).append("_").append(b);
  if (key.size() <= kMaxMapKey) return key;
  char digest[40];
  std::snprintf(digest, sizeof digest, "#%016llx%016llx", static_cast<unsigned long long>(Fnv1a(key)),
                static_cast<unsigned long long>(std::hash<std::string>{}(key)));
  return key.substr(0, kMaxMapKey - 33) + digest;
}

std::int64_t CorrectGiftCount(const std::string& userId, const std::string& giftName, std::int64_t giftCount) {
  std::int64_t added = giftCount;
  mapLiftCount.update(JoinedMapKey(userId, giftName), [&](std::optional<std::int64_t>& seen) {
    if (seen && *seen < giftCount) added = giftCount - *seen;
    seen = giftCount;
  });
  return added;
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(common::Clock::now().time_since_epoch()).count();
}

bool PassCooling(const std::string& key, std::int64_t seconds, std::int64_t now) {
  bool pass = false;
  mapWoYaoZhuZhuTime.update(key, [&](std::optional<std::int64_t>& last) {
    // A difference that overflows (a clock set to an absurd time) counts as a long time ago.
    std::int64_t gone = 0;
    pass = !last || __builtin_sub_overflow(now, *last, &gone) || gone > seconds;
    if (pass) last = now;
  });
  return pass;
}

bool PassRegistrationCooling(std::int64_t mode, std::string_view userId, const std::string& key, std::int64_t seconds) {
  if (seconds == 0) return true;
  if (mode == 0) return PassCooling(JoinedMapKey(userId, key), seconds);  // per viewer
  if (mode == 1) return PassCooling(key, seconds);                        // one window for all viewers
  return false;
}

std::optional<std::int64_t> BadgeLevel(const model::LiveUserModel& user) {
  if (user.Badges.empty()) return std::nullopt;
  return user.Badges.front().Level;
}

ViewerRecord EnsureViewerRecord(LeaderboardDB* db, const model::LiveUserModel& user) {
  return RecordViewerEvent(db, user, {});
}

namespace {
// What a failed (or successful) record update means for the event: a record that could not be
// created ends the process; an unusable id or an unreadable record skips the leaderboard steps.
ViewerRecord Judge(const DbStatus& s, LeaderboardDB::Touched found) {
  if (s.ok()) return ViewerRecord::kReady;
  if (s.code() == Code::kInvalidKey) {
    InvalidViewerLog().Record(common::Status::Error("viewer record skipped: invalid viewer id"), s.message());
    return ViewerRecord::kSkipped;
  }
  if (s.code() != Code::kFailed) return ViewerRecord::kSkipped;  // the store is not open (yet)
  if (found == LeaderboardDB::Touched::kCreated) app::FatalExit(s.message());
  if (found == LeaderboardDB::Touched::kRefreshed) {
    // The record stays as it was; the event's keys still run.
    common::LogLine("viewer record not updated: " + s.message());
    return ViewerRecord::kReady;
  }
  common::LogLine("viewer record skipped: " + s.message());
  return ViewerRecord::kSkipped;
}
}  // namespace

ViewerRecord RecordViewerEvent(LeaderboardDB* db, const model::LiveUserModel& user,
                               const std::vector<std::int64_t>& scoreIncrements) {
  if (db == nullptr) return ViewerRecord::kSkipped;  // no store: the game runs without points
  LeaderboardDB::Touched found = LeaderboardDB::Touched::kUnread;
  const DbStatus s = db->TouchViewer(user.Id, user.NickName, user.Avatar, scoreIncrements, &found);
  return Judge(s, found);
}

void RecordViewerEventAsync(LeaderboardDB* db, const model::LiveUserModel& user, std::vector<std::int64_t> scoreIncrements,
                            std::function<void(ViewerRecord)> then) {
  if (db == nullptr) return then(ViewerRecord::kSkipped);
  db->TouchViewerAsync(user.Id, user.NickName, user.Avatar, std::move(scoreIncrements),
                       [then = std::move(then)](DbStatus s, LeaderboardDB::Touched found) { then(Judge(s, found)); });
}

}  // namespace logic
