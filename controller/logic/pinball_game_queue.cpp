#include "controller/logic/pinball_game_queue.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <type_traits>

#include <boost/describe.hpp>
#include <boost/mp11.hpp>

#include "common/clock.h"
#include "common/console.h"
#include "common/json_codec.h"
#include "common/serial_queue.h"
#include "common/task.h"
#include "controller/app/fatal.h"
#include "controller/app/state.h"
#include "controller/logic/PS.h"
#include "controller/logic/leaderboard_service.h"
#include "controller/logic/live_event_helpers.h"
#include "controller/logic/pinball_link.h"
#include "controller/logic/repeated_failure.h"
#include "controller/logic/sysspeak.h"
#include "controller/model/overlay_model.h"

namespace logic {

namespace {

using model::QueuingGameplayModel;
using Kind = QueueEvent::Kind;
using Form = QueueEvent::Form;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// A viewer may sky-drop again this long after the last one.
constexpr std::int64_t kSkyDropCooling = 60;

std::shared_ptr<const PinBallGameActions>& ActionsSlot() {
  static auto* slot = new std::shared_ptr<const PinBallGameActions>(
      std::make_shared<PinBallGameActions>(PinBallGameActions::Real()));
  return *slot;
}

// The order in which steps send their messages. A step draws its turn while it still holds
// updateMutex, so turns follow the order the steps ran; it sends once every earlier turn has been
// served. Drawing is one atomic add, so the game lock never waits for another step's sending.
struct SendTurns {
  // A waiter sleeps on the slot of its turn, so passing a turn wakes its one successor rather
  // than every step still waiting.
  static constexpr std::size_t kSlots = 64;
  std::atomic<std::uint64_t> drawn{0};
  std::mutex mu;
  std::array<std::condition_variable, kSlots> served_cv;
  std::uint64_t served = 0;  // guarded by mu: turns below this one have been sent
};
SendTurns& Turns() {
  static auto* turns = new SendTurns();
  return *turns;
}

// One step's turn, drawn at construction. Passed on when it ends, however the sending ends, or
// every later step would wait for ever.
class SendTurn {
 public:
  SendTurn() : mine_(Turns().drawn.fetch_add(1)) {}
  SendTurn(const SendTurn&) = delete;
  SendTurn& operator=(const SendTurn&) = delete;
  ~SendTurn() {
    if (!waited_) Wait();
    auto& turns = Turns();
    std::uint64_t next = 0;
    {
      std::lock_guard<std::mutex> lock(turns.mu);
      next = ++turns.served;
    }
    turns.served_cv[next % SendTurns::kSlots].notify_all();
  }
  // Blocks until every earlier turn has been served.
  void Wait() {
    auto& turns = Turns();
    std::unique_lock<std::mutex> lock(turns.mu);
    turns.served_cv[mine_ % SendTurns::kSlots].wait(lock, [&] { return turns.served == mine_; });
    waited_ = true;
  }

 private:
  const std::uint64_t mine_;
  bool waited_ = false;
};

// Equal field by field, through every described record, list and value.
template <class T>
bool SameValue(const T& a, const T& b) {
  if constexpr (boost::describe::has_describe_members<T>::value) {
    bool same = true;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
        [&](auto member) { same = same && SameValue(a.*member.pointer, b.*member.pointer); });
    return same;
  } else if constexpr (requires { a.size(); a.begin(); typename T::value_type; } && !std::is_same_v<T, std::string>) {
    if (a.size() != b.size()) return false;
    auto ib = b.begin();
    for (const auto& item : a)
      if (!SameValue(item, *ib++)) return false;
    return true;
  } else {
    return a == b;
  }
}

// The queue's entries as last shown: one immutable copy per entry of QueuingGameplayList, at the
// same position. A copy is replaced only when its entry changed, so taking the queue for the
// overlays costs a comparison per entry and a handful of pointers, never a copy of every entry.
// Guarded by updateMutex.
GameOutbox::SharedEntries& ShownEntries() {
  static auto* shown = new GameOutbox::SharedEntries();
  return *shown;
}

// Needs updateMutex held.
void RefreshShownEntries() {
  auto& shown = ShownEntries();
  const auto& list = QueuingGameplayList;
  if (shown.size() > list.size()) shown.resize(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i == shown.size()) shown.push_back(std::make_shared<const QueuingGameplayModel>(list[i]));
    else if (!SameValue(*shown[i], list[i])) shown[i] = std::make_shared<const QueuingGameplayModel>(list[i]);
  }
}

