// Slot-machine draws end to end on the manual clock: frames reach a pseudo-terminal port through
// the port's real writer (stamped with the clock time they were handed over), follow-up keys go
// to a recording runner, sounds to the stand-in output. The clock moves on in 50 ms steps, each
// once every pool task sleeps on the clock, so every frame and key carries its exact time.
#include "controller/logic/slot_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/clock.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/PS.h"
#include "controller/logic/serial_ports.h"
#include "controller/platform/audio.h"
#include "tests/unit/controller/serial_test_pty.h"
#include "tests/unit/controller/sound_standin_output.h"

using namespace logic;
using namespace std::chrono_literals;
using common::Clock;
using serial_test::OutputTap;

namespace {

std::string Fixture(const std::string& name) { return std::string(SOURCE_DIR) + "/tests/fixtures/sound/" + name; }

model::RelayModel Relay(std::int64_t sub, std::int64_t number) {
  model::RelayModel r;
  r.ModbusSubNo = sub;
  r.RelayNumber = number;
  r.RelayType = 1;
  r.TimeType = 1;
  r.Duration = 100;
  r.CloseDuration = 1;
  r.Frequency = 1;
  return r;
}

// A prize with its lamp on board 1 and its control relay on board 2, both on channel `p`.
model::SlotMachineRelayModel Prize(std::int64_t p, double weight) {
  model::SlotMachineRelayModel prize;
  prize.Probability = weight;
  prize.LampRelayModel = Relay(1, p);
  prize.ControlRelayModel = Relay(2, p);
  return prize;
}

model::SlotMachineWinningNumberModel Number(std::int64_t number, double weight) {
  model::SlotMachineWinningNumberModel n;
  n.Number = number;
  n.Probability = weight;
  return n;
}

// The stand-in output, also counting the voices still playing: a task waiting for one of them
// is blocked, not busy.
class CountingOutput final : public platform::AudioOutput {
 public:
  common::Status Open(int rate, int buffer_frames) override { return inner_.Open(rate, buffer_frames); }
  bool is_open() const override { return inner_.is_open(); }
  int rate() const override { return inner_.rate(); }
  int buffer_frames() const override { return inner_.buffer_frames(); }
  std::shared_ptr<platform::Voice> Play(std::unique_ptr<platform::PcmSource> source) override {
    auto voice = inner_.Play(std::move(source));
    std::lock_guard<std::mutex> lock(mu_);
    voices_.push_back(voice);
    return voice;
  }
  void Stop(const std::shared_ptr<platform::Voice>& voice) override { inner_.Stop(voice); }

  void EndAll() { inner_.EndAll(); }
  int played() const { return inner_.played(); }
  std::size_t playing() const {
    std::lock_guard<std::mutex> lock(mu_);
    return std::count_if(voices_.begin(), voices_.end(), [](const auto& v) { return v->playing(); });
  }

