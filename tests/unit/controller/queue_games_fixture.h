// The points, queue and steel-ball games in process: a real leaderboard file, the manual clock,
// and recorders in place of speech, the overlays, key execution, the key queue and the lever.
// Each test starts with no current player, an empty queue and supporters, and no configuration.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "common/chan.h"
#include "common/clock.h"
#include "common/json_codec.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/current_user.h"
#include "controller/logic/leaderboard.h"
#include "controller/logic/pinball_game_queue.h"
#include "controller/logic/queue_games.h"
#include "controller/logic/steel_ball_game.h"
#include "tests/unit/controller/overlay_test_client.h"

namespace queue_games_test {

using overlay_test::WaitUntil;

struct Execution {
  std::string key;
  common::Clock::time_point at;
};

// What the games did, recorded from their tasks.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> speech, overlay;
  std::vector<Execution> executions;
  int leverPulls = 0;

  template <class T>
  void Add(std::vector<T>& to, T v) {
    std::lock_guard lock(mu);
    to.push_back(std::move(v));
  }
  template <class T>
  std::vector<T> Get(const std::vector<T>& from) {
    std::lock_guard lock(mu);
    return from;
  }
  // The overlay messages of one MsgType, their Datas in order.
  std::vector<boost::json::value> Datas(std::int64_t msgType) {
    std::vector<boost::json::value> out;
    for (const auto& text : Get(overlay)) {
      auto v = boost::json::parse(text);
      if (v.is_object() && v.as_object().contains("MsgType") && v.at("MsgType").as_int64() == msgType)
        out.push_back(v.at("Datas"));
    }
    return out;
  }
};

inline model::ControlMsgModel Record(std::string type, std::string key, std::string excKey, std::int64_t score,
                                     std::int64_t plays, std::int64_t jumping = 0) {
  model::ControlMsgModel r;
  r.Type = std::move(type);
  r.Key = std::move(key);
  r.ExcKey.ExcKey = std::move(excKey);
  r.ExcKey.Score = score;
  r.ExcKey.ExcKeyMaxCount = plays;
  r.IsJumping = jumping;
  return r;
}

// An MQTT message of viewer `oid` (nickname "N" + oid); `frequency` empty: no relay models.
inline model::MqttMsgModel Msg(std::string type, std::string key, std::string oid,
                               std::optional<std::int64_t> frequency = std::nullopt) {
  model::MqttMsgModel m;
  m.type = std::move(type);
  m.key = std::move(key);
  m.Nickname = oid.empty() ? "" : "N" + oid;
  m.Avatar = "a.png";
  m.oid = std::move(oid);
  if (frequency) m.RelayModels.push_back(model::MqttRelayModel{1, 1, 0, 0, 0, *frequency});
  return m;
}

class QueueGamesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "queue-games-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    auto opened = db_.Open(dir_ + "/leaderboard.db");
    ASSERT_TRUE(opened.ok()) << opened.message();
    common::Clock::SetManual();
    baseline_ = common::pool_stats().running();
    logic::QueueGameActions a;
    a.speak = [this](const std::string& text) { rec_.Add(rec_.speech, text); };
    a.announce = [this](const std::string& json) { rec_.Add(rec_.overlay, json); };
    a.execute = [this](const std::string& key) { rec_.Add(rec_.executions, Execution{key, common::Clock::now()}); };
    a.putKey = [this](const std::string& key) { keys_->put(key); };
    a.pullLever = [this] {
      std::lock_guard lock(rec_.mu);
      ++rec_.leverPulls;
    };
    a.store = [this] { return &db_; };
    logic::SetQueueGameActions(a);
    ResetGames();
  }
  void TearDown() override {
    keys_->close();
    for (int i = 0; i < 20 && common::Clock::Waiters() > 0; ++i) common::Clock::Advance(std::chrono::seconds(60));
    Settle();
    ResetGames();
    logic::SetQueueGameActions(logic::QueueGameActions::Real());
    common::Clock::set_speed(1);
    std::filesystem::remove_all(dir_);
  }

  static void ResetGames() {
    std::lock_guard player(logic::CurUser.mu);
    std::lock_guard queue(logic::updateMutex);
    logic::CurUser.user = {};
    logic::QueuingGameplayList.clear();
    logic::FacilitateList.clear();
    logic::CuurExcKeyMaxCount.store(0);
    app::MutableSettingModel() = {};
  }

  // Waits until the tasks the games started have run or sleep on the clock.
  void Settle() {
    ASSERT_TRUE(WaitUntil([&] {
      auto s = common::pool_stats();
      return s.running() <= baseline_ + common::Clock::Waiters() && s.backlog == 0;
    }));
  }

  void AddViewer(const std::string& oid, std::int64_t score, std::int64_t cards = 0) {
    model::UserInfo u;
    u.Name = "N" + oid;
    u.Score = score;
    u.CardCount = cards;
    ASSERT_TRUE(db_.BatchUpsertUsers({{oid, u}}).ok());
  }

  model::User Current() {
    std::lock_guard player(logic::CurUser.mu);
    return logic::CurUser.user;
  }
  // The queue now, as "oid:plays" (or "nickname:plays" for entries without a key).
  std::vector<std::string> Queue() {
    std::lock_guard queue(logic::updateMutex);
    std::vector<std::string> out;
    for (const auto& e : logic::QueuingGameplayList)
      out.push_back((e.Oid.empty() ? e.Nickname : e.Oid) + ":" + std::to_string(e.ExcKey.ExcKeyMaxCount));
    return out;
  }
  void SetQueue(std::vector<model::QueuingGameplayModel> entries) {
    std::lock_guard queue(logic::updateMutex);
    logic::QueuingGameplayList = std::move(entries);
  }
  static model::QueuingGameplayModel Entry(std::string oid, std::int64_t plays, std::int64_t score = 0,
                                           std::string key = "K") {
    model::QueuingGameplayModel e;
    e.Nickname = "N" + oid;
    e.Oid = std::move(oid);
    e.ExcKey.ExcKey = std::move(key);
    e.ExcKey.Score = score;
    e.ExcKey.ExcKeyMaxCount = plays;
    return e;
  }

  bool SpeechIs(const std::vector<std::string>& expected) {
    return WaitUntil([&] { return rec_.Get(rec_.speech) == expected; });
  }

  std::string dir_;
  logic::LeaderboardDB db_;
  Recorder rec_;
  std::shared_ptr<common::Chan<std::string>> keys_ = std::make_shared<common::Chan<std::string>>(100);
  std::size_t baseline_ = 0;
};

}  // namespace queue_games_test
