// The keyboard listener with events pushed into its queue (the test machine has no keyboards):
// which keystrokes execute keys, in what order, what is counted and what is logged; the hook's
// install and removal; and a machine without readable keyboards.
#include "controller/logic/keyboard_listener.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "controller/app/state.h"
#include "controller/platform/keyboard_evdev.h"

using namespace logic;
using platform::KeyEvent;
using platform::WM_KEYDOWN;
using platform::WM_KEYUP;
using platform::WM_SYSKEYDOWN;
using platform::WM_SYSKEYUP;

namespace {

struct Execution {
  std::string key;
  std::int64_t count;
  bool operator==(const Execution&) const = default;
};

// Runs the listener over `events` (the queue closed after them) and returns what it executed.
std::vector<Execution> Listen(const std::vector<KeyEvent>& events) {
  platform::KeyEventQueue queue(kKeyboardQueueCapacity);
  for (const KeyEvent& e : events) queue.put(e);
  queue.close();
  std::vector<Execution> executed;
  RunKeyboardListener(queue, [&](const std::string& key, std::int64_t count) { executed.push_back({key, count}); });
  return executed;
}

KeyEvent Down(std::uint32_t vk) { return {WM_KEYDOWN, vk}; }
KeyEvent Up(std::uint32_t vk) { return {WM_KEYUP, vk}; }

model::KeyBoardLinkageModel Linkage(std::string key) {
  model::KeyBoardLinkageModel linkage;
  linkage.Key = std::move(key);
  return linkage;
}

class KeyboardListener : public testing::Test {
 protected:
  void SetUp() override { app::MutableSettingModel() = model::SettingModel{}; }
  void TearDown() override { app::MutableSettingModel() = model::SettingModel{}; }
};

}  // namespace