 private:
  sound_test::StandInOutput inner_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<platform::Voice>> voices_;  // guarded by mu_
};

struct RelayFrame {
  std::int64_t sub, number;
  bool on;
  Clock::duration at;  // since the test's start
};

struct KeyRun {
  std::string key;
  std::int64_t count;
  Clock::duration at;
  bool operator==(const KeyRun&) const = default;
};

std::ostream& operator<<(std::ostream& os, const KeyRun& k) {
  return os << k.key << "/" << k.count << "@" << std::chrono::duration_cast<std::chrono::milliseconds>(k.at).count();
}

// True when `lines` appear in `text` in this order.
::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const std::string& line : lines) {
    at = text.find(line, at);
    if (at == std::string::npos) return ::testing::AssertionFailure() << "missing in order: " << line << "\n" << text;
    at += line.size();
  }
  return ::testing::AssertionSuccess();
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class SlotMachineDraw : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    device_ = new serial_test::FakeSerialDevice(serial_test::TempDir() + "/slots");
    model::SerialSettingModel entry;
    entry.SerialDesc = "slots";
    entry.SerialPortNumber = device_->link();
    entry.BaudRate = 38400;
    entry.DataBit = 8;
    app::MutableSettingModel().SerialSettings = {entry};
    std::shared_ptr<platform::SerialPort> port;
    ASSERT_TRUE(OpenConfiguredPort(entry, port).ok());
    SerialsMaps.set(0, port);
  }

  void SetUp() override {
    Clock::SetManual();
    start_ = Clock::now();
    app::slotMachineExecutionTime.store(start_ - 1h);
    app::MutableSettingModel().SerialSettings.resize(1);
    app::MutableSettingModel().SerialSettings[0].KeyBoardLinkages.clear();
    // The port's frame queue as LoadSerial makes it, unpaced so that only the draw waits on the
    // clock; each frame is stamped when the writer takes it, and may be held there by the test.
    queue_ = std::make_shared<FrameQueue>(kFrameQueueCapacity, [this](SerialFrame& frame) { Write(frame); });
    mapRelaySingelCodeBySerialIndex.set(0, queue_);
    SetSlotMachineKeyRunner([this](const std::string& key, std::int64_t count) {
      std::lock_guard<std::mutex> lock(mu_);
      keys_.push_back({key, count, Clock::now() - start_});
    });
    {
      std::lock_guard<std::mutex> lock(mu_);
      posted_.clear();
      posted_at_.clear();
      keys_.clear();
    }
    device_->Clear();
  }

  void TearDown() override {
    Release();
    output_.EndAll();
    AwaitIdle();
    SetSlotMachineKeyRunner({});
    while (app::chanPerSlotMachineKey.try_take()) {
    }
    Clock::set_speed(1);
  }

  void Write(const SerialFrame& frame) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      posted_.push_back(frame);
      posted_at_.push_back(Clock::now() - start_);
      in_hand_ = hold_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
      in_hand_ = false;
    }
    Serial_WriteData(0, frame);
  }

  // From now on the port's writer holds the next frame it takes until Release.
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  bool AwaitInHand() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return in_hand_; });
  }

  // Pool tasks that wait on something other than the clock: a held writer, a sound playing.
  std::size_t Blocked() {
    std::lock_guard<std::mutex> lock(mu_);
    return (in_hand_ ? 1 : 0) + output_.playing();
  }
  bool Quiet() { return Clock::Waiters() + Blocked() == common::pool_stats().running(); }
  bool AwaitQuiet(std::chrono::milliseconds within = 10s) {
    const auto limit = std::chrono::steady_clock::now() + within;
    while (!Quiet()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(100us);
    }
    return true;
  }
  void AwaitIdle() {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (common::pool_stats().running() > 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(1ms);
  }

  // Moves the clock on in 50 ms steps, each once every pool task sleeps on the clock (or is
  // blocked elsewhere), until nothing but the blocked tasks is left or `limit` has passed.
  // `each_step` runs at every quiet point, and also when no quiet point comes: a sound that
  // waits for the one playing (two winners' musics started at once) waits on a lock, which the
  // count of blocked tasks cannot see, until `each_step` ends the one playing.
  void RunClock(Clock::duration limit, const std::function<void()>& each_step = {}) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      bool quiet = AwaitQuiet(each_step ? 1s : 10s);
      for (int nudge = 0; !quiet && each_step && nudge < 5; ++nudge) {
        each_step();
        quiet = AwaitQuiet(2s);
      }
      if (!quiet) {
        ADD_FAILURE() << "tasks neither finished nor slept";
        return;
      }
      if (each_step) each_step();
      if (Clock::Waiters() == 0 && Quiet()) return;
      Clock::Advance(50ms);
    }
  }

  void StartDraw(const model::SlotMachineModel& job) {
    ASSERT_TRUE(common::spawn([job] { OpenSlotMachineRelays(job); }));
  }
  void Draw(const model::SlotMachineModel& job) {
    StartDraw(job);
    RunClock(60s);
  }

  Clock::duration Now() const { return Clock::now() - start_; }

  // Runs `fn` with standard output going to a tap (so failures reported meanwhile would be lost:
  // check after); returns what was printed.
  std::string Printed(const std::function<void()>& fn) {
    OutputTap out(1);
    tap_ = &out;
    fn();
    tap_ = nullptr;
    return out.Text();
  }
  std::string PrintedSoFar() const { return tap_ ? tap_->Text() : std::string(); }

  std::vector<RelayFrame> Frames(std::int64_t sub, std::int64_t number) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<RelayFrame> out;
    for (std::size_t i = 0; i < posted_.size(); ++i) {
      const SerialFrame& f = posted_[i];
      if (f.size() == 8 && f[1] == 0x06 && f[0] == sub && f[3] == number) out.push_back({sub, number, f[5] == 1, posted_at_[i]});
    }
    return out;
  }
  // The keys run, by time and then by name (keys started together run in any order).
  std::vector<KeyRun> Keys() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<KeyRun> keys = keys_;
    std::sort(keys.begin(), keys.end(), [](const KeyRun& x, const KeyRun& y) {
      return std::tie(x.at, x.key, x.count) < std::tie(y.at, y.key, y.count);
    });
    return keys;
  }
  std::vector<SerialFrame> Posted() {
    std::lock_guard<std::mutex> lock(mu_);
    return posted_;
  }

  static inline serial_test::FakeSerialDevice* device_ = nullptr;  // lives for the whole program
  OutputTap* tap_ = nullptr;  // while Printed runs
  Clock::time_point start_;
  std::shared_ptr<FrameQueue> queue_;
  CountingOutput output_;
  platform::ScopedAudioOverride use_{output_};

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SerialFrame> posted_;          // guarded by mu_
  std::vector<Clock::duration> posted_at_;   // guarded by mu_
  std::vector<KeyRun> keys_;                 // guarded by mu_
  bool hold_ = false;                        // guarded by mu_
  bool in_hand_ = false;                     // guarded by mu_
};