std::chrono::nanoseconds ThreadCpuTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Display order: entries of viewers who gave a registering gift first, each part by CurScore
// from high to low; a stable sort keeps earlier entries first among equals.
bool ShowsBefore(const QueuingGameplayModel& a, const QueuingGameplayModel& b) {
  if ((a.IsJumping == 1) != (b.IsJumping == 1)) return a.IsJumping == 1;
  return a.CurScore > b.CurScore;
}

// The shown entries in display order. Needs updateMutex held.
GameOutbox::SharedEntries ShownInDisplayOrder() {
  RefreshShownEntries();
  GameOutbox::SharedEntries ordered = ShownEntries();
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return ShowsBefore(*a, *b); });
  return ordered;
}

bool English() { return app::SettingModel.PinBallSetting.YuYinType == 1; }

QueuingGameplayModel* Find(const std::string& oid) {
  for (auto& e : QueuingGameplayList)
    if (e.Oid == oid) return &e;
  return nullptr;
}

// Copies what the leaderboard says of the viewer into the entry.
void CopyRecord(QueuingGameplayModel& e, const model::UserInfo& u) {
  e.Score = u.Score;
  e.Card = u.CardCount;
  e.BankruptCount = u.BankruptCount;
  if (u.ReviveTime > UnixNow()) e.IsRevive = 1;
}

bool ReadUser(LeaderboardDB* db, const std::string& oid, model::UserInfo& u) {
  return db != nullptr && db->GetUser(oid, u).ok();
}

// Creates the viewer's record; a store that cannot write it ends the process.
void CreateUser(LeaderboardDB* db, const QueueEvent& ev) {
  if (db == nullptr) return;
  model::UserInfo fresh;
  fresh.Name = ev.nickname;
  fresh.Avatar = ev.avatar;
  DbStatus s = db->CreateUserIfAbsent(ev.oid, fresh);
  if (s.code() == DbStatus::Code::kFailed) app::FatalExit(s.message());
}

void DoubleMultiplier(std::int64_t cap) {
  std::int64_t current = Multiplier.load();
  while (current < cap && !Multiplier.compare_exchange_weak(current, SatMul(current, 2))) {
  }
}

// The whole queue profits: once per round while team multipliers are on.
void GroupCritical(GameOutbox& out, const QueueEvent& ev, std::int64_t cap, std::string& text, int englishTimes) {
  if (IsCritical.load() != 0 || app::SettingModel.PinBallSetting.IsTeamMultiplier != 1) return;
  IsCritical.store(1);
  DoubleMultiplier(cap);
  text += "并且触发暴击 全体再次感谢" + ev.nickname;
  for (int i = 0; English() && i < englishTimes; ++i) text += "And trigger critical strike . Thank you again," + ev.nickname;
  out.Overlay(kMultiplierMsgType, Multiplier.load());
}

std::int64_t CriticalOdds(std::int64_t clears) {
  if (clears < 5) return 5;
  if (clears < 10) return 4;
  if (clears < 20) return 3;
  if (clears < 30) return 2;
  return 1;
}

// The MQTT form's critical hits sound, unless an effect is waiting already (never blocks).
void CriticalSound() {
  auto actions = PinBallActions();
  if (actions->effectSound) actions->effectSound(kCriticalSoundFile);
}

