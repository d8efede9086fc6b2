#include "controller/app/startup.h"

#include "common/clock.h"
#include "common/http_server.h"
#include "common/task.h"
#include "controller/app/diagnostics.h"
#include "controller/app/state.h"
#include "controller/logic/Log.h"
#include "controller/logic/PS.h"
#include "controller/logic/WebSoketService.h"
#include "controller/logic/claw_game.h"
#include "controller/logic/deepseek_client.h"
#include "controller/logic/leaderboard_service.h"
#include "controller/logic/key_index.h"
#include "controller/logic/ko_game.h"
#include "controller/logic/keyboard_listener.h"
#include "controller/logic/laser.h"
#include "controller/logic/live_sources.h"
#include "controller/logic/mqtt_link.h"
#include "controller/logic/pinball_link.h"
#include "controller/logic/pinball_game_intake.h"
#include "controller/logic/pinball_skills.h"
#include "controller/logic/print_game.h"
#include "controller/logic/print_game_sender.h"
#include "controller/logic/relay_cascade.h"
#include "controller/logic/serial.h"
#include "controller/logic/settingload.h"
#include "controller/logic/slot_machine.h"
#include "controller/logic/steel_ball_game.h"
#include "controller/logic/tcp_service.h"
#include "controller/logic/talk_scripts.h"
#include "controller/logic/timed_execution.h"
#include "controller/logic/udp_clients.h"
#include "controller/logic/word_game.h"

namespace app {
namespace {

constexpr std::chrono::seconds kIdleSleep{5};

void StartConsumerTasks() {
  // The game and trigger consumers (print sender, word-game starter, laser tasks, steel-ball key
  // task, claw-machine queue) join here with their games.
  logic::StartPrintSender();
  logic::StartFirstWordTask();  // on a word-game rig, asks for the first word 5 s after start
  common::spawn_long_lived("effect sounds", "plays ChanYinXiao's sounds one after another", logic::EffectSoundTask);
  common::spawn_long_lived("laser fire", "takes chanJGFSKey's fire keys and runs each shot", logic::EXCJGFS);
  common::spawn_long_lived("laser level", "takes chanJGDJKey's level keys and holds each level", logic::EXCJGDJ);
  common::spawn_long_lived("progress relays", "every 100 ms, switches the global relays up to the progress target",
                           logic::ProgressRelayTask);
  common::spawn_long_lived("slot machine jobs", "takes chanOpenSlotMachine's draws and runs them one at a time",
                           [] { logic::SlotMachineJobTask(); });
  common::spawn_long_lived("slot machine marquee", "animates the global relays while no draw has run for 30 s",
                           logic::SlotMachineMarqueeTask);
  logic::StartSteelBallExecutor();
}

void StartDiagnosticListener() {
  RegisterDiagnostics();
  // A port in use ends this task quietly: the controller runs on without diagnostics.
  common::spawn_long_lived("diagnostic listener", "waits for its listener, which runs on the network threads",
                           [] { common::ListenAndServe("0.0.0.0", kDiagnosticPort, common::DefaultRoutes()); });
}

void StartNetworkServices() {
  // Start-up order of the services: overlay server, MQTT, leaderboard, live sources, pinball link,
  // claw machine, KO game. Services not listed are not part of this build yet.
  common::spawn_long_lived("overlay server", "waits for its listener on 7777, which runs on the network threads", logic::WebsoketServiceLoad);
  // Ends at once without MQTT.UserName; otherwise connects, then keeps its task for the receive loop.
  common::spawn_long_lived("MQTT link", "connects to the broker, then takes messageChan's messages for good", logic::LoadMQTT);
  // The open may wait up to a second for another holder of the file; game events wait for it.
  logic::LoadDB();
  // The sources come up one by one and then live in their clients' tasks, so this task ends.
  if (!common::spawn(logic::LoadPinBall)) logic::LoadPinBall();
  logic::LoadWaWa();  // starts its top-list task and returns
  logic::LoadKO();  // starts its top-list task and returns
}

}  // namespace

void InitProcess() {
  logic::LogConfig config{"Log/Factory", "app", std::chrono::seconds(30), 50, true};
  Logger = new logic::RotatingLogger(logic::NewLogFactory(config).CreateLogger());  // lives as long as the process
  PinBallVotes.set("大力", 0);
  PinBallVotes.set("中力", 0);
  PinBallVotes.set("小力", 0);
  logic::InstallPinBallLink();
  logic::InstallPinBallGame();
  logic::InstallPinBallSkills();
  logic::InstallKOGame();
  logic::InstallPrintGame();
  logic::ChatClientGlobalInit();  // before any task can make a request
  logic::InstallWordGame();
  logic::LoadTalkScripts();
  logic::InstallClawGame();
  logic::StartClawWatchdog();
  StartConsumerTasks();
}

void RunStartup() {
  StartDiagnosticListener();
  logic::SettingLoad();
  // The keys are indexed once the configuration is in; TCP services and UDP peers open before
  // the serial ports, so their queues exist before anything can execute a key.
  logic::BuildKeyIndex();
  logic::LoadTcpService();
  logic::LoadUdpClinet();
  logic::LoadSerial();
  StartNetworkServices();
  logic::TimeExecution();
  logic::RunKeyBoard2();  // keeps the main task while a keyboard can be read
  // Without a keyboard hook the main task just keeps the process alive.
  for (;;) common::Clock::sleep_for(kIdleSleep);
}

}  // namespace app