// Only the lamp's and control's own frames, from `from` on, as "on@ms"/"off@ms".
std::vector<std::string> Timeline(const std::vector<RelayFrame>& frames, Clock::duration from = {}) {
  std::vector<std::string> out;
  for (const RelayFrame& f : frames)
    if (f.at >= from)
      out.push_back(std::string(f.on ? "on@" : "off@") +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(f.at).count()));
  return out;
}

}  // namespace

// Three prizes, the middle one weightless; three winners asked for. The animation takes 6 s,
// then the two prizes with a weight win: their keys run at once, their repeated keys count on
// from the job's execution count, the final key follows a second later; the winners' lamps flash
// and hold for 5 s, their control relays pulse; the weightless prize's control never moves.
TEST_F(SlotMachineDraw, WinnersLampsControlsAndKeys) {
  model::SlotMachineModel job;
  job.SlotMachineType = 0;
  for (std::int64_t p = 0; p < 3; ++p) {
    job.Relays.push_back(Prize(p, p == 1 ? 0 : 1));
    job.Relays[p].ControlRelayModel.Duration = 300;
    job.Relays[p].ControlRelayModel.Frequency = 2;
    job.Relays[p].Key = "K" + std::to_string(p);
    job.Relays[p].Key2 = "R" + std::to_string(p);
  }
  job.Relays[0].WaitTime = 500;
  job.SlotMachineWinningNumbers = {Number(3, 1)};
  job.SlotMachineKeys = {{"F", 1}, {"G", 0}};
  job.ExecutionCount = 3;

  OutputTap log(2);
  const std::string text = Printed([&] { Draw(job); });

  const bool zero_first = text.find("中奖的索引 [0 2]\n") != std::string::npos;
  ASSERT_TRUE(zero_first || text.find("中奖的索引 [2 0]\n") != std::string::npos) << text;
  const std::string a = zero_first ? "0" : "2", b = zero_first ? "2" : "0";
  EXPECT_TRUE(InOrder(text, {"盲盒模式开始\n", "跑马三秒 44 \n", "随机两秒 单闪\n", "随机两秒 闪5下\n", "随机三秒 单闪\n",
                             "中将次数 3\n", "中奖的索引 [", "执行Key K" + a + "\n", "执行Key K" + b + "\n",
                             "执行Key2 R" + a + "\n", "执行Key2 R" + b + "\n", "盲盒模式结束\n"}));
  // Prize 0's repeated key waits 500 ms before the next one.
  const std::vector<KeyRun> expected =
      a == "0" ? std::vector<KeyRun>{{"K0", 0, 6s}, {"K2", 0, 6s}, {"R0", 4, 6s}, {"R2", 5, 6500ms}, {"F", 6, 7500ms}}
               : std::vector<KeyRun>{{"K0", 0, 6s}, {"K2", 0, 6s}, {"R0", 5, 6s}, {"R2", 4, 6s}, {"F", 6, 7500ms}};
  EXPECT_EQ(Keys(), expected);

  for (std::int64_t p : {0, 2}) {
    SCOPED_TRACE("winner " + std::to_string(p));
    std::vector<std::string> lamp = Timeline(Frames(1, p), 6s);
    ASSERT_EQ(lamp.size(), 22u);  // ten flashes, then held on for 5 s
    EXPECT_EQ(lamp[0], "on@6000");
    EXPECT_EQ(lamp[19], "off@6950");
    EXPECT_EQ(lamp[20], "on@7000");
    EXPECT_EQ(lamp[21], "off@12000");
    EXPECT_EQ(Timeline(Frames(2, p)), (std::vector<std::string>{"on@7000", "off@7300", "on@7300", "off@7600"}));
  }
  EXPECT_TRUE(Frames(2, 1).empty()) << "the weightless prize never wins";
  EXPECT_EQ(Count(log.Text(), "[继电器执行 关] 1-0\n") + Count(log.Text(), "[继电器执行 关] 1-2\n"), 2) << log.Text();
  EXPECT_FALSE(IsExcSlotMachineRelays());
  EXPECT_EQ(app::slotMachineExecutionTime.load() - start_, 7500ms);

  // Every frame reached the device, byte for byte, in the order it was handed over.
  serial_test::Bytes sent;
  for (const SerialFrame& f : Posted()) sent.insert(sent.end(), f.begin(), f.end());
  EXPECT_EQ(serial_test::Hex(device_->WaitBytes(sent.size(), 5s)), serial_test::Hex(sent));
}