std::int64_t CappedDraws(std::int64_t draws, const char* what) {
  if (draws <= kMaxDrawsPerGift) return std::max<std::int64_t>(draws, 0);
  common::LogLine(std::string("[弹珠] ") + what + " draws of one gift cut from " + std::to_string(draws) + " to " +
                  std::to_string(kMaxDrawsPerGift));
  return kMaxDrawsPerGift;
}

// The thanks of a gift with its guard and critical hit, for entry `x`.
void ThankGift(GameOutbox& out, const QueueEvent& ev, const model::ControlMsgModel& record, QueuingGameplayModel& x,
               bool newEntry) {
  std::string text = English() ? "Thanks" + ev.giftName + "from" + ev.nickname + "," + std::to_string(x.CurScore) + "piggy."
                               : "感谢" + ev.nickname + "送的" + ev.giftName + "等于" + std::to_string(x.CurScore) + "猪猪";
  if (record.UseType == kGuardGift) {
    const std::int64_t draws = CappedDraws(newEntry ? ev.newGuardDraws : ev.guardDraws, "guard");
    for (std::int64_t i = 0; i < draws; ++i)
      if (ProbabilityBasedOnNumber(x.GuardValue, x.BankruptCount)) x.GuardValue = SatAdd(x.GuardValue, 1);
  }
  if (x.GuardValue > 0) text += "并且触发守护，本轮猪猪得到百分之" + std::to_string(SatMul(x.GuardValue, 10)) + "守护";
  const int englishTimes = ev.form == Form::kMqtt && !newEntry && record.UseType == kCriticalChanceGift ? 2 : 1;
  // The MQTT form doubles up to and including the cap for an existing entry, and below it for a
  // new one, whatever the kind of critical hit.
  const bool mqtt = ev.form == Form::kMqtt;
  const std::int64_t mqttCap = newEntry ? kMultiplierCap : kMultiplierCap + 1;
  if (record.UseType == kCriticalChanceGift) {
    const std::int64_t draws = CappedDraws(ev.criticalDraws, "critical");
    std::uniform_int_distribution<std::int64_t> pick(0, CriticalOdds(x.BankruptCount) - 1);
    for (std::int64_t i = 0; i < draws; ++i) {
      if (pick(GameRandom()) != 0) continue;
      x.IsCritical = 1;
      if (mqtt) CriticalSound();
      GroupCritical(out, ev, mqtt ? mqttCap : kMultiplierCap, text, englishTimes);
      break;  // later hits change nothing: the entry is critical and the group hit is once a round
    }
  }
  if (record.UseType == kSureCriticalGift) {
    if (mqtt && (newEntry || IsCritical.load() == 0)) CriticalSound();
    x.IsCritical = 1;
    GroupCritical(out, ev, mqtt ? mqttCap : newEntry ? kMax : kSureCriticalCap, text, 1);
  }
  out.Speak(std::move(text));
}

QueuingGameplayModel EntryMessage(const QueuingGameplayModel& e, const std::string& avatar,
                                  const model::ControlMsgModel& record) {
  QueuingGameplayModel m;
  m.Nickname = e.Nickname;
  m.Avatar = avatar;
  m.Oid = e.Oid;
  m.ExcKey = record.ExcKey;
  m.CurScore = record.ExcKey.Score;
  m.LikeScore = e.LikeScore;
  return m;
}

std::int64_t GiftPoints(const QueueEvent& ev) { return SatMul(std::max<std::int64_t>(ev.units, 0), ev.pointsPerUnit); }

