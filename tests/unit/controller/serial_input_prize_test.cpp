// The points game's prize from a reported input, on a real leaderboard file: the current player's
// points go to a new or existing record, the overlays see MsgType 3 then 5 with the stored score
// and card rank, the congratulation is spoken, and all of it happens under CurUser's lock.
#include "controller/logic/serial_prize.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/json/parse.hpp>

#include "common/json_codec.h"
#include "controller/logic/current_user.h"
#include "tests/unit/controller/serial_input_test_support.h"

using namespace logic;
using serial_input_test::TakeOverlay;
namespace fs = std::filesystem;

namespace {

class PrizeTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "prize-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    ASSERT_TRUE(db_.Open(dir_ + "/leaderboard.db").ok());
    PrizeActions a;
    a.store = [this] { return &db_; };
    a.speak = [this](const std::string& text) {
      std::lock_guard lock(mu_);
      speech_.push_back(text);
    };
    a.cheer = [this](const std::string& file) {
      std::lock_guard lock(mu_);
      sounds_.push_back(file);
    };
    SetPrizeActions(a);
    serial_input_test::DrainOverlay();
  }
  void TearDown() override {
    SetPrizeActions(PrizeActions::Real());
    std::lock_guard lock(CurUser.mu);
    CurUser.user = {};
    serial_input_test::DrainOverlay();
    fs::remove_all(dir_);
  }

  static void SetPlayer(const std::string& oid, std::int64_t points) {
    std::lock_guard lock(CurUser.mu);
    CurUser.user = {};
    CurUser.user.Oid = oid;
    CurUser.user.Nickname = "小安";
    CurUser.user.Avatar = "new.png";
    CurUser.user.ExcKey.Score = points;
  }

  // The MsgType and Datas.Score of an overlay message.
  static std::pair<std::int64_t, std::int64_t> TypeAndScore(const std::string& json) {
    auto v = boost::json::parse(json).as_object();
    return {v.at("MsgType").as_int64(), v.at("Datas").as_object().at("Score").as_int64()};
  }

  std::vector<std::string> Speech() {
    std::lock_guard lock(mu_);
    return speech_;
  }

  std::string dir_;
  LeaderboardDB db_;
  std::mutex mu_;
  std::vector<std::string> speech_, sounds_;  // guarded by mu_
};

}  // namespace

TEST_F(PrizeTest, ANewPlayerIsCreatedWithThePointsAndCongratulated) {
  model::UserInfo other;
  other.Name = "other";
  other.CardCount = 9;  // ranked above by cards
  ASSERT_TRUE(db_.BatchUpsertUsers({{"u0", other}}).ok());
  SetPlayer("u1", 30);
  PointsGamePrize();

  model::UserInfo stored;
  ASSERT_TRUE(db_.GetUser("u1", stored).ok());
  EXPECT_EQ(stored.Score, 30);
  EXPECT_EQ(stored.Name, "小安");
  EXPECT_EQ(stored.Avatar, "new.png");
  auto sent = TakeOverlay(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(TypeAndScore(sent[0]), (std::pair<std::int64_t, std::int64_t>{3, 0}));   // before the credit
  EXPECT_EQ(TypeAndScore(sent[1]), (std::pair<std::int64_t, std::int64_t>{5, 30}));  // the stored score
  EXPECT_EQ(Speech(), std::vector<std::string>{"恭喜小安累计获得30积分后台已记录，私信主播兑换积分，当前排名2"});
  std::lock_guard lock(CurUser.mu);
  EXPECT_EQ(CurUser.user.Score, 30);
  EXPECT_EQ(CurUser.user.Rank, 2);
}

TEST_F(PrizeTest, AnExistingRecordGainsThePointsAndTheCurrentNameAndKeepsTheRest) {
  model::UserInfo old;
  old.Name = "old";
  old.Avatar = "old.png";
  old.Score = 100;
  old.CardCount = 4;
  old.BankruptCount = 2;
  ASSERT_TRUE(db_.BatchUpsertUsers({{"u1", old}}).ok());
  SetPlayer("u1", 25);
  PointsGamePrize();
  PointsGamePrize();
  model::UserInfo stored;
  ASSERT_TRUE(db_.GetUser("u1", stored).ok());
  EXPECT_EQ(stored.Score, 150);
  EXPECT_EQ(stored.Name, "小安");
  EXPECT_EQ(stored.Avatar, "new.png");
  EXPECT_EQ(stored.CardCount, 4);
  EXPECT_EQ(stored.BankruptCount, 2);
  EXPECT_EQ(TakeOverlay(4).size(), 4u);
  EXPECT_EQ(Speech().back(), "恭喜小安累计获得150积分后台已记录，私信主播兑换积分，当前排名1");
}

TEST_F(PrizeTest, NoCurrentPlayerMeansNoPrize) {
  SetPlayer("", 30);
  PointsGamePrize();
  EXPECT_TRUE(TakeOverlay(1, std::chrono::milliseconds(50)).empty());
  EXPECT_TRUE(Speech().empty());
}

TEST_F(PrizeTest, ThePrizeWaitsForCurUsersLockAndActsOnThePlayerLeftBehind) {
  std::thread prize;
  {
    std::lock_guard lock(CurUser.mu);  // a points-game message being handled
    CurUser.user = {};
    prize = std::thread(PointsGamePrize);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    CurUser.user.Oid = "u7";
    CurUser.user.Nickname = "七";
    CurUser.user.ExcKey.Score = 7;
  }
  prize.join();
  model::UserInfo stored;
  ASSERT_TRUE(db_.GetUser("u7", stored).ok()) << "the prize did not wait for the message's end";
  EXPECT_EQ(stored.Score, 7);
}