// SlotMachineType 2: the drawn winning time holds each winner's lamp on and is the on-time of its
// control pulses; a drawn time of 0 leaves both at the flashing.
TEST_F(SlotMachineDraw, TypeTwoHoldsForTheDrawnTime) {
  struct Case {
    std::vector<model::SlotMachineWinningTimeModel> times;
    std::vector<std::string> lamp_after_flashing, control;
  } cases[] = {
      {{{3000, 1}}, {"on@7000", "off@10000"}, {"on@7000", "off@10000", "on@10000", "off@13000"}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.times.empty() ? "no winning time" : "3000 ms");
    TearDown();
    SetUp();
    model::SlotMachineModel job;
    job.SlotMachineType = 2;
    job.Relays = {Prize(0, 1), Prize(1, 1)};
    for (auto& prize : job.Relays) prize.ControlRelayModel.Frequency = 2;
    job.SlotMachineWinningNumbers = {Number(2, 1)};
    job.SlotMachineWinningTime = c.times;
    const std::string text = Printed([&] { Draw(job); });
    const int announced = c.times.empty() ? 0 : 2;
    EXPECT_EQ(Count(text, "中奖持续时间 3000\n"), announced) << text;
    EXPECT_EQ(Count(text, "开关执行随机时长 3000\n"), announced);
    for (std::int64_t p : {0, 1}) {
      std::vector<std::string> lamp = Timeline(Frames(1, p), 6s);
      ASSERT_GE(lamp.size(), 20u);
      EXPECT_EQ(std::vector<std::string>(lamp.begin() + 20, lamp.end()), c.lamp_after_flashing);
      EXPECT_EQ(Timeline(Frames(2, p)), c.control);
    }
  }
}