// Gift or like of a viewer already in the queue.
// `stored`: the viewer's record as read before the lock was taken, if there is one.
void UpdateExisting(GameOutbox& out, const std::optional<model::UserInfo>& stored, const QueueEvent& ev,
                    const model::ControlMsgModel& record, QueuingGameplayModel& e) {
  const std::int64_t points = ev.pointsPerUnit;
  if (ev.kind == Kind::kGift) {
    e.CurScore = SatAdd(e.CurScore, GiftPoints(ev));
  } else {
    // The like's points count in the round too, so that a settlement that leaves likes out
    // subtracts exactly them and never the gifts' points.
    // A like of the MQTT form counts its units in the round, its points once among the likes.
    e.CurScore = SatAdd(e.CurScore, ev.form == Form::kMqtt ? GiftPoints(ev) : points);
    e.LikeScore = SatAdd(e.LikeScore, points);
  }
  QueuingGameplayModel message = EntryMessage(e, e.Avatar, record);
  if (stored) {
    const model::UserInfo& u = *stored;
    CopyRecord(e, u);
    if (ev.form == Form::kStandard) {
      e.Avatar = (!e.Avatar.empty() || ev.platform != kKwaiPlatform) ? ev.avatar : u.Avatar;
    } else if (ev.form == Form::kChaRen && e.Avatar.empty()) {
      e.Avatar = u.Avatar;
    }
  }
  if (ev.kind == Kind::kGift) {
    e.IsJumping = 1;
    ThankGift(out, ev, record, e, false);
  }
  out.Entry(std::move(message));
}

// A stake: false when it is refused (no record, a negative score, an invalid stake).
bool TakeStake(LeaderboardDB* db, const QueueEvent& ev, model::UserInfo& u, std::int64_t& stake) {
  if (!ReadUser(db, ev.oid, u) || u.Score < 0) return false;
  stake = StakeValue(ev.content, u.Score);
  if (!ValidStake(stake, u.Score)) return false;
  db->IncrementUserScore(ev.oid, -stake);
  return true;
}

void StakeExisting(GameOutbox& out, LeaderboardDB* db, const QueueEvent& ev, const model::ControlMsgModel& record,
                   QueuingGameplayModel& e, bool& stopped) {
  model::UserInfo u;
  std::int64_t stake = 0;
  if (!TakeStake(db, ev, u, stake)) {
    stopped = true;
    return;
  }
  e.CurScore = SatAdd(e.CurScore, stake);
  e.Score -= stake;
  if (ev.form == Form::kChaRen && !u.Avatar.empty()) e.Avatar = u.Avatar;
  out.Entry(EntryMessage(e, ev.form == Form::kMqtt ? e.Avatar : u.Avatar, record));
}

QueuingGameplayModel NewEntry(const QueueEvent& ev, const model::ControlMsgModel& record) {
  QueuingGameplayModel n;
  n.Nickname = ev.nickname;
  n.Avatar = ev.avatar;
  n.Oid = ev.oid;
  n.ExcKey = record.ExcKey;
  return n;
}

void JoinByGiftOrLike(GameOutbox& out, const std::optional<model::UserInfo>& stored, const QueueEvent& ev,
                      const model::ControlMsgModel& record) {
  QueuingGameplayModel n = NewEntry(ev, record);
  if (stored) {
    const model::UserInfo& u = *stored;
    const bool kwaiGift = ev.form == Form::kStandard && ev.platform == kKwaiPlatform && ev.kind == Kind::kGift;
    if (kwaiGift && n.Avatar.empty()) n.Avatar = u.Avatar;
    CopyRecord(n, u);
    if (ev.kind == Kind::kLike && ev.form != Form::kMqtt && !u.Avatar.empty()) n.Avatar = u.Avatar;
  }
  if (ev.kind == Kind::kLike) {
    n.LikeScore = n.CurScore = ev.pointsPerUnit;
  } else {
    n.CurScore = GiftPoints(ev);
    ThankGift(out, ev, record, n, true);
    n.IsJumping = 1;
  }
  QueuingGameplayList.push_back(n);
  out.Entry(n);
  if (QueuingGameplayList.size() < kFewEntries) out.Balls(kBallsForFewEntries);
}

