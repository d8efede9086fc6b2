#include "controller/logic/slot_machine.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/console.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/PS.h"
#include "controller/logic/burstBalloon.h"
#include "controller/logic/event_execution.h"
#include "controller/logic/key_chain.h"
#include "controller/logic/relay_frames.h"
#include "controller/logic/relay_timing.h"
#include "controller/logic/serial_dispatch.h"
#include "controller/logic/serial_ports.h"
#include "controller/logic/slot_machine_draws.h"

namespace logic {
namespace {

using namespace std::chrono_literals;
using model::RelayModel;
using model::SlotMachineModel;
using model::SlotMachineRelayModel;

// Frames with no backlog limit (the winners' lamps and controls, the marquee): they wait for room.
constexpr std::size_t kNoBacklogLimit = SIZE_MAX;
// The opening key music plays only when the last draw ended at least this long ago.
constexpr auto kKeyMusicRest = 5s;
constexpr auto kMarqueeMusicPause = 500ms;
constexpr auto kFinalKeyPause = 1s;
constexpr auto kLampHoldType0 = 5s;
constexpr int kWinnerFlashes = 10;

// ---- the follow-up key runner ----

std::mutex runner_mu;
SlotMachineKeyRunner key_runner;  // guarded by runner_mu; empty means EventExecution

void StartKey(const std::string& key, std::int64_t count) {
  SlotMachineKeyRunner runner;
  {
    std::lock_guard<std::mutex> lock(runner_mu);
    runner = key_runner;
  }
  if (!runner) runner = EventExecution;
  if (!SpawnFollowUp([runner, key, count] { runner(key, count); }))
    common::LogLine("slot machine: no task for key " + key + ", not executed");
}

void StartSound(const std::string& file) {
  if (!common::spawn([file] { Sound(file, 0); })) common::LogLine("slot machine: no task for sound " + file + ", not played");
}

void SleepSeconds(std::int64_t seconds) { RelayWait(0, seconds); }
void SleepMillis(std::int64_t ms) { RelayWait(1, ms); }

// ---- frames ----

// A relay record that cannot be framed (a field out of range) is reported once per fault: the
// marquee would repeat it every pass.
void ReportFrameFault(const std::string& fault) {
  static std::mutex mu;
  static auto& reported = *new std::set<std::string>();  // guarded by mu; never destroyed
  std::lock_guard<std::mutex> lock(mu);
  if (reported.insert(fault).second) common::LogLine("slot machine: relay not switched: " + fault);
}

// Posts the relay's Modbus on or off frame on port `port` when its RelayType is 1 and the port's
// frame queue holds fewer than `backlog_limit` frames; otherwise the frame is skipped.
void PostRelay(std::int64_t port, const RelayModel& relay, bool on, std::size_t backlog_limit = kNoBacklogLimit) {
  if (relay.RelayType != 1) return;
  auto queue = mapRelaySingelCodeBySerialIndex.get(port);
  if (!queue) return;  // a port without a frame queue drops its frames
  if (backlog_limit != kNoBacklogLimit && (*queue)->size() >= backlog_limit) return;
  BuiltFrame frame = ModbusRelayFrame(relay.ModbusSubNo, relay.RelayNumber, on);
  if (!frame.ok()) return ReportFrameFault(frame.fault);
  (*queue)->put(std::move(frame.bytes));
}

std::int64_t Repetitions(const RelayModel& relay) { return std::max<std::int64_t>(1, relay.Frequency); }

std::string RelayLabel(const RelayModel& relay) {
  return std::to_string(relay.ModbusSubNo) + "-" + std::to_string(relay.RelayNumber);
}

// ---- the animation ----

struct LampStep {
  std::chrono::milliseconds after_on, after_off;
  std::size_t on_backlog = kSlotMachineFrameBacklog;
};

void Flash(std::int64_t port, const RelayModel& lamp, const LampStep& step) {
  PostRelay(port, lamp, true, step.on_backlog);
  common::Clock::sleep_for(step.after_on);
  if (lamp.CloseDuration > 0) PostRelay(port, lamp, false, kSlotMachineFrameBacklog);
  common::Clock::sleep_for(step.after_off);
}

void RunAnimation(const SlotMachineModel& job) {
  const std::vector<SlotMachineRelayModel>& prizes = job.Relays;
  const std::size_t n = prizes.size();
  if (n == 0) return;  // no lamps to light
  auto lamp = [&](std::size_t p) -> const RelayModel& { return prizes[p].LampRelayModel; };
  const std::int64_t port = job.SerialIndex;

  common::Print("跑马三秒 44 ");
  const std::size_t start = DrawPosition(n);
  for (std::size_t k = 0; k < 15; ++k) Flash(port, lamp((start + k) % n), {50ms, 50ms});

  common::Print("随机两秒 单闪");
  for (int k = 0; k < 10; ++k) Flash(port, lamp(DrawPosition(n)), {100ms, 100ms});

  common::Print("随机两秒 闪5下");
  for (int round = 0; round < 2; ++round) {
    const RelayModel& chosen = lamp(DrawPosition(n));
    for (int k = 0; k < 5; ++k) Flash(port, chosen, {50ms, 50ms});
  }

  common::Print("随机三秒 单闪");
  for (int k = 0; k < 15; ++k) Flash(port, lamp(DrawPosition(n)), {50ms, 50ms, kSlotMachineLastPhaseBacklog});
}

// ---- the winners ----

// The lamp stays on for `hold`, then goes off (when it switches off at all).
void StartLampHold(std::int64_t port, const RelayModel& lamp, std::chrono::milliseconds hold) {
  bool started = common::spawn([port, lamp, hold] {
    PostRelay(port, lamp, true);
    common::Clock::sleep_for(hold);
    if (lamp.CloseDuration > 0) {
      PostRelay(port, lamp, false);
      common::LogLine("[继电器执行 关] " + RelayLabel(lamp));
    }
  });
  if (!started) common::LogLine("slot machine: no task to hold lamp " + RelayLabel(lamp));
}

void RunWinnerLamp(std::int64_t port, std::int64_t type, std::int64_t winning_ms, const RelayModel& lamp) {
  if (lamp.RelayType != 1) return;
  for (int k = 0; k < kWinnerFlashes; ++k) {
    PostRelay(port, lamp, true);
    common::Clock::sleep_for(50ms);
    if (lamp.CloseDuration > 0) PostRelay(port, lamp, false);
    common::Clock::sleep_for(50ms);
  }
  if (type == 0) {
    StartLampHold(port, lamp, kLampHoldType0);
  } else if (type == 2 && winning_ms != 0) {
    common::Print("中奖持续时间 " + std::to_string(winning_ms));
    StartLampHold(port, lamp, ClampedRelayWait(winning_ms));
  }
}

void RunWinnerControl(std::int64_t port, std::int64_t type, std::int64_t winning_ms, const RelayModel& control) {
  if (control.ModbusSubNo == 0) return;  // the prize has no control relay
  if ((type == 0 || type == 1) && control.RelayType == 1) {
    for (std::int64_t k = 0; k < Repetitions(control); ++k) {
      PostRelay(port, control, true);
      RelayWait(control.TimeType, control.Duration);
      if (control.CloseDuration > 0) PostRelay(port, control, false);
    }
  }
  if (type == 2 && winning_ms != 0) {
    common::Print("开关执行随机时长 " + std::to_string(winning_ms));
    if (control.RelayType != 1) return;
    for (std::int64_t k = 0; k < Repetitions(control); ++k) {
      PostRelay(port, control, true);
      SleepMillis(winning_ms);
      if (control.CloseDuration > 0) PostRelay(port, control, false);
    }
  }
}

void StartWinner(const SlotMachineModel& job, const SlotMachineRelayModel& prize, std::int64_t winning_ms) {
  const std::int64_t port = job.SerialIndex, type = job.SlotMachineType;
  bool started = common::spawn([port, type, winning_ms, lamp = prize.LampRelayModel, control = prize.ControlRelayModel] {
    RunWinnerLamp(port, type, winning_ms, lamp);
    RunWinnerControl(port, type, winning_ms, control);
  });
  if (!started) common::LogLine("slot machine: no task for the winner's lamp " + RelayLabel(prize.LampRelayModel));
}

// ---- music, override and keys ----

// The key music and the marquee music before a draw, unless another draw is running.
void PlayOpeningMusic(const SlotMachineModel& job) {
  if (IsExcSlotMachineRelays()) return;
  const auto since_last = common::Clock::now() - app::slotMachineExecutionTime.load();
  if (since_last >= kKeyMusicRest && !job.KeyMusic.empty()) {
    common::Print("播放按键音频");
    StartSound(job.KeyMusic);
    SleepSeconds(job.KeyPayMusicTime);
  }
  if (!job.SlotMachiNemarqueeMusic.empty()) {
    common::Print("播放老虎机音频");
    StartSound(job.SlotMachiNemarqueeMusic);
    common::Clock::sleep_for(kMarqueeMusicPause);
  }
}

void StartPerRelays(const SlotMachineModel& job) {
  if (job.SlotMachinePerRelays.empty()) return;
  bool started = common::spawn([port = job.SerialIndex, relays = job.SlotMachinePerRelays] {
    for (const RelayModel& relay : relays)
      if (!common::spawn([port, relay] { OpenRelay2(port, relay); }))
        common::LogLine("slot machine: no task for relay " + RelayLabel(relay));
  });
  if (!started) common::LogLine("slot machine: no task for the lamps of the draw");
}

// An override key waiting on app::chanPerSlotMachineKey replaces, for this draw, each list that
// the key's linkages on the first port hold (empty lists replace nothing).
void ApplyOverride(SlotMachineModel& job) {
  std::optional<std::string> key = app::chanPerSlotMachineKey.try_take();
  if (!key) return;
  common::Print("执行作弊模式");
  const auto& ports = app::SettingModel.SerialSettings;
  if (ports.empty()) return;
  for (const model::KeyBoardLinkageModel& linkage : ports.front().KeyBoardLinkages) {
    if (linkage.Key != *key) continue;
    if (!linkage.SlotMachineWinningNumbers.empty()) job.SlotMachineWinningNumbers = linkage.SlotMachineWinningNumbers;
    if (!linkage.SlotMachineWinningTime.empty()) job.SlotMachineWinningTime = linkage.SlotMachineWinningTime;
    if (!linkage.SlotMachineRelays.empty()) job.Relays = linkage.SlotMachineRelays;
    if (!linkage.SlotMachineWinningKeys.empty()) job.SlotMachineKeys = linkage.SlotMachineWinningKeys;
  }
}

// Starts a task playing one entry of `musics` drawn by weight (none for an empty list).
void StartDrawnMusic(const std::vector<model::SlotMachineWinningMusicModel>& musics) {
  const model::SlotMachineWinningMusicModel* music = model::WeightedChoice(musics);
  if (music && !music->Music.empty()) StartSound(music->Music);
}

void PlayInTask(const std::string& file) {
  if (!file.empty()) Sound(file, 0);
}

// The drawn number's music: its Music for MusicPlayTime seconds; then, when the number lists
// music of its own, one entry drawn from the job's winning music (the number's list only switches
// this on: configurations keep the choice of music on the linkage).
void PlayNumberMusic(const SlotMachineModel& job, const model::SlotMachineWinningNumberModel& record) {
  if (!record.Music.empty() && record.MusicPlayTime > 0) {
    StartSound(record.Music);
    SleepSeconds(record.MusicPlayTime);
  }
  if (!record.Musics.empty()) StartDrawnMusic(job.SlotMachineWinningMusics);
}

// Per winner: the music of its position in the global SlotMachineWinningMusics (the last list
// for positions beyond it) and its Key.
void AnnounceWinners(const SlotMachineModel& job, const std::vector<std::size_t>& winners) {
  const auto& by_position = app::SettingModel.SlotMachineWinningMusics;
  for (std::size_t k = 0; k < winners.size(); ++k) {
    if (!by_position.empty()) StartDrawnMusic(by_position[std::min(k, by_position.size() - 1)]);
    const SlotMachineRelayModel& prize = job.Relays[winners[k]];
    if (!prize.Key.empty()) {
      common::Print("执行Key " + prize.Key);
      StartKey(prize.Key, 0);
    }
  }
}

// The winners' own sounds and one of the job's winning musics, one after another in this task.
// Each waits for its sound; Sound drops a sound asked for while another one plays.
void PlayWinnerSounds(const SlotMachineModel& job, const std::vector<std::size_t>& winners) {
  for (std::size_t w : winners) {
    PlayInTask(job.Relays[w].WinMusic);
    PlayInTask(job.Relays[w].KeyMusic);
    PlayInTask(job.Relays[w].KeyMusic2);
  }
  if (const model::SlotMachineWinningMusicModel* music = model::WeightedChoice(job.SlotMachineWinningMusics))
    PlayInTask(music->Music);
}

// Each winner's Key2 as the next repetition of the triggering execution (which selects its
// train music). Returns the repetition count reached.
std::int64_t RepeatWinnerKeys(const SlotMachineModel& job, const std::vector<std::size_t>& winners) {
  std::int64_t count = job.ExecutionCount;
  for (std::size_t w : winners) {
    const SlotMachineRelayModel& prize = job.Relays[w];
    if (prize.Key2.empty()) continue;
    common::Print("执行Key2 " + prize.Key2);
    StartKey(prize.Key2, ++count);
    if (prize.WaitTime > 0) SleepMillis(prize.WaitTime);
  }
  return count;
}

// Music, keys and repeated keys of a draw with a winning number of at least 1. Returns the
// repetition count left by the repeated keys.
std::int64_t CelebrateWinners(const SlotMachineModel& job, const WinningNumber& number,
                              const std::vector<std::size_t>& winners) {
  if (number.record) PlayNumberMusic(job, *number.record);
  AnnounceWinners(job, winners);
  PlayWinnerSounds(job, winners);
  return RepeatWinnerKeys(job, winners);
}

std::string FormatPositions(const std::vector<std::size_t>& positions) {
  std::string text = "[";
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (i > 0) text.push_back(' ');
    text.append(std::to_string(positions[i]));
  }
  text.push_back(']');
  return text;
}

// Counts a draw in for its lifetime; at its end marks the time, says so and counts it out.
class RunningDraw {
 public:
  RunningDraw() { SlotMachineDrawsRunning.fetch_add(1, std::memory_order_acq_rel); }
  ~RunningDraw() {
    app::slotMachineExecutionTime.store(common::Clock::now());
    common::Print("盲盒模式结束");
    SlotMachineDrawsRunning.fetch_sub(1, std::memory_order_acq_rel);
  }
  RunningDraw(const RunningDraw&) = delete;
  RunningDraw& operator=(const RunningDraw&) = delete;
};

// ---- the marquee ----

// A relay whose CloseDuration is -1 goes off only when no further action waits on its own queue.
bool OwnQueueIdle(std::int64_t port, const RelayModel& relay) {
  auto queue = mapSerialRelayMsg.get(RelayQueueKey(port, relay.RelayNumber, relay.ModbusSubNo));
  return !queue || (*queue)->size() == 0;
}

// Idle means no draw runs now and the last ended 30 s ago: a draw that runs long after the one
// before must not share its port's frame queue with the marquee, or its gated frames are skipped.
bool MachineIdle() {
  return !IsExcSlotMachineRelays() &&
         common::Clock::now() - app::slotMachineExecutionTime.load() >= kMarqueeIdleAfterDraw;
}

void MarqueeRelay(const RelayModel& relay) {
  constexpr std::int64_t kPort = 0;
  if (relay.RelayType != 1) return;
  for (std::int64_t k = 0; k < Repetitions(relay); ++k) {
    PostRelay(kPort, relay, true);
    RelayWait(relay.TimeType, relay.Duration);
    if (relay.CloseDuration > 0) {
      PostRelay(kPort, relay, false);
      RelayWait(relay.TimeType, relay.CloseDuration);
    } else if (relay.CloseDuration == -1 && OwnQueueIdle(kPort, relay)) {
      PostRelay(kPort, relay, false);
    }
  }
}

}  // namespace