// A waiting override key replaces, for one draw, the lists that its linkages on the first port
// hold, and leaves the job's other lists (here the prizes) alone.
TEST_F(SlotMachineDraw, OverrideReplacesOnlyTheListsItsLinkagesHold) {
  auto& linkages = app::MutableSettingModel().SerialSettings[0].KeyBoardLinkages;
  model::KeyBoardLinkageModel numbers, keys, other;
  numbers.Key = keys.Key = "X";
  numbers.SlotMachineWinningNumbers = {Number(1, 1)};
  keys.SlotMachineWinningKeys = {{"OV", 1}};
  other.Key = "Y";
  other.SlotMachineWinningNumbers = {Number(2, 1)};
  linkages = {numbers, other, keys};

  model::SlotMachineModel job;
  job.Relays = {Prize(0, 1)};
  job.Relays[0].Key = "J0";
  job.SlotMachineWinningNumbers = {Number(0, 1)};
  job.SlotMachineKeys = {{"JF", 1}};
  ASSERT_TRUE(app::chanPerSlotMachineKey.try_put("X"));

  std::string text = Printed([&] { Draw(job); });
  EXPECT_TRUE(InOrder(text, {"随机三秒 单闪\n", "执行作弊模式\n", "中将次数 1\n", "中奖的索引 [0]\n", "执行Key J0\n"}));
  EXPECT_EQ(Keys(), (std::vector<KeyRun>{{"J0", 0, 6s}, {"OV", 1, 7s}}));
  EXPECT_EQ(app::chanPerSlotMachineKey.size(), 0u) << "the key is used up";

  // The next draw has its own lists again.
  TearDown();
  SetUp();
  text = Printed([&] { Draw(job); });
  EXPECT_EQ(Count(text, "执行作弊模式\n"), 0);
  EXPECT_TRUE(InOrder(text, {"中将次数 0\n", "中奖的索引 []\n"}));
  EXPECT_EQ(Keys(), (std::vector<KeyRun>{{"JF", 1, 7s}}));
}

// Without prizes there is no lamp to animate and nobody to win: the draw goes straight to its
// number, its music and its final key.
TEST_F(SlotMachineDraw, JobWithoutPrizesSkipsTheAnimation) {
  model::SlotMachineModel job;
  job.SlotMachineWinningNumbers = {Number(2, 1)};
  job.SlotMachineKeys = {{"F", 1}};
  job.ExecutionCount = 4;
  EXPECT_EQ(Printed([&] { Draw(job); }), "盲盒模式开始\n中将次数 2\n中奖的索引 []\n盲盒模式结束\n");
  EXPECT_EQ(Keys(), (std::vector<KeyRun>{{"F", 5, 1s}}));
  EXPECT_TRUE(Posted().empty());
}

// A port whose queue is backed up gets no animation frames at all, yet the winner's lamp frames
// still go (they wait for room instead).
TEST_F(SlotMachineDraw, BackedUpPortSkipsTheAnimationButNotTheWinner) {
  Hold();
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(queue_->put(SerialFrame{0xee}));
  ASSERT_TRUE(AwaitInHand());
  ASSERT_EQ(queue_->size(), 59u);

  model::SlotMachineModel job;
  job.SlotMachineType = 1;  // no hold after the flashing
  job.Relays = {Prize(0, 1)};
  job.Relays[0].ControlRelayModel.ModbusSubNo = 0;  // no control relay
  job.SlotMachineWinningNumbers = {Number(1, 1)};
  Draw(job);
  EXPECT_EQ(queue_->size(), 79u) << "59 waiting before, then the winner's 10 flashes";
  Release();
  AwaitIdle();
  const std::vector<SerialFrame> posted = Posted();
  ASSERT_EQ(posted.size(), 80u);
  EXPECT_EQ(Frames(1, 0).size(), 20u) << "only the winner's ten flashes";
}

// In the last phase an "on" frame needs a queue of fewer than 5 frames; its "off" frames only the
// usual fewer than 50.
TEST_F(SlotMachineDraw, LastPhaseLightsOnlyAnAlmostEmptyPort) {
  model::SlotMachineModel job;
  job.Relays = {Prize(0, 1)};
  std::size_t filled_after = 0;
  Printed([&] {
    StartDraw(job);
    RunClock(60s, [&] {
      if (filled_after || PrintedSoFar().find("随机三秒 单闪") == std::string::npos) return;
    // The first step of the last phase has lit its lamp and sleeps: back the port up by 9.
    filled_after = Posted().size();
    Hold();
      for (int i = 0; i < 10; ++i) queue_->put(SerialFrame{0xee});
      AwaitInHand();
    });
  });
  ASSERT_GT(filled_after, 0u);
  Release();
  AwaitIdle();
  std::vector<SerialFrame> posted = Posted();
  ASSERT_EQ(posted.size(), filled_after + 10 + 15);
  for (std::size_t i = filled_after + 10; i < posted.size(); ++i) EXPECT_EQ(posted[i][5], 0) << "frame " << i << " is on";
}

