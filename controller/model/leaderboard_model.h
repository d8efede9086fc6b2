// The leaderboard's record of one viewer, stored as JSON under the viewer's platform user id,
// and the flags that say which fields a partial update takes. Built and read by any task that
// goes through LeaderboardDB; plain values, owned by whoever holds them.
#pragma once

#include <cstdint>
#include <string>

#include <boost/describe.hpp>

#include "common/json_codec.h"

namespace model {

struct UserInfo {
  std::string Name;
  int64_t Score = 0;
  int64_t CardCount = 0;
  std::string Avatar;
  int64_t LastUpdated = 0;  // Unix seconds of the last write
  int64_t Rank = 0;         // filled in on copies returned by the rankings
  int64_t CardRank = 0;
  int64_t LastSignInTime = 0;  // Unix seconds, 0 = never
  int64_t ConsecutiveDays = 0;
  int64_t BankruptCount = 0;
  int64_t ReviveTime = 0;  // Unix seconds until which the viewer may revive
  int64_t Count = 0;       // the claw machine's play counter
};
BOOST_DESCRIBE_STRUCT(UserInfo, (),
                      (Name, Score, CardCount, Avatar, LastUpdated, Rank, CardRank, LastSignInTime,
                       ConsecutiveDays, BankruptCount, ReviveTime, Count))
// The stored file's keys; existing databases rely on them.
COMMON_JSON_KEYS(UserInfo, {"Name", "name"}, {"Score", "score"}, {"CardCount", "card_count"},
                 {"Avatar", "avatar"}, {"LastUpdated", "last_updated"}, {"Rank", "rank"},
                 {"CardRank", "card_rank"}, {"LastSignInTime", "last_sign_in"},
                 {"ConsecutiveDays", "consecutive_days"}, {"BankruptCount", "bankrupt_count"},
                 {"ReviveTime", "revive_time"}, {"Count", "count"})

// Which fields of the new values a partial update takes.
struct UpdateOptions {
  bool UpdateName = false;
  bool UpdateScore = false;
  bool UpdateCardCount = false;
  bool UpdateAvatar = false;
  bool UpdateBankruptCount = false;
  bool UpdateReviveTime = false;
  bool UpdateCount = false;
};

}  // namespace model