void SetSlotMachineKeyRunner(SlotMachineKeyRunner runner) {
  std::lock_guard<std::mutex> lock(runner_mu);
  key_runner = std::move(runner);
}

void OpenSlotMachineRelays(const SlotMachineModel& given) {
  common::Print("盲盒模式开始");
  SlotMachineModel job = given;  // the override replaces lists for this draw only
  PlayOpeningMusic(job);
  RunningDraw running;
  StartPerRelays(job);
  RunAnimation(job);
  ApplyOverride(job);

  const WinningNumber number = DrawWinningNumber(job.SlotMachineWinningNumbers);
  const std::int64_t winning_ms = DrawWinningTime(job.SlotMachineWinningTime);
  common::Print("中将次数 " + std::to_string(number.number));
  const std::vector<std::size_t> winners = DrawWinners(job.Relays, number.number);
  common::Print("中奖的索引 " + FormatPositions(winners));
  for (std::size_t w : winners) StartWinner(job, job.Relays[w], winning_ms);

  std::int64_t count = job.ExecutionCount;
  if (number.number >= 1) count = CelebrateWinners(job, number, winners);
  if (std::optional<std::string> key = DrawFinalKey(job.SlotMachineKeys)) {
    common::Clock::sleep_for(kFinalKeyPause);
    StartKey(*key, count + 1);
  }
}

void SlotMachineJobTask(common::Chan<SlotMachineModel>& jobs) {
  while (std::optional<SlotMachineModel> job = jobs.take()) {
    try {
      OpenSlotMachineRelays(*job);
    } catch (const std::exception& e) {
      common::LogLine(std::string("slot machine: draw ended by exception: ") + e.what());
    }
    common::Clock::sleep_for(kSlotMachineJobGap);
  }
}

void SlotMachineJobTask() { SlotMachineJobTask(app::chanOpenSlotMachine); }

void RunSlotMachineMarquee(const std::function<bool()>& keep_going) {
  common::Clock::sleep_for(kMarqueeStartDelay);
  // The configuration is read only once it is complete.
  while (!app::SettingLoaded.load(std::memory_order_acquire)) common::Clock::sleep_for(kMarqueePassPause);
  if (app::SettingModel.SlotMachineType != 1) return;
  while (keep_going()) {
    for (const RelayModel& relay : app::SettingModel.RelayModels)
      if (MachineIdle()) MarqueeRelay(relay);
    common::Clock::sleep_for(kMarqueePassPause);
  }
}

void SlotMachineMarqueeTask() {
  RunSlotMachineMarquee([] { return true; });
}

}  // namespace logic