// A draw that ends while another still runs leaves the machine marked busy until the last ends.
TEST_F(SlotMachineDraw, MachineStaysBusyUntilTheLastOverlappingDrawEnds) {
  model::SlotMachineModel job;
  job.Relays = {Prize(0, 1)};
  bool busy_after_first = false;
  std::string text = Printed([&] {
    StartDraw(job);
    RunClock(1s);
    StartDraw(job);
    RunClock(5s + 50ms);  // the first draw ended at 6 s
    busy_after_first = IsExcSlotMachineRelays();
  });
  EXPECT_EQ(Count(text, "盲盒模式结束\n"), 1);
  EXPECT_TRUE(busy_after_first);
  text = Printed([&] { RunClock(2s); });
  EXPECT_EQ(Count(text, "盲盒模式结束\n"), 1);
  EXPECT_FALSE(IsExcSlotMachineRelays());
  EXPECT_EQ(app::slotMachineExecutionTime.load() - start_, 7s);
}

// The opening key music plays only when the machine rested 5 s, and the draw waits its
// KeyPayMusicTime; the marquee music adds half a second.
TEST_F(SlotMachineDraw, OpeningMusicWaitsItsTimeOnlyAfterARest) {
  struct Case {
    Clock::duration rested;
    bool key_music;
    Clock::duration final_key_at;  // music, 6 s of animation, 1 s before the final key
  } cases[] = {{10s, true, 9500ms}, {3s, false, 7500ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key_music ? "rested" : "just after a draw");
    TearDown();
    SetUp();
    app::slotMachineExecutionTime.store(start_ - c.rested);
    model::SlotMachineModel job;
    job.Relays = {Prize(0, 1)};
    job.KeyMusic = Fixture("tone_1s.mp3");
    job.KeyPayMusicTime = 2;
    job.SlotMachiNemarqueeMusic = Fixture("tone_2s.mp3");
    job.SlotMachineKeys = {{"F", 1}};
    const std::string text = Printed([&] {
      StartDraw(job);
      RunClock(60s, [&] {
        if (Keys().size() == 1) output_.EndAll();  // the draw is over: let its music end
      });
    });
    EXPECT_EQ(text.find("播放按键音频\n") != std::string::npos, c.key_music) << text;
    EXPECT_TRUE(InOrder(text, {"播放老虎机音频\n", "跑马三秒 44 \n"}));
    EXPECT_EQ(Keys(), (std::vector<KeyRun>{{"F", 1, c.final_key_at}}));
  }
}

// A number with music of its own switches on a draw from the job's winning music; a winner's
// music plays in the draw's task, which waits for it before the final key.
TEST_F(SlotMachineDraw, WinnerMusicComesFromTheJobAndHoldsTheDraw) {
  model::SlotMachineModel job;
  job.Relays = {Prize(0, 1)};
  job.SlotMachineWinningNumbers = {Number(1, 1)};
  job.SlotMachineWinningNumbers[0].Musics = {{1, Fixture("tone_1s.mp3"), 0}};
  job.SlotMachineWinningMusics = {{1, Fixture("tone_22k_1s.mp3"), 0}};
  job.SlotMachineKeys = {{"F", 1}};
  StartDraw(job);
  RunClock(60s, [&] { output_.EndAll(); });
  EXPECT_GE(output_.played(), 1);
  EXPECT_EQ(output_.rate(), 22050) << "the job's music, at its file's rate, not the number's list";
  ASSERT_EQ(Keys().size(), 1u);
  EXPECT_EQ(Keys()[0].key, "F");

  TearDown();
  SetUp();
  job.SlotMachineWinningNumbers[0].Musics.clear();
  job.SlotMachineWinningMusics.clear();
  job.Relays[0].WinMusic = Fixture("tone_1s.mp3");
  StartDraw(job);
  RunClock(10s);  // the draw waits for the winner's music however long it takes
  EXPECT_EQ(Now(), 10s);
  EXPECT_TRUE(Keys().empty());
  EXPECT_EQ(output_.played(), 2);
  output_.EndAll();
  RunClock(60s);
  EXPECT_EQ(Keys(), (std::vector<KeyRun>{{"F", 1, 11s}}));
}

