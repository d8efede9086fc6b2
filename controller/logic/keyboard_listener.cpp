#include "controller/logic/keyboard_listener.h"

#include <memory>

#include "common/console.h"
#include "controller/app/state.h"
#include "controller/logic/event_execution.h"

namespace logic {
namespace {

constexpr std::int64_t kLaserRig = 4;

void AddLinkageKeys(const std::vector<model::KeyBoardLinkageModel>& linkages, std::unordered_set<std::string>& keys) {
  for (const auto& linkage : linkages) {
    if (!linkage.Key.empty()) keys.insert(linkage.Key);
  }
}

void LogKeyDown(const platform::KeyEvent& event, const std::string& key, std::int64_t count) {
  common::LogLine("[键盘按键] Received " + platform::MessageName(event.message) + " " +
                  platform::VirtualKeyName(event.vk) + " " + key + " 执行次数 " + std::to_string(count));
}

}  // namespace

std::string KeyText(std::uint32_t vk) {
  std::string text;
  if (vk < 0x80) {
    text.push_back(static_cast<char>(vk));
  } else {  // virtual-key codes stay below 0x800: two bytes of UTF-8
    text.push_back(static_cast<char>(0xC0 | ((vk >> 6) & 0x1F)));
    text.push_back(static_cast<char>(0x80 | (vk & 0x3F)));
  }
  return text;
}

std::unordered_set<std::string> ConfiguredKeys(const model::SettingModel& setting) {
  if (setting.DeviceType == kLaserRig) return {"1", "2"};
  std::unordered_set<std::string> keys;
  for (const auto& port : setting.SerialSettings) AddLinkageKeys(port.KeyBoardLinkages, keys);
  for (const auto& peer : setting.UDPClients) AddLinkageKeys(peer.KeyBoardLinkages, keys);
  for (const auto& service : setting.TCPServices) AddLinkageKeys(service.KeyBoardLinkages, keys);
  const auto& egg = setting.PressurizedEggSetting;
  if (egg.IsOpend == 1 && !egg.LoadingMaterialsKey.empty()) keys.insert(egg.LoadingMaterialsKey);
  return keys;
}

void RunKeyboardListener(platform::KeyEventQueue& events, const KeyExecutor& execute) {
  const std::unordered_set<std::string> configured = ConfiguredKeys(app::SettingModel);
  while (auto event = events.take()) {
    if (event->message != platform::WM_KEYDOWN) continue;  // key-ups and system keys
    std::string key = KeyText(event->vk);
    std::int64_t count = keyboard::n.fetch_add(1);
    if (configured.count(key) != 0) LogKeyDown(*event, key, count);
    execute(key, 0);
  }
}

void RunKeyBoard2() {
  auto events = std::make_shared<platform::KeyEventQueue>(kKeyboardQueueCapacity);
  platform::KeyboardHook& hook = platform::Keyboard();
  if (!hook.Install(events)) return;
  app::AddGaugeSource([events] {
    return std::vector<app::QueueGauge>{{"keyboard events", events->size(), events->capacity()}};
  });
  RunKeyboardListener(*events, EventExecution);
  hook.Remove();
}

}  // namespace logic