bool JoinByStake(GameOutbox& out, LeaderboardDB* db, const QueueEvent& ev, const model::ControlMsgModel& record) {
  model::UserInfo u;
  std::int64_t stake = 0;
  if (!TakeStake(db, ev, u, stake)) return false;
  QueuingGameplayModel n = NewEntry(ev, record);
  n.CurScore = stake;
  if (db->GetUser(ev.oid, u).ok()) {
    CopyRecord(n, u);
    if (ev.form == Form::kStandard && ev.giftName.empty() && !u.Avatar.empty()) n.Avatar = u.Avatar;
  }
  QueuingGameplayList.push_back(n);
  out.Entry(n);
  if (QueuingGameplayList.size() < kManyEntries) out.Balls(1);
  return true;
}

void AnnounceLeaders(GameOutbox& out) {
  const std::size_t size = QueuingGameplayList.size();
  if (size != 1 && size != 3) return;
  const auto& e = QueuingGameplayList.back();
  out.Speak(e.Nickname + std::to_string(e.CurScore) + (English() ? "Pigs" : "猪猪"));
}

// The whole update; false when the event changed nothing and nothing is sent.
bool ApplyLocked(GameOutbox& out, LeaderboardDB* db, const std::optional<model::UserInfo>& stored, const QueueEvent& ev,
                 const model::ControlMsgModel& record) {
  QueuingGameplayModel* existing = Find(ev.oid);
  if (existing != nullptr) {
    if (ev.kind != Kind::kComment) {
      UpdateExisting(out, stored, ev, record, *existing);
      return true;
    }
    bool stopped = false;
    StakeExisting(out, db, ev, record, *existing, stopped);
    return !stopped;
  }
  if (ev.kind != Kind::kComment) {
    JoinByGiftOrLike(out, stored, ev, record);
    return true;
  }
  return JoinByStake(out, db, ev, record);
}

std::int64_t ParseInt(const std::string& text, bool& ok) {
  std::int64_t v = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, v);
  ok = ec == std::errc() && end == last && first != last;
  return ok ? v : 0;
}

}  // namespace

PinBallGameActions PinBallGameActions::Real() {
  PinBallGameActions a;
  a.speak = [](const std::string& text) {
    if (English()) TTS{}.Speak_EN(text);
    else TTS{}.Speak(text);
  };
  a.announce = [](const std::string& json) { app::Chanwebsokemsg.put(json); };
  a.tryAnnounce = [](const std::string& json) { return app::Chanwebsokemsg.try_put(json); };
  a.addBalls = [](std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) app::chanAddBalls.put(1);
  };
  a.effectSound = [](const std::string& file) { return PutEffectSound(file); };
  a.launch = [](std::int64_t strength) { LaunchBall(strength); };
  a.store = [] { return Leaderboard().Await(); };
  return a;
}

void SetPinBallGameActions(PinBallGameActions actions) {
  std::atomic_store(&ActionsSlot(),
                    std::shared_ptr<const PinBallGameActions>(std::make_shared<PinBallGameActions>(std::move(actions))));
}

std::shared_ptr<const PinBallGameActions> PinBallActions() { return std::atomic_load(&ActionsSlot()); }

void GameOutbox::Overlay(std::int64_t msgType, boost::json::value datas) {
  overlay_.push_back([msgType, datas = std::move(datas)]() mutable {
    return common::EncodeJson(model::PointsGameWebData{msgType, std::move(datas)});
  });
}

void GameOutbox::Entry(QueuingGameplayModel entry) {
  overlay_.push_back([entry = std::move(entry)] {
    return common::EncodeJson(model::PointsGameWebData{kEntryMsgType, common::ToJsonValue(entry)});
  });
}

// Snapshots of the whole queue drawn so far. Each is the queue entire, so one that a later step's
// snapshot has already superseded when its turn comes to be encoded is dropped: under a burst of
// gifts the overlays get the latest queue at once instead of a backlog of stale copies of it.
std::atomic<std::uint64_t>& SnapshotsDrawn() {
  static std::atomic<std::uint64_t> drawn{0};
  return drawn;
}