// Queued draws run one after another, each starting 2 s after the one before has ended.
TEST_F(SlotMachineDraw, QueuedJobsRunTwoSecondsApart) {
  common::Chan<model::SlotMachineModel> jobs(app::kSlotMachineQueueCapacity);
  model::SlotMachineModel job;
  job.Relays = {Prize(0, 1)};
  job.SlotMachineKeys = {{"F", 1}};
  ASSERT_TRUE(jobs.put(job));
  ASSERT_TRUE(jobs.put(job));
  jobs.close();  // the task ends once both have run
  const std::string text = Printed([&] {
    ASSERT_TRUE(common::spawn([&jobs] { SlotMachineJobTask(jobs); }));
    RunClock(60s);
  });
  // Each draw: 6 s of animation, 1 s to its final key; then the 2 s gap.
  EXPECT_EQ(Keys(), (std::vector<KeyRun>{{"F", 1, 7s}, {"F", 1, 16s}}));
  EXPECT_EQ(Count(text, "盲盒模式开始\n"), 2);
  EXPECT_EQ(Now(), 18s) << "and the gap after the last";
}

// The marquee waits for its start, then runs the global relays on port 0 only once 30 s have
// passed since the last draw; with SlotMachineType other than 1 it ends without a frame.
TEST_F(SlotMachineDraw, MarqueeRestsThirtySecondsAfterADraw) {
  auto& setting = app::MutableSettingModel();
  model::RelayModel relay = Relay(3, 1);
  relay.CloseDuration = 100;
  setting.RelayModels = {relay};
  app::SettingLoaded.store(true);
  for (std::int64_t type : {1, 0}) {
    SCOPED_TRACE("SlotMachineType " + std::to_string(type));
    TearDown();
    SetUp();
    setting.SlotMachineType = type;
    app::slotMachineExecutionTime.store(start_);  // a draw just ended
    std::atomic<bool> keep_going{true};
    ASSERT_TRUE(common::spawn([&keep_going] { RunSlotMachineMarquee([&] { return keep_going.load(); }); }));
    RunClock(31s);
    keep_going = false;
    RunClock(10s);
    if (type == 1) {
      // Passes run every 200 ms from 5 s on; each relay takes 100 ms on and 100 ms off.
      std::vector<std::string> frames = Timeline(Frames(3, 1));
      ASSERT_GE(frames.size(), 4u);
      EXPECT_EQ(std::vector<std::string>(frames.begin(), frames.begin() + 4),
                (std::vector<std::string>{"on@30000", "off@30100", "on@30400", "off@30500"}));
    } else {
      EXPECT_TRUE(Posted().empty());
      EXPECT_EQ(Now(), 5s) << "the marquee ended after its start delay";
    }
  }
  setting.RelayModels.clear();
  setting.SlotMachineType = 0;
}

TEST_F(SlotMachineDraw, MarqueeWaitsWhileADrawRuns) {
  auto& setting = app::MutableSettingModel();
  model::RelayModel relay = Relay(3, 1);
  relay.CloseDuration = 100;
  setting.RelayModels = {relay};
  setting.SlotMachineType = 1;
  app::SettingLoaded.store(true);
  app::slotMachineExecutionTime.store(start_ - 60s);  // the last draw ended long ago...
  SlotMachineDrawsRunning.fetch_add(1);              // ...but one runs now
  std::atomic<bool> keep_going{true};
  ASSERT_TRUE(common::spawn([&keep_going] { RunSlotMachineMarquee([&] { return keep_going.load(); }); }));
  RunClock(10s);
  EXPECT_TRUE(Posted().empty()) << "the marquee ran during a draw";
  SlotMachineDrawsRunning.fetch_sub(1);
  RunClock(1s);
  keep_going = false;
  RunClock(10s);
  EXPECT_FALSE(Posted().empty()) << "the marquee resumes once no draw runs";
  setting.RelayModels.clear();
  setting.SlotMachineType = 0;
}