TEST_F(KeyboardListener, KeyDownsExecuteTheirKeyTextInOrder) {
  struct Case {
    const char* name;
    std::vector<KeyEvent> events;
    std::vector<Execution> executed;
  } cases[] = {
      {"press and release A executes A once", {Down('A'), Up('A')}, {{"A", 0}}},
      {"auto-repeat counts as key-downs", {Down('A'), Down('A'), Down('A'), Up('A')}, {{"A", 0}, {"A", 0}, {"A", 0}}},
      {"keys under Alt execute nothing",
       {{WM_SYSKEYDOWN, 0xA4}, {WM_SYSKEYDOWN, 'A'}, {WM_SYSKEYUP, 'A'}, Up(0xA4)},
       {}},
      {"order kept, F1 is p", {Down('1'), Down('2'), Up('1'), Down(0x70), Up(0x70), Up('2')}, {{"1", 0}, {"2", 0}, {"p", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Listen(c.events), c.executed);
  }
}

// Only keystrokes of configured keys reach the log: what is typed elsewhere on the PC (a password
// in another window) is counted but never written down.
TEST_F(KeyboardListener, LogsOnlyConfiguredKeysAndCountsEveryKeyDown) {
  app::MutableSettingModel().SerialSettings.resize(1);
  app::MutableSettingModel().SerialSettings[0].KeyBoardLinkages = {Linkage("A")};
  const std::int64_t before = keyboard::n.load();
  testing::internal::CaptureStderr();
  auto executed = Listen({Down('S'), Up('S'), Down('A'), Up('A'), {WM_SYSKEYDOWN, 'A'}, Down('1'), Down('A')});
  std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(executed, (std::vector<Execution>{{"S", 0}, {"A", 0}, {"1", 0}, {"A", 0}}));
  EXPECT_EQ(keyboard::n.load(), before + 4);
  EXPECT_NE(log.find("[键盘按键] Received WM_KEYDOWN VK_A A 执行次数 " + std::to_string(before + 1) + "\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find("[键盘按键] Received WM_KEYDOWN VK_A A 执行次数 " + std::to_string(before + 3) + "\n"),
            std::string::npos) << log;
  EXPECT_EQ(log.find("VK_S"), std::string::npos) << log;
  EXPECT_EQ(log.find("VK_1"), std::string::npos) << log;
  EXPECT_EQ(log.find("SYSKEY"), std::string::npos) << log;
}

TEST_F(KeyboardListener, ConfiguredKeysComeFromEveryLinkageOrTheLaserRig) {
  model::SettingModel s;
  s.SerialSettings.resize(2);
  s.SerialSettings[0].KeyBoardLinkages = {Linkage("A"), Linkage("")};
  s.SerialSettings[1].KeyBoardLinkages = {Linkage("B")};
  s.UDPClients.resize(1);
  s.UDPClients[0].KeyBoardLinkages = {Linkage("U")};
  s.TCPServices.resize(1);
  s.TCPServices[0].KeyBoardLinkages = {Linkage("T")};
  s.PressurizedEggSetting.LoadingMaterialsKey = "L";
  EXPECT_EQ(ConfiguredKeys(s), (std::unordered_set<std::string>{"A", "B", "U", "T"}));
  s.PressurizedEggSetting.IsOpend = 1;
  EXPECT_EQ(ConfiguredKeys(s), (std::unordered_set<std::string>{"A", "B", "U", "T", "L"}));
  s.DeviceType = 4;  // a laser rig executes only its fire and level keys
  EXPECT_EQ(ConfiguredKeys(s), (std::unordered_set<std::string>{"1", "2"}));
}

namespace {

// A hook whose events the test pushes itself.
class StandInHook final : public platform::KeyboardHook {
 public:
  explicit StandInHook(bool installs) : installs_(installs) {}
  bool Install(std::shared_ptr<platform::KeyEventQueue> events) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++installed_;
    if (installs_) events_ = std::move(events);
    return installs_;
  }
  void Remove() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++removed_;
  }
  std::shared_ptr<platform::KeyEventQueue> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  int installed() {
    std::lock_guard<std::mutex> lock(mu_);
    return installed_;
  }
  int removed() {
    std::lock_guard<std::mutex> lock(mu_);
    return removed_;
  }

 private:
  const bool installs_;
  std::mutex mu_;
  std::shared_ptr<platform::KeyEventQueue> events_;  // guarded by mu_
  int installed_ = 0, removed_ = 0;                  // guarded by mu_
};

}  // namespace

TEST_F(KeyboardListener, RunKeyBoard2ListensWhileTheHookDeliversAndRemovesItAtTheEnd) {
  StandInHook hook(true);
  platform::ScopedKeyboardOverride installed(hook);
  const std::int64_t before = keyboard::n.load();
  std::thread keys([&] {
    while (!hook.events()) std::this_thread::yield();
    auto events = hook.events();
    EXPECT_EQ(events->capacity(), kKeyboardQueueCapacity);
    events->put(Down('A'));
    events->put(Up('A'));
    events->put(Down('B'));
    events->close();
  });
  RunKeyBoard2();
  keys.join();
  EXPECT_EQ(keyboard::n.load(), before + 2);
  EXPECT_EQ(hook.installed(), 1);
  EXPECT_EQ(hook.removed(), 1);
}

TEST_F(KeyboardListener, WithoutAHookRunKeyBoard2ReturnsAtOnce) {
  StandInHook hook(false);
  platform::ScopedKeyboardOverride installed(hook);
  RunKeyBoard2();
  EXPECT_EQ(hook.installed(), 1);
  EXPECT_EQ(hook.removed(), 0);
}

// The Linux hook installs only over a keyboard it can read: none in a missing folder, none among
// files that are not input devices.
TEST(EvdevKeyboard, NoReadableKeyboardMeansNoHook) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("evdev_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "event0") << "not a device";
  std::ofstream(dir / "event1");
  auto events = std::make_shared<platform::KeyEventQueue>(kKeyboardQueueCapacity);
  EXPECT_FALSE(platform::NewEvdevKeyboard(dir.string())->Install(events));
  EXPECT_FALSE(platform::NewEvdevKeyboard((dir / "missing").string())->Install(events));
  fs::remove_all(dir);
}