void GameOutbox::QueueSnapshot(SharedEntries ordered) {
  const std::uint64_t mine = SnapshotsDrawn().fetch_add(1) + 1;
  overlay_.push_back([ordered = std::move(ordered), mine]() -> std::string {
    if (SnapshotsDrawn().load() != mine) return {};  // superseded
    boost::json::array datas;
    datas.reserve(ordered.size());
    for (const auto& entry : ordered) datas.push_back(common::ToJsonValue(*entry));
    return common::EncodeJson(model::PointsGameWebData{kQueueMsgType, std::move(datas)});
  });
}

void GameOutbox::Speak(std::string text) { speech_.push_back(std::move(text)); }

namespace {

using MakeMessage = std::function<std::string()>;

// The outlet's task looks the actions up for every message, so a test's recorders catch what its
// own steps sent.
common::SerialQueue<MakeMessage>& OverlayOutlet() {
  static auto* outlet = new common::SerialQueue<MakeMessage>(kPinBallOverlayBacklog, [](MakeMessage& make) {
    const std::string json = make();  // empty: a queue list that a later one replaced
    if (!json.empty()) PinBallActions()->announce(json);
  });
  return *outlet;
}

RepeatedFailureLog& DroppedOverlayLog() {
  static auto* log = new RepeatedFailureLog("[弹珠] overlay message");
  return *log;
}

}  // namespace

// Called in the step's turn, so only the outlet's task sends concurrently: while the outlet is
// idle nothing waits there, and a message sent straight away overtakes none.
void GameOutbox::Deliver(std::function<std::string()> make) {
  if (!actions_->tryAnnounce) {
    const std::string json = make();
    if (!json.empty()) actions_->announce(json);
    return;
  }
  auto& outlet = OverlayOutlet();
  if (!outlet.busy() && outlet.size() == 0) {
    std::string json = make();
    if (json.empty() || actions_->tryAnnounce(json)) return;
    make = [json = std::move(json)] { return json; };  // the overlay queue is full
  }
  const bool queued = outlet.try_put(std::move(make));
  DroppedOverlayLog().Record(queued ? common::Status::OK()
                                    : common::Status::Error("dropped, " + std::to_string(kPinBallOverlayBacklog) +
                                                            " messages already wait for the overlays"));
}

void GameOutbox::Locked() {
  locked_ = std::chrono::steady_clock::now();
  lockedCpu_ = ThreadCpuTime();
}

void GameOutbox::Flush(std::unique_lock<std::mutex>& held) {
  std::optional<SendTurn> turn;
  if (!overlay_.empty()) turn.emplace();
  if (held.owns_lock()) {
    if (locked_) {
      UpdateMutexHolds().Record(std::chrono::steady_clock::now() - *locked_);
      UpdateMutexCpuHolds().Record(ThreadCpuTime() - lockedCpu_);
    }
    held.unlock();
  }
  if (turn) {
    turn->Wait();
    for (auto& make : overlay_) Deliver(std::move(make));
    turn.reset();
  }
  // One task speaks the step's texts one after another, so the later ones do not find the
  // synthesiser busy with the first and get dropped.
  if (!speech_.empty() && !common::spawn([speak = actions_->speak, texts = speech_] {
        for (const auto& text : texts) speak(text);
      }))
    common::LogLine("[弹珠] speech dropped: no task to be had");
  if (balls_ > 0) actions_->addBalls(balls_);
  overlay_.clear();
  speech_.clear();
  balls_ = 0;
}

void GameLockHolds::Record(std::chrono::nanoseconds held) {
  const auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(held).count(), 0));
  std::size_t bucket = 0;
  while (bucket + 1 < kHoldBuckets && (std::uint64_t{1} << bucket) <= us) ++bucket;
  counts[bucket].fetch_add(1, std::memory_order_relaxed);
}

