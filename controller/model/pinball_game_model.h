// The entry record of the one process-wide game queue (pinball, and later the points, queue and
// steel-ball games): one viewer taking part in the current round with the points put into it.
// Plain values; the queue that holds them says what guards them. Also the pinball round's result
// record (only Nickname, Avatar, Oid, IsCritical, CurScore and Card set).
#pragma once

#include <cstdint>
#include <string>

#include <boost/describe.hpp>

#include "controller/model/game_msg_model.h"

namespace model {

struct QueuingGameplayModel {
  std::string Nickname;
  std::string Avatar;
  std::string Oid;           // viewer key (leaderboard key)
  int64_t IsJumping = 0;     // 1 once the viewer gave a registering gift: listed ahead of the others
  ExcKeyModel ExcKey;        // of the matched registration record
  int64_t Score = 0;         // leaderboard score when last looked up
  int64_t Rank = 0;
  int64_t CurScore = 0;      // points in this round
  int64_t Card = 0;          // card count when last looked up
  int64_t LikeScore = 0;     // part of CurScore that came from likes
  int64_t IsCritical = 0;    // 1 after a critical hit: the win is doubled
  int64_t BankruptCount = 0;
  int64_t IsRevive = 0;      // 1 while the viewer's revive right lies in the future
  int64_t IsGetZhuZhu = 0;   // 1 when the viewer may use the sky-drop skill
  int64_t GuardValue = 0;    // a lost round refunds GuardValue x 10 % of CurScore
};
BOOST_DESCRIBE_STRUCT(QueuingGameplayModel, (),
                      (Nickname, Avatar, Oid, IsJumping, ExcKey, Score, Rank, CurScore, Card, LikeScore,
                       IsCritical, BankruptCount, IsRevive, IsGetZhuZhu, GuardValue))

}  // namespace model
