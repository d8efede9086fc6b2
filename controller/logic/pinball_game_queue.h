// The pinball game's queue: the viewers of the current round with the points each put in, joined
// by gift, like or stake, with the guard chance, critical hits, thanks speech, ball requests and
// the queue's overlay messages. Live-event tasks call the updates (each in a task of its own);
// the round's end (pinball_game_round.h) pays and empties the queue. Owns the process-wide queue,
// its lock updateMutex and the ordered outbox through which the game's messages leave.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "controller/logic/leaderboard.h"
#include "controller/model/game_msg_model.h"
#include "controller/model/live_msg_model.h"
#include "controller/model/mqtt_msg_model.h"
#include "controller/model/pinball_game_model.h"

namespace logic {

// Overlay messages of the queue.
inline constexpr std::int64_t kQueueMsgType = 1;       // the whole queue, in display order
inline constexpr std::int64_t kEntryMsgType = 2;       // one changed entry
inline constexpr std::int64_t kMultiplierMsgType = 4;  // the multiplier after a group critical hit
// Ball requests of a new entry that joins by gift or like while the queue is shorter than
// kFewEntries, and of one that joins by stake while it is shorter than kManyEntries.
inline constexpr std::size_t kFewEntries = 3;
inline constexpr std::int64_t kBallsForFewEntries = 5;
inline constexpr std::size_t kManyEntries = 20;
// Group critical hits double the multiplier while it is below this cap (a sure critical hit on an
// existing entry: kSureCriticalCap; on a new entry: no cap, the doubling saturates).
inline constexpr std::int64_t kMultiplierCap = 10240;
inline constexpr std::int64_t kSureCriticalCap = 1024;
// Guard and critical draws of one gift. A gift claiming a billion units must not hold the queue
// for ever; draws beyond this are not made (with a log line).
inline constexpr std::int64_t kMaxDrawsPerGift = 1000;
// What a critical hit of the MQTT form plays.
inline constexpr char kCriticalSoundFile[] = "mp3/暴击.mp3";
// The platform whose gift events may come without an avatar.
inline constexpr char kKwaiPlatform[] = "Kwai";

// Registration UseTypes that change how a gift joins.
inline constexpr std::int64_t kGuardGift = 7;
inline constexpr std::int64_t kCriticalChanceGift = 8;
inline constexpr std::int64_t kSureCriticalGift = 9;
inline constexpr std::int64_t kPricedGift = 18;  // alternative form: points per unit from the gift's price

// Where the game's effects go. Real() is the controller's; tests put their own in. Every member
// may be called from any task at once.
struct PinBallGameActions {
  std::function<void(const std::string& text)> speak;       // blocks while speaking
  std::function<void(const std::string& json)> announce;    // to the overlays; may wait while full
  // To the overlays only if there is room now. Empty (tests' recorders): steps send through
  // `announce` themselves, in their turn.
  std::function<bool(const std::string& json)> tryAnnounce;
  std::function<void(std::int64_t balls)> addBalls;         // ball requests; may wait while full
  std::function<bool(const std::string& file)> effectSound;  // queued only when no effect waits
  std::function<void(std::int64_t strength)> launch;        // LaunchBall
  std::function<LeaderboardDB*()> store;                    // the leaderboard, or nullptr for none
  static PinBallGameActions Real();
};
// Replaces the actions for what starts from now on. Any task; meant for start-up and tests.
void SetPinBallGameActions(PinBallGameActions actions);
std::shared_ptr<const PinBallGameActions> PinBallActions();

// The game lock: every change of the queue and of the result list, and every settlement, runs
// under it, one after the other.
inline std::mutex updateMutex;
// The round's entries in the order they joined; the first entry of a viewer key counts. Guarded
// by updateMutex.
inline auto& QueuingGameplayList = *new std::vector<model::QueuingGameplayModel>();
// Result records of the last won round. Guarded by updateMutex.
inline auto& SettlementList = *new std::vector<model::QueuingGameplayModel>();

// How long steps hold updateMutex: counts per power-of-two bucket of microseconds (atomic), for
// the diagnostics and benchmarks. Bucket i holds holds below 2^i us; the last takes the rest.
inline constexpr std::size_t kHoldBuckets = 32;
struct GameLockHolds {
  std::array<std::atomic<std::uint64_t>, kHoldBuckets> counts{};
  void Record(std::chrono::nanoseconds held);
  // The hold time below which a fraction `p` of the holds lie (the bucket's upper bound).
  std::chrono::microseconds Percentile(double p) const;
  void Reset();
};
GameLockHolds& UpdateMutexHolds();
// The same holds counted in the holder's own CPU time: what a hold costs in work, where the wall
// time above also counts the time the holder was not running (a loaded machine).
GameLockHolds& UpdateMutexCpuHolds();

// What a step under updateMutex has to say: overlay messages and speech leave in the order the
// steps made them, but only after the lock is let go, so a full overlay queue or a large gift
// never holds up the game; ball requests go last, outside every lock. Nothing is encoded under
// the lock: a step keeps values (the queue as shared immutable entries) and its sender turns them
// into JSON once the lock is let go.
// Messages that found the overlay queue full wait in the game's overlay outlet, whose task sends
// them in order, so that the steps' tasks never wait for the overlays. A full outlet drops the
// message with a log line; queue lists in it that a later list replaced are skipped.
inline constexpr std::size_t kPinBallOverlayBacklog = 1000;

class GameOutbox {
 public:
  using SharedEntries = std::vector<std::shared_ptr<const model::QueuingGameplayModel>>;
  void Overlay(std::int64_t msgType, boost::json::value datas);
  // One changed entry (MsgType 2), encoded once the game lock is let go.
  void Entry(model::QueuingGameplayModel entry);
  // The queue as shown, in display order: encoded once the game lock is let go.
  void QueueSnapshot(SharedEntries ordered);
  void Speak(std::string text);
  void Balls(std::int64_t n) { balls_ += n; }
  // Marks the moment updateMutex was taken, for the hold statistics.
  void Locked();
  // Releases `held` (updateMutex) and sends everything. The step's turn to send is drawn before
  // the game lock is let go, so the messages of consecutive steps never overtake each other. In
  // its turn a step hands over what the overlay queue cannot take at once to the overlay outlet
  // (see kPinBallOverlayBacklog) and goes on.
  void Flush(std::unique_lock<std::mutex>& held);