std::chrono::microseconds GameLockHolds::Percentile(double p) const {
  std::uint64_t total = 0;
  for (const auto& c : counts) total += c.load();
  const auto wanted = static_cast<std::uint64_t>(p * static_cast<double>(total));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < kHoldBuckets; ++i) {
    seen += counts[i].load();
    if (seen > wanted || (seen == total && total > 0)) return std::chrono::microseconds(std::int64_t{1} << i);
  }
  return std::chrono::microseconds(0);
}

void GameLockHolds::Reset() {
  for (auto& c : counts) c.store(0);
}

GameLockHolds& UpdateMutexHolds() {
  static auto* holds = new GameLockHolds();
  return *holds;
}

GameLockHolds& UpdateMutexCpuHolds() {
  static auto* holds = new GameLockHolds();
  return *holds;
}

void PingBallSpeak(const std::string& text) {
  auto actions = PinBallActions();
  if (!common::spawn([speak = actions->speak, text] { speak(text); })) common::LogLine("[弹珠] speech dropped: no task to be had");
}

std::vector<QueuingGameplayModel> DisplayOrder(const std::vector<QueuingGameplayModel>& list) {
  std::vector<QueuingGameplayModel> ordered = list;
  std::stable_sort(ordered.begin(), ordered.end(), ShowsBefore);
  return ordered;
}

void SendPinBallGameWebDataLocked(GameOutbox& out) {
  const std::int64_t now = UnixNow();
  for (auto& e : QueuingGameplayList) {
    if (e.IsGetZhuZhu == 1) continue;  // never set back: no need to look again
    auto last = mapWoYaoZhuZhuTime.get(e.Oid);
    if (!last || now - *last > kSkyDropCooling) e.IsGetZhuZhu = 1;
  }
  out.QueueSnapshot(ShownInDisplayOrder());
}

void SendPinBallGameWebData() {
  GameOutbox out;
  std::unique_lock<std::mutex> lock(updateMutex);
  out.Locked();
  SendPinBallGameWebDataLocked(out);
  out.Flush(lock);
}

std::mt19937_64& GameRandom() {
  static auto* engine = new std::mt19937_64(std::random_device{}());
  return *engine;
}

bool ProbabilityBasedOnNumber(std::int64_t GuardValue, std::int64_t BankruptCount) {
  const std::int64_t n = SatAdd(SatAdd(GuardValue, -(BankruptCount / 10)), 1);
  if (n <= 0) return true;
  return std::uniform_int_distribution<std::int64_t>(0, n - 1)(GameRandom()) == 0;
}

std::int64_t StakeValue(const std::string& comment, std::int64_t score) {
  bool ok = false;
  const std::int64_t parsed = ParseInt(comment, ok);
  if (comment.find("仓") == std::string::npos) return parsed;
  if (comment == "仓1") return score / 10;
  if (comment == "仓5") return score / 2;
  if (comment == "仓10") return score;
  for (char d : std::string("2346789"))
    if (comment == std::string("仓") + d) return SatMul(d - '0', score / 10);
  return parsed;
}

bool ValidStake(std::int64_t stake, std::int64_t score) { return stake >= 1 && stake <= score; }

std::int64_t SatAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? kMax : std::numeric_limits<std::int64_t>::min();
}

std::int64_t SatMul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : kMax;
}

void UpdateQueue(const QueueEvent& event, const model::ControlMsgModel& record) {
  const auto started = std::chrono::steady_clock::now();
  auto actions = PinBallActions();
  LeaderboardDB* db = actions->store ? actions->store() : nullptr;
  QueueEvent ev = event;
  ev.units = std::max<std::int64_t>(ev.units, 0);
  ev.pointsPerUnit = std::max<std::int64_t>(ev.pointsPerUnit, 0);
  // A gift or like reads (or creates) the viewer's record before taking the game lock, so the
  // queue never waits for the disk on their behalf. Stakes read and debit under the lock: the
  // stake must be checked against the score it takes from.
  std::optional<model::UserInfo> stored;
  if (ev.kind != Kind::kComment) {
    model::UserInfo u;
    if (ReadUser(db, ev.oid, u)) stored = u;
    else CreateUser(db, ev);
  }
  GameOutbox out;
  std::unique_lock<std::mutex> lock(updateMutex);
  out.Locked();
  if (!ApplyLocked(out, db, stored, ev, record)) return;
  SendPinBallGameWebDataLocked(out);
  AnnounceLeaders(out);
  out.Flush(lock);
  if (ev.form != Form::kMqtt) {
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    common::Print("UpdateQueuingGameplayList执行耗时: " + std::to_string(took) + "ms");
  }
}

