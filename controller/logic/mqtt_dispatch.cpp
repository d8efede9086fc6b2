#include "controller/logic/mqtt_dispatch.h"

#include <condition_variable>
#include <mutex>

#include "common/task.h"
#include "controller/logic/QueuingGameplay.h"
#include "controller/logic/pinball_game_mqtt.h"
#include "controller/logic/points_game.h"
#include "controller/logic/steel_ball_game.h"

namespace logic {

namespace {

// The receiver tasks running now; HandOffMqttMsg waits at the cap.
struct ReceiverSlots {
  std::mutex mu;
  std::condition_variable freed;
  std::size_t running = 0;  // guarded by mu
};
ReceiverSlots& Slots() {
  static auto* slots = new ReceiverSlots();  // receiver tasks may outlive static destruction
  return *slots;
}

void TakeSlot() {
  auto& s = Slots();
  std::unique_lock<std::mutex> lock(s.mu);
  s.freed.wait(lock, [&] { return s.running < kMaxMqttReceiverTasks; });
  ++s.running;
}

void ReleaseSlot() {
  auto& s = Slots();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    --s.running;
  }
  s.freed.notify_one();
}

}  // namespace

MqttReceivers ControllerMqttReceivers() {
  MqttReceivers receivers;
  receivers[kMqttQueueGame] = [](model::MqttMsgModel msg) { QueuingGameplayMsg(std::move(msg)); };
  receivers[kMqttPointsGame] = [](model::MqttMsgModel msg) { PointsGameMsg(std::move(msg)); };
  receivers[kMqttSteelBallGame] = [](model::MqttMsgModel msg) { SteelBallGameMsg(std::move(msg)); };
  receivers[kMqttPinBallGame] = [](model::MqttMsgModel msg) { PinBallMsg(std::move(msg)); };
  return receivers;
}

bool HandOffMqttMsg(model::MqttMsgModel msg, std::int64_t msgType, const MqttReceivers& receivers) {
  auto found = receivers.find(msgType);
  if (found == receivers.end() || !found->second) return false;
  TakeSlot();
  auto run = [receiver = found->second, msg = std::move(msg)]() mutable {
    // The slot is given back however the receiver ends, or the loop would stall for good.
    struct Release {
      ~Release() { ReleaseSlot(); }
    } release;
    receiver(std::move(msg));
  };
  // Without a pool thread the message is handled here, late rather than lost.
  if (!common::spawn(run)) run();
  return true;
}

void MqttReceiveLoop(common::Chan<std::string>& inbox, std::int64_t msgType, const MqttReceivers& receivers) {
  while (auto payload = inbox.take()) HandOffMqttMsg(DecodeMqttMsg(*payload), msgType, receivers);
}

std::size_t RunningMqttReceivers() {
  auto& s = Slots();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.running;
}

}  // namespace logic
