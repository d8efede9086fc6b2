// The points game's prize: an input module reports that the current player won, and the player's
// configured points go to their leaderboard record, the overlays and the speech. Started in a task
// of its own by the reported-input-state listener, once per fired record; it works under
// CurUser.mu, so it never overlaps the points game's handling of a message.
#pragma once

#include <functional>
#include <string>

#include "controller/logic/leaderboard.h"

namespace logic {

inline constexpr char kPrizeCheerSound[] = "mp3/欢呼.mp3";

// What the prize reaches outside the current player; tests replace them.
struct PrizeActions {
  std::function<LeaderboardDB*()> store;              // null: no leaderboard this run
  std::function<void(const std::string&)> speak;      // blocks for the utterance
  std::function<void(const std::string&)> cheer;      // plays a sound to its end
  static PrizeActions Real();
};
void SetPrizeActions(PrizeActions actions);

// One prize for CurUser: nothing without a current player. Plays the cheer in a task, puts the
// player on the overlays (MsgType 3), credits ExcKey.Score points to the player's record (creating
// it when missing), takes the record's score and card rank into CurUser, sends MsgType 5, and
// finally speaks the congratulation with the lock already released.
void PointsGamePrize();

// "恭喜<name>累计获得<score>积分后台已记录，私信主播兑换积分，当前排名<rank>"
std::string PrizeSpeech(const std::string& name, std::int64_t score, std::int64_t rank);

}  // namespace logic