void UpdateQueuingGameplayList2(model::LiveMsgModel event, model::ControlMsgModel record) {
  const auto& d = event.Data;
  QueueEvent ev;
  ev.form = Form::kStandard;
  ev.kind = event.Type == model::kLiveGift ? Kind::kGift : event.Type == model::kLiveLike ? Kind::kLike : Kind::kComment;
  if (event.Type != model::kLiveGift && event.Type != model::kLiveLike && event.Type != model::kLiveComment) return;
  ev.oid = d.User.Id;
  ev.nickname = d.User.NickName;
  ev.avatar = d.User.Avatar;
  ev.platform = event.Platform;
  ev.giftName = d.GiftName;
  ev.content = d.Content;
  ev.units = ev.kind == Kind::kLike ? 1 : (d.ComboCount != 0 ? d.ComboCount : d.GiftCount);
  ev.pointsPerUnit = record.ExcKey.Score;
  ev.guardDraws = ev.units;
  ev.newGuardDraws = d.ComboCount == 0 ? ev.units : 0;
  ev.criticalDraws = d.GiftCount;
  UpdateQueue(ev, record);
}

void UpdateQueuingGameplayListChaRen(model::ChanRenLiveMsgModel event, model::ControlMsgModel record) {
  QueueEvent ev;
  ev.form = Form::kChaRen;
  if (event.type == "3") ev.kind = Kind::kGift;
  else if (event.type == "2") ev.kind = Kind::kComment;
  else return;
  ev.oid = event.userid;
  ev.nickname = event.nick;
  ev.avatar = event.avator;
  ev.giftName = event.giftName;
  ev.content = event.content;
  bool ok = false;
  ev.units = ParseInt(event.giftCount, ok);
  ev.pointsPerUnit = record.ExcKey.Score;
  if (record.UseType == kPricedGift) ev.pointsPerUnit = ParseInt(event.giftPic, ok);
  ev.guardDraws = ev.newGuardDraws = ev.criticalDraws = ev.units;
  UpdateQueue(ev, record);
}

void UpdateQueuingGameplayList(model::MqttMsgModel event, model::ControlMsgModel record) {
  QueueEvent ev;
  ev.form = Form::kMqtt;
  if (event.type == "gift") ev.kind = Kind::kGift;
  else if (event.type == "like") ev.kind = Kind::kLike;
  else if (event.type == "comment") ev.kind = Kind::kComment;
  else return;
  // A gift's count travels as the first relay action's Frequency; a gift without one is ignored.
  if (ev.kind == Kind::kGift && event.RelayModels.empty()) return;
  ev.oid = event.oid;
  ev.nickname = event.Nickname;
  ev.avatar = event.Avatar;
  if (ev.kind == Kind::kGift) ev.giftName = event.key;
  if (ev.kind == Kind::kComment) ev.content = event.key;
  ev.units = event.RelayModels.empty() ? 1 : event.RelayModels.front().Frequency;
  ev.pointsPerUnit = record.ExcKey.Score;
  ev.guardDraws = ev.newGuardDraws = ev.criticalDraws = ev.units;
  UpdateQueue(ev, record);
}

std::size_t QueueLength() {
  std::lock_guard<std::mutex> lock(updateMutex);
  return QueuingGameplayList.size();
}

bool InQueue(const std::string& oid) {
  std::lock_guard<std::mutex> lock(updateMutex);
  return Find(oid) != nullptr;
}

}  // namespace logic