 private:
  // Sends one message now, or hands it to the overlay outlet. Only in the step's turn.
  void Deliver(std::function<std::string()> make);

  std::shared_ptr<const PinBallGameActions> actions_ = PinBallActions();
  std::vector<std::function<std::string()>> overlay_;  // each makes one message's JSON
  std::vector<std::string> speech_;
  std::int64_t balls_ = 0;
  std::optional<std::chrono::steady_clock::time_point> locked_;
  std::chrono::nanoseconds lockedCpu_{0};  // the taking task's CPU time when it took the lock
};

// Speaks `text` in a task of its own (English voice when PinBallSetting.YuYinType is 1).
void PingBallSpeak(const std::string& text);

// The queue in display order: entries of viewers who gave a registering gift first, each part by
// CurScore from high to low (earlier entries first among equals).
std::vector<model::QueuingGameplayModel> DisplayOrder(const std::vector<model::QueuingGameplayModel>& list);
// Sends the whole queue (MsgType 1) in display order, marking the entries whose viewers may use
// the sky-drop. The first form needs updateMutex held; the second takes it (a task's wrapper).
void SendPinBallGameWebDataLocked(GameOutbox& out);
void SendPinBallGameWebData();

// The guard chance: n = guard - clears / 10 + 1; sure when n <= 0, else 1 in n. Needs
// updateMutex held (it draws from the game's generator).
bool ProbabilityBasedOnNumber(std::int64_t GuardValue, std::int64_t BankruptCount);
// The game's random generator, seeded once from the system; guarded by updateMutex.
std::mt19937_64& GameRandom();

// The stake a comment offers against the viewer's score S; valid when 1 <= stake <= S.
std::int64_t StakeValue(const std::string& comment, std::int64_t score);
bool ValidStake(std::int64_t stake, std::int64_t score);

// Saturating arithmetic of points: never wraps, stops at the largest value.
std::int64_t SatAdd(std::int64_t a, std::int64_t b);
std::int64_t SatMul(std::int64_t a, std::int64_t b);

// One live event as the queue sees it, whatever its input form.
struct QueueEvent {
  enum class Kind { kGift, kLike, kComment };
  enum class Form { kStandard, kChaRen, kMqtt };
  Kind kind = Kind::kGift;
  Form form = Form::kStandard;
  std::string oid, nickname, avatar, platform, giftName, content;
  std::int64_t units = 0;          // gift units
  std::int64_t pointsPerUnit = 0;  // the registration's points (or the gift's price), below 0 counts as 0
  std::int64_t guardDraws = 0;     // guard attempts of a gift on an existing entry
  std::int64_t newGuardDraws = 0;  // ... on a new entry
  std::int64_t criticalDraws = 0;  // critical-hit draws of a gift
};

// Applies one event to the queue under updateMutex and sends what it changed; ball requests go
// out once the lock is let go. Any task.
void UpdateQueue(const QueueEvent& event, const model::ControlMsgModel& record);
// The input forms.
void UpdateQueuingGameplayList2(model::LiveMsgModel event, model::ControlMsgModel record);
void UpdateQueuingGameplayListChaRen(model::ChanRenLiveMsgModel event, model::ControlMsgModel record);
// The MQTT form: type "gift", "like" or "comment", key the gift name or the comment, the count of
// a gift in RelayModels[0].Frequency.
void UpdateQueuingGameplayList(model::MqttMsgModel event, model::ControlMsgModel record);

// Queue facts for the live intake's like refusal (takes updateMutex briefly).
std::size_t QueueLength();
bool InQueue(const std::string& oid);

}  // namespace logic
