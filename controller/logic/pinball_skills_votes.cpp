// The skills that choose the launch strength: votes for 大力, 中力 and 小力 by comment or gift,
// and the strength value (力度N / PowerN) that the round's leader may set. Votes change through
// one atomic update of their entry, so no vote is lost to a concurrent one or to the round's reset.
#include <array>
#include <charconv>
#include <mutex>

#include <boost/json/string.hpp>

#include "common/json_codec.h"
#include "controller/app/state.h"
#include "controller/logic/pinball_game_queue.h"
#include "controller/logic/pinball_game_round.h"
#include "controller/logic/pinball_skills.h"

namespace logic {

namespace {

using Form = PinBallSkillRequest::Form;
using Trigger = PinBallSkillRequest::Trigger;

struct StrengthGift {
  const char* gift;      // the MQTT form's gift name
  const char* strength;  // the vote it adds to
  const char* spoken;    // what follows the nickname
};
// In UseType order (10, 11, 12).
constexpr std::array<StrengthGift, 3> kStrengthGifts = {{
    {"人气票", "大力", "使用大力技能 大力值增加十"},
    {"抖音音符", "中力", "使用中力技能 中力值增加十"},
    {"玫瑰", "小力", "使用小力技能 小力值增加十"},
}};

bool IsStrengthName(const std::string& text) {
  for (const auto& g : kStrengthGifts)
    if (text == g.strength) return true;
  return false;
}

void AddVotes(const std::string& strength, std::int64_t votes) {
  app::PinBallVotes.update(strength, [votes](std::optional<std::int64_t>& count) {
    count = SatAdd(count.value_or(0), votes);
  });
}

// The vote record as the overlays know it: relay actions the message never carried are null.
boost::json::value VoteJson(const model::MqttMsgModel& record) {
  boost::json::value v = common::ToJsonValue(record);
  if (record.RelayModels.empty()) v.as_object()["RelayModels"] = nullptr;
  return v;
}

// The record of the voter: the MQTT form sends the incoming message as it came.
model::MqttMsgModel VoteRecord(const PinBallSkillRequest& r, bool withAvatar) {
  if (r.form == Form::kMqtt && !r.message.oid.empty()) return r.message;
  model::MqttMsgModel record;
  record.oid = r.oid;
  record.Nickname = r.nickname;
  if (withAvatar) record.Avatar = r.avatar;
  if (r.form == Form::kMqtt) record.key = r.text;
  return record;
}

// The gift of this request's strength: by UseType in the JSON forms, by gift name in the MQTT one.
const StrengthGift* GiftOf(const PinBallSkillRequest& r) {
  if (r.form != Form::kMqtt) {
    const std::int64_t i = r.useType - kLargeVoteSkill;
    return i >= 0 && i < static_cast<std::int64_t>(kStrengthGifts.size()) ? &kStrengthGifts[i] : nullptr;
  }
  for (const auto& g : kStrengthGifts)
    if (r.text == g.gift) return &g;
  return nullptr;
}

// The round's leader: the entry with the most round points above 0 (the earlier among equals).
// Needs updateMutex held.
const model::QueuingGameplayModel* LeaderLocked() {
  const model::QueuingGameplayModel* leader = nullptr;
  for (const auto& e : QueuingGameplayList)
    if (e.CurScore > 0 && (leader == nullptr || e.CurScore > leader->CurScore)) leader = &e;
  return leader;
}

struct LeaderView {
  std::string leader;           // the leader's key; empty when nobody leads
  bool viewerJumping = false;   // the viewer holds an entry that joined by gift
};
LeaderView LookUpLeader(const std::string& viewer) {
  LeaderView view;
  std::lock_guard<std::mutex> lock(updateMutex);
  if (const auto* leader = LeaderLocked()) view.leader = leader->Oid;
  for (const auto& e : QueuingGameplayList)
    if (e.Oid == viewer && e.IsJumping == 1) view.viewerJumping = true;
  return view;
}

void ApplyStrength(const PinBallSkillRequest& r, std::int64_t strength, const std::string& spoken) {
  LiDu.store(strength);
  PingBallSpeak(spoken);
  SendStrengthFeedback(boost::json::string(r.text));
}

// The English form: only the leader (or anyone while nobody leads) may set it.
void SetStrengthEnglish(const PinBallSkillRequest& r) {
  const LeaderView view = LookUpLeader(r.oid);
  if (!view.leader.empty() && view.leader != r.oid) return;
  const ExtractedNumber n = ExtractNumber2(r.text);
  if (n.ok()) ApplyStrength(r, n.number, r.nickname + " uses strength skill, current " + r.text);
}

}  // namespace

void CommentVote(const PinBallSkillRequest& r) {
  model::MqttMsgModel record = VoteRecord(r, true);
  if (IsStrengthName(r.text)) {
    AddVotes(r.text, 1);
    if (r.form != Form::kMqtt) record.key = r.text;
  }
  SendStrengthFeedback(VoteJson(record));
}

void GiftVote(const PinBallSkillRequest& r) {
  model::MqttMsgModel record = VoteRecord(r, r.form != Form::kChaRen);
  if (const StrengthGift* gift = GiftOf(r)) {
    AddVotes(gift->strength, kGiftVotes);
    record.key = gift->strength;
    PingBallSpeak(r.nickname + gift->spoken);  // spoken in Chinese whatever the language
  }
  SendStrengthFeedback(VoteJson(record), kGiftVotes);
}

void SetStrength(const PinBallSkillRequest& r) {
  if (r.trigger == Trigger::kStrengthEnglish) return SetStrengthEnglish(r);
  if (r.form == Form::kMqtt && r.text.find("力度") == std::string::npos) return;
  LeaderView view = LookUpLeader(r.oid);
  if (view.viewerJumping) view.leader = r.oid;
  model::UserInfo u;
  if (!ReadViewer(r.oid, u)) return;
  if (!view.leader.empty() && view.leader != r.oid && u.BankruptCount < kStrengthClears) return;
  const ExtractedNumber n = ExtractNumber(r.text);
  if (!n.ok()) return;
  const std::string chinese = r.nickname + "使用力度技能，当前" + r.text;
  const bool english = r.form != Form::kMqtt && app::SettingModel.PinBallSetting.YuYinType == 1;
  ApplyStrength(r, n.number, english ? r.nickname + " uses strength skill, current " + r.text : chinese);
}

}  // namespace logic
