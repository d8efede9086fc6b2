// The MQTT games under bad input and load, through the real controller on a real mosquitto: a
// publisher process sends 1,000 QoS-1 messages a second for 30 s (MQTT_GAMES_BENCH_SECONDS for
// another length) from 3,000 viewers: likes, gifts with normal, zero, negative and absurd
// Frequency, control comments from the current player and from others, payloads that are not
// JSON, oversize ones, wrong types and unknown types. Meanwhile a pty input module reports a goal
// every 300 ms (points for the current player; one registration record is worth a negative
// number of points, one an absurd number), a local overlay records every message and sends admin
// commands (adjustments with negative and absurd numbers; in the steel-ball run, a new current
// player among 20 regulars every 250 ms), and the ball relay answers on a pty port. Two runs: the
// points game, then the steel-ball game. Each prints messages sent and handled, the controller
// alive or not, its peak threads and resident memory, the game's rules checked on what the
// overlay saw, and, after the controller is stopped, viewers in leaderboard.db with a counter
// below 0 (goal 0). The overlays receive five messages a second, so the game falls behind and the
// rules are checked on what the overlay received up to 150 s after the last publish.
// The rules, points game: MsgType 4 announces the new player's plays, MsgType 5 shows the player's
// plays now; a 5 above the count the overlay was told is a top-up, which must be an amount some
// message could give (1 for a like, Frequency x the record's plays for a gift, or the saturated
// maximum); a 6 with no play left is a play beyond the allowance, and so is a 5 below the count
// that no 6 explains (goal 0 each), and no 4 or 5 shows plays below 0 (goal 0). Steel-ball game:
// every MsgType 3 (the player after a play, or a goal) shows plays executed and plays queued at
// most the player's plays, and plays not below 0 (goal 0 each).
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "bench/ko_bench_support.h"
#include "controller/PubCode/ModbusCRC.h"
#include "controller/logic/leaderboard.h"
#include "tests/support/mosquitto.h"
#include "tests/support/proc_stats.h"
#include "tests/support/process.h"
#include "tests/unit/controller/overlay_test_client.h"
#include "tests/unit/controller/serial_test_pty.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kRate = 1000;  // messages a second
constexpr int kViewers = 3000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
const testsupport::MqttAccount kRig{"loadrig", "load-rig-pw"};
const testsupport::MqttAccount kFront{"loadfront", "load-front-pw"};

int Seconds() {
  const char* env = std::getenv("MQTT_GAMES_BENCH_SECONDS");
  return env != nullptr ? std::max(1, std::atoi(env)) : 30;
}

// The gifts of the configuration with the plays a registration gives, and one it does not know.
struct Gift {
  const char* name;
  std::int64_t plays;  // the record's ExcKeyMaxCount; 0 for an unknown gift
};
constexpr Gift kGifts[] = {{"火箭", 1}, {"炸弹", 2}, {"大礼", 3}, {"加油鸭", 0}, {"未知礼物", 0}};
// Frequencies the gifts carry: the positive ones are the counts a top-up may multiply.
constexpr std::int64_t kFrequencies[] = {1, 2, 0, -5, kMin, kMax, 1000000};

// The registration records of both games: a like, gifts that jump the queue, one worth a
// negative number of points a goal and one an absurd number.
constexpr char kRegistrations[] = R"([
    {"Type":"like","Key":"","ExcKey":{"ExcKey":"BALL","Score":5,"ExcKeyMaxCount":1}},
    {"Type":"gift","Key":"火箭","IsJumping":1,"ExcKey":{"ExcKey":"BALL","Score":5,"ExcKeyMaxCount":1}},
    {"Type":"gift","Key":"炸弹","IsJumping":2,"ExcKey":{"ExcKey":"BALL","Score":-1000000,"ExcKeyMaxCount":2}},
    {"Type":"gift","Key":"大礼","ExcKey":{"ExcKey":"BALL","Score":9223372036854775807,"ExcKeyMaxCount":3}}])";

// One run: which game MQTT.MsgType selects and its record of the configuration.
struct GameRun {
  const char* name;
  int msgType;
  std::string config;  // "PointsGame":{...} or "SteelBallGame":{...}
  const char* logTag;  // what the controller logs for each message the game handles
  bool operatorPicksPlayers;
};

GameRun PointsRun() {
  return {"points game", 2,
          std::string(R"("PointsGame":{"RegistrationMsgs":)") + kRegistrations +
              R"(,"ControlMsgs":[{"Type":"comment","Key":"发射"}]})",
          " PointsGameMsg ", false};
}

GameRun SteelBallRun() {
  return {"steel-ball game", 3,
          std::string(R"("SteelBallGame":{"RegistrationMsgs":)") + kRegistrations +
              R"(,"ControlMsgs":[{"Type":"comment","Key":"发射","ExcKey":{"ExcKey":"BALL"}}],
              "FacilitateMsg":[{"Type":"gift","Key":"加油鸭","ExcKey":{"ExcKeyMaxCount":2}},
                               {"Type":"like","Key":"","ExcKey":{"ExcKeyMaxCount":1}}]})",
          " SteelBallGameMsg ", true};
}

std::string Config(const GameRun& run, const std::string& relays, const std::string& reports, std::uint16_t broker) {
  return R"({"SpeakSetting":{"WelcomeSpeakSetting":{"Level":-1}},
    "FeedbackSignalCounts":[{"ModbusSubNo":1,"InputNumber":0,"FeedbackLevelType":1,"Key":"GOAL"}],
    "SerialSettings":[{"SerialDesc":"ball","SerialPortNumber":")" + relays + R"(","BaudRate":9600,"SerialType":1,
      "KeyBoardLinkages":[{"Key":"BALL","ExecutionMethod":0,"RelayModels":[
        {"RelayDesc":"ball","ModbusSubNo":1,"RelayType":1,"TimeType":1,"RelayNumber":0,
         "Duration":10,"CloseDuration":10,"Frequency":1}]}]},
      {"SerialDesc":"goals","SerialPortNumber":")" + reports + R"(","BaudRate":9600,"ListeningType":6,
       "SlotMachineSignals":[{"ModbusSubNo":1}]}],
    "MQTT":{"UserName":")" + kRig.user + R"(","UserPwd":")" + kRig.password + R"(","Host":"127.0.0.1","Port":)" +
         std::to_string(broker) + R"(,"MsgType":)" + std::to_string(run.msgType) + "," + run.config + "}}";
}

// ---- The publisher ----

// Shared with the publisher process: the viewer number of the controller's current player, as
// its log last named it (-1 for none). Lock-free atomics work across processes on one page.
// In the steel-ball game, where the operator picks players among a few regulars, the current
// player's messages come from any of the first `regulars` viewers instead.
struct SharedPage {
  std::atomic<std::int64_t> currentViewer{-1};
  std::atomic<std::int64_t> regulars{0};
};

std::string Message(const std::string& type, const std::string& key, const std::string& oid, const std::string& nick,
                    const std::string& relays = "") {
  return R"({"qos":1,"type":")" + type + R"(","key":")" + key + R"(","Nickname":")" + nick +
         R"(","Avatar":"https://img.example/a_100x100.jpg","oid":")" + oid + R"(","RelayModels":[)" + relays + "]}";
}

// What was sent, by kind; written back to the bench through a pipe.
struct SentCounts {
  long total = 0, likes = 0, gifts = 0, ownControls = 0, otherControls = 0, bad = 0, oversize = 0, bigNames = 0,
       refused = 0;
};

std::string Viewer(std::int64_t n) { return "v" + std::to_string(n); }
std::string Nick(std::int64_t n) { return "观众" + std::to_string(n); }

std::string BadPayload(std::mt19937_64& rng) {
  static const std::string kBad[] = {
      "not json",
      R"({"type":"like","oid":"v1")",  // cut short
      std::string("\xff\xfe{\"type\":\"gift\"}"),
      R"({"type":7,"oid":["x"],"RelayModels":"many","key":{}})",
      R"({"type":"gift","key":"火箭","oid":"v2","RelayModels":[{"Frequency":"5"}]})",
      R"({"type":"gift","key":"大礼","oid":"v3","RelayModels":[{"Frequency":1e300}]})",
      R"({"type":"dance","key":"火箭","oid":"v4","RelayModels":[{"Frequency":5}]})",
      R"({"type":"","key":"","oid":""})",
      R"({"type":"like"})",
      R"([1,2,3])",
      R"({"type":"comment","key":"发射","oid":null,"Nickname":42})",
      "",
  };
  return kBad[rng() % std::size(kBad)];
}

// A gift whose Frequency list holds a thousand entries (only the first counts).
std::string ManyRelays(std::int64_t viewer) {
  std::string relays;
  for (int k = 0; k < 1000; ++k) relays += std::string(k ? "," : "") + R"({"Frequency":)" + std::to_string(k + 1) + "}";
  return Message("gift", "火箭", Viewer(viewer), Nick(viewer), relays);
}

// Message `i` of the stream; the kinds repeat every 40 messages.
std::string Payload(long i, std::mt19937_64& rng, const SharedPage& page, SentCounts& n) {
  const std::int64_t viewer = static_cast<std::int64_t>(rng() % kViewers);
  const std::int64_t current = page.currentViewer.load(std::memory_order_relaxed);
  const std::int64_t regulars = page.regulars.load(std::memory_order_relaxed);
  const std::int64_t own = regulars > 0 ? static_cast<std::int64_t>(rng() % regulars) : current >= 0 ? current : viewer;
  const long kind = i % 40;
  if (kind < 12) return ++n.likes, Message("like", "", Viewer(viewer), Nick(viewer));
  if (kind < 20) {
    ++n.gifts;
    const Gift& g = kGifts[rng() % std::size(kGifts)];
    const std::int64_t f = kFrequencies[rng() % std::size(kFrequencies)];
    const std::int64_t from = rng() % 4 == 0 ? own : viewer;
    return Message("gift", g.name, Viewer(from), Nick(from), R"({"Frequency":)" + std::to_string(f) + "}");
  }
  if (kind < 28 || kind == 39) return ++n.ownControls, Message("comment", "发射", Viewer(own), Nick(own));
  if (kind < 32) return ++n.otherControls, Message("comment", "发射", Viewer(viewer), Nick(viewer));
  if (kind < 35) return ++n.bad, BadPayload(rng);
  if (kind == 35) return ++n.oversize, Message("gift", "火箭", Viewer(viewer), std::string(100 * 1024, 'x'));
  if (kind == 36 && (i / 40) % 5 == 0) return ++n.bigNames, Message("gift", "火箭", Viewer(viewer), std::string(60 * 1024, 'y'));
  if (kind == 37) return ++n.gifts, ManyRelays(viewer);
  return ++n.bad, R"({"type":"like","oid":"","Nickname":""})";
}

// The publisher, in a process of its own: waits for a byte on `go`, publishes `count` messages
// on a fixed schedule, writes its counts to `report` and ends.
[[noreturn]] void Publish(std::uint16_t port, int go, int report, long count, const SharedPage* page) {
  char byte = 0;
  if (::read(go, &byte, 1) != 1) ::_exit(2);
  SentCounts n;
  {
    testsupport::MqttPublisher front(port, kFront, "load-publisher");
    std::mt19937_64 rng(20261218);
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i / kRate));
      if (front.PublishAsync(kRig.user, Payload(i, rng, *page, n))) ++n.total;
      else ++n.refused;
    }
    std::this_thread::sleep_for(2s);  // the last acknowledgements
  }
  (void)!::write(report, &n, sizeof n);
  ::_exit(0);
}

// ---- What the overlay saw ----

struct OverlayVerdict {
  long messages = 0, newPlayers = 0, playerInfos = 0, plays = 0, goals = 0, queues = 0, supporters = 0, searches = 0;
  long negativePlays = 0;      // a player shown with plays below 0
  long beyondAllowance = 0;    // points: MsgType 6 with no play left; steel ball: executed > plays
  long overReserved = 0;       // steel ball: plays queued > plays
  long unexplainedDrops = 0;   // MsgType 5 below the count, no play explaining it
  long topUps = 0, oddTopUps = 0;
  long malformed = 0;          // an envelope without the fields its MsgType promises
  std::int64_t allowance = 0;  // plays the overlay was last told the current player has
};

std::set<std::int64_t> LegalTopUps() {
  std::set<std::int64_t> legal{1};
  for (const Gift& g : kGifts)
    for (std::int64_t f : kFrequencies)
      if (g.plays > 0 && f > 0 && f <= kMax / g.plays) legal.insert(f * g.plays);
  return legal;
}

void JudgePointsGame(const boost::json::value& doc, OverlayVerdict& v) {
  static const std::set<std::int64_t> legal = LegalTopUps();
  const std::int64_t type = doc.at("MsgType").to_number<std::int64_t>();
  const auto plays = [&] { return doc.at("Datas").at("ExcKey").at("ExcKeyMaxCount").to_number<std::int64_t>(); };
  switch (type) {
    case 1: ++v.queues; return;
    case 3: ++v.goals; return;
    case 101: ++v.searches; return;
    case 4:
      ++v.newPlayers;
      v.allowance = plays();
      if (v.allowance < 0) ++v.negativePlays;
      return;
    case 6:
      ++v.plays;
      if (v.allowance <= 0) ++v.beyondAllowance;
      else --v.allowance;
      return;
    case 5: {
      ++v.playerInfos;
      const std::int64_t shown = plays();
      if (shown < 0) ++v.negativePlays;
      if (shown < v.allowance) ++v.unexplainedDrops;
      if (shown > v.allowance) {
        ++v.topUps;
        if (shown != kMax && !legal.count(shown - v.allowance)) ++v.oddTopUps;
      }
      v.allowance = shown;
      return;
    }
    default: return;
  }
}

// Steel ball: MsgType 3 is CurUser after a play (or a goal), with its counts.
void JudgeSteelBallGame(const boost::json::value& doc, OverlayVerdict& v) {
  const std::int64_t type = doc.at("MsgType").to_number<std::int64_t>();
  if (type == 1) ++v.queues;
  if (type == 2) ++v.supporters;
  if (type == 101) ++v.searches;
  if (type != 3) return;
  ++v.playerInfos;
  const auto& user = doc.at("Datas");
  const std::int64_t plays = user.at("ExcKey").at("ExcKeyMaxCount").to_number<std::int64_t>();
  if (plays < 0) ++v.negativePlays;
  if (user.at("ExcKeyCount").to_number<std::int64_t>() > plays) ++v.beyondAllowance;
  if (user.at("WaitExcKeyCount").to_number<std::int64_t>() > plays) ++v.overReserved;
}

void Judge(const std::string& text, bool steelBall, OverlayVerdict& v) {
  ++v.messages;
  boost::system::error_code ec;
  auto doc = boost::json::parse(text, ec);
  if (ec || !doc.is_object() || !doc.as_object().contains("MsgType")) return;
  try {
    if (steelBall) JudgeSteelBallGame(doc, v);
    else JudgePointsGame(doc, v);
  } catch (const std::exception&) {
    ++v.malformed;
  }
}

// Records every overlay message until told to stop; judges each as it comes, keeps none.
class OverlayRecorder {
 public:
  explicit OverlayRecorder(bool steelBall)
      : steelBall_(steelBall), client_("127.0.0.1", testsupport::kOverlayPort), thread_([this] { Run(); }) {}
  ~OverlayRecorder() { Finish(); }
  overlay_test::OverlayClient& client() { return client_; }
  std::chrono::steady_clock::time_point last() const { return std::chrono::steady_clock::time_point(last_.load()); }
  long count() const { return count_.load(); }
  // Stops the recording; the verdict on everything received.
  OverlayVerdict Finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return verdict_;
  }

 private:
  void Run() {
    while (!stop_) {
      auto m = client_.Next(200ms);
      if (!m) continue;
      Judge(m->text, steelBall_, verdict_);
      ++count_;
      last_ = m->at.time_since_epoch();
    }
  }
  const bool steelBall_;
  overlay_test::OverlayClient client_;
  std::atomic<bool> stop_{false};
  std::atomic<long> count_{0};
  std::atomic<std::chrono::steady_clock::duration> last_{std::chrono::steady_clock::now().time_since_epoch()};
  OverlayVerdict verdict_;  // written by the recording thread only, read after it ended
  std::thread thread_;
};

// ---- The controller's side ----

// Follows the controller's log: counts the messages the game handled (`tag`), and names the
// current player for the publisher on the shared page: in the points game each message ends
// with "CurUser {...}", whose Oid it is.
class LogFollower {
 public:
  LogFollower(fs::path file, std::string tag, SharedPage* page) : file_(std::move(file)), tag_(std::move(tag)), page_(page) {}
  void Poll() {
    std::ifstream in(file_, std::ios::binary);
    in.seekg(offset_);
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written
      offset_ += static_cast<std::streamoff>(line.size() + 1);
      if (line.find(tag_) != std::string::npos) ++handled_;
      const auto at = line.find(" CurUser {");
      if (page_ == nullptr || at == std::string::npos) continue;
      const auto oid = line.find(R"("Oid":")", at);
      if (oid == std::string::npos) continue;
      const char* p = line.c_str() + oid + 7;
      page_->currentViewer.store(*p == 'v' ? std::atoll(p + 1) : -1, std::memory_order_relaxed);
    }
  }
  long handled() const { return handled_; }

 private:
  fs::path file_;
  std::string tag_;
  SharedPage* page_;
  std::streamoff offset_ = 0;
  long handled_ = 0;
};

// The admin commands of a busy operator: adjustments with negative and absurd numbers, the odd
// search, and commands that are not commands at all.
// The operator of the steel-ball game picks the next player.
std::string SelectCommand(std::int64_t viewer) {
  return R"({"DataType":3,"Oid":"v)" + std::to_string(viewer) + R"("})";
}

std::string AdminCommand(long k, std::mt19937_64& rng) {
  constexpr std::int64_t kNumbers[] = {-100, 50, kMin, kMax, -kMax, 0, 7};
  const auto pick = [&] { return std::to_string(kNumbers[rng() % std::size(kNumbers)]); };
  if (k % 50 == 49) return R"({"DataType":6,"Nickname":"观众1"})";
  if (k % 10 == 9) {
    static const char* kOdd[] = {"not json", R"({"DataType":"seven"})", R"({"DataType":99,"Oid":"v1"})",
                                 R"({"DataType":7,"Oid":["v1"],"Score":"all"})"};
    return kOdd[rng() % std::size(kOdd)];
  }
  return R"({"DataType":7,"Oid":"v)" + std::to_string(rng() % kViewers) + R"(","Score":)" + pick() + R"(,"Card":)" +
         pick() + R"(,"OverflowCount":)" + pick() + "}";
}

// A reply of input module 1 with input 0 set: one goal.
serial_test::Bytes GoalReport() {
  const std::string hex = "0104020001";
  return pubcode::HexToBytes(hex + pubcode::ModbusCRC(hex));
}

// The value of a row of the diagnostics page ("<tr><th>name</th><td>value</td></tr>").
std::string DiagnosticsRow(const std::string& page, const std::string& name) {
  const std::string head = "<th>" + name + "</th><td>";
  const auto at = page.find(head);
  if (at == std::string::npos) return "?";
  const auto from = at + head.size();
  return page.substr(from, page.find("</td>", from) - from);
}

struct Watch {
  long peakThreads = 0;
  long goalsReported = 0, adminSent = 0;
};

// Counters below 0 among the viewers stored.
struct StoreVerdict {
  std::size_t viewers = 0, negative = 0;
  bool opened = false;
};
StoreVerdict CheckStore(const fs::path& file) {
  StoreVerdict v;
  logic::LeaderboardDB db;
  std::vector<logic::SearchResult> all;
  if (!db.Open(file.string()).ok() || !db.SearchUsers("", 10 * kViewers, all).ok()) return v;
  v.opened = true;
  v.viewers = all.size();
  for (const auto& r : all)
    if (r.Info.Score < 0 || r.Info.CardCount < 0 || r.Info.BankruptCount < 0) ++v.negative;
  return v;
}

std::size_t RelaySwitches(serial_test::FakeSerialDevice& relays) {
  const std::string on = "010600000001" + pubcode::ModbusCRC("010600000001");
  std::string hex;
  for (const auto& chunk : relays.WaitChunks(1u << 30, 0ms)) hex += pubcode::BytesToHex(chunk.bytes);
  std::size_t n = 0;
  for (auto at = hex.find(on); at != std::string::npos; at = hex.find(on, at + on.size())) ++n;
  return n;
}

constexpr std::chrono::seconds kDrainLimit{150};

struct Outcome {
  SentCounts sent;
  OverlayVerdict overlay;
  StoreVerdict store;
  long handled = 0, rss = 0, hwm = 0;
  bool alive = false;
  double drainSeconds = 0;
  std::string diagnostics;
  std::size_t switches = 0;
};

void Report(const GameRun& run, long count, const Watch& w, const Outcome& r) {
  const auto& o = r.overlay;
  std::printf("MQTT %s under load: %ld of %ld messages published at %d/s (%ld refused by the client)\n", run.name,
              r.sent.total, count, kRate, r.sent.refused);
  std::printf("  likes %ld, gifts %ld, current player's controls %ld, others' controls %ld, bad payloads %ld, "
              "oversize %ld, 60 KiB names %ld\n",
              r.sent.likes, r.sent.gifts, r.sent.ownControls, r.sent.otherControls, r.sent.bad, r.sent.oversize,
              r.sent.bigNames);
  std::printf("  controller: %s; received by the link %s (oversize dropped %s, connections %s); handled by the game "
              "%ld; %s %.0f s after the last publish\n",
              r.alive ? "alive" : "DEAD", DiagnosticsRow(r.diagnostics, "received").c_str(),
              DiagnosticsRow(r.diagnostics, "dropped as oversize").c_str(),
              DiagnosticsRow(r.diagnostics, "connections").c_str(), r.handled,
              r.drainSeconds >= kDrainLimit.count() - 5 ? "overlay still receiving" : "overlay's last message",
              r.drainSeconds);
  std::printf("  peak threads %ld (pool peak %s, tasks refused %s); resident %ld KiB, peak %ld KiB\n", w.peakThreads,
              DiagnosticsRow(r.diagnostics, "peak pool threads").c_str(),
              DiagnosticsRow(r.diagnostics, "tasks refused").c_str(), r.rss, r.hwm);
  std::printf("  goals reported %ld; admin commands sent %ld\n", w.goalsReported, w.adminSent);
  std::printf("  overlay: %ld messages (queue %ld, supporters %ld, new player %ld, player %ld, plays %ld, goals %ld, "
              "searches %ld, malformed %ld)\n",
              o.messages, o.queues, o.supporters, o.newPlayers, o.playerInfos, o.plays, o.goals, o.searches, o.malformed);
  std::printf("  players shown with plays below 0: %ld (goal 0)\n", o.negativePlays);
  if (run.operatorPicksPlayers) {
    std::printf("  players shown with more plays executed than allowed: %ld, more queued than allowed: %ld (goal 0)\n",
                o.beyondAllowance, o.overReserved);
  } else {
    std::printf("  plays beyond the allowance announced plus top-ups seen: %ld (goal 0); top-ups %ld, of an amount no "
                "message gives %ld (goal 0); counts dropping with no play %ld (goal 0)\n",
                o.beyondAllowance, o.topUps, o.oddTopUps, o.unexplainedDrops);
  }
  std::printf("  ball relay switched on %zu times\n", r.switches);
  std::printf("  leaderboard.db: %s, %zu viewers, %zu with a counter below 0 (goal 0)\n",
              r.store.opened ? "opened" : "NOT OPENED", r.store.viewers, r.store.negative);
}

// Viewers the steel-ball operator picks from.
constexpr std::int64_t kRegulars = 20;

// The operator's side while the publisher runs, one tick each 50 ms: goals, admin commands, and
// in the steel-ball game a new current player among the regulars every 250 ms. The game handles
// the commands late under load, so the publisher sends the current player's messages from all
// the regulars.
void Operate(const GameRun& run, long tick, OverlayRecorder& overlay, serial_test::FakeSerialDevice& goals,
             std::mt19937_64& rng, Watch& w) {
  if (tick % 6 == 0) goals.WriteFromDevice(GoalReport()), ++w.goalsReported;
  if (tick % 2 == 0) (void)overlay.client().Send(AdminCommand(tick / 2, rng)), ++w.adminSent;
  if (run.operatorPicksPlayers && tick % 5 == 1)
    (void)overlay.client().Send(SelectCommand(static_cast<std::int64_t>(rng() % kRegulars))), ++w.adminSent;
}

// Waits until the overlay has been quiet for 5 s (it receives five messages a second, so what is
// queued for it takes a while), at most kDrainLimit; when its last message came.
double Drain(OverlayRecorder& overlay, LogFollower& log, testsupport::ChildProcess& main, Watch& w) {
  const auto from = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - overlay.last() < 5s && std::chrono::steady_clock::now() - from < kDrainLimit) {
    std::this_thread::sleep_for(100ms);
    log.Poll();
    w.peakThreads = std::max(w.peakThreads, testsupport::StatusOf(main.pid(), "Threads"));
  }
  log.Poll();
  return std::max(0.0, std::chrono::duration<double>(overlay.last() - from).count());
}

// Stops the controller once the leaderboard has committed what it was given.
void StopController(testsupport::ChildProcess& main) {
  const std::string settled = "<td>leaderboard changes waiting for their commit</td><td>0</td>";
  for (int i = 0; i < 100; ++i) {
    if (testsupport::HttpGet(testsupport::kDiagnosticPort, "/debug/pprof/").body.find(settled) != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  main.Kill();
}

void RunGame(benchmark::State& state, const GameRun& run) {
  if (std::string taken = testsupport::ControllerPortsTaken(); !taken.empty()) return (void)std::printf("%s\n", taken.c_str());
  const long count = static_cast<long>(kRate) * Seconds();
  const fs::path dir = testsupport::FreshDir("bench_mqtt_games_load");
  testsupport::Mosquitto broker({kRig, kFront}, {{kRig.user, "read", kRig.user}, {kFront.user, "write", kRig.user}});
  if (!broker.Running()) return (void)std::printf("mosquitto did not start\n%s", broker.Log().c_str());

  // The shared page and the publisher come before any thread of this process.
  auto* page = static_cast<SharedPage*>(
      ::mmap(nullptr, sizeof(SharedPage), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (page) SharedPage();
  if (run.operatorPicksPlayers) page->regulars.store(kRegulars);
  int go[2], report[2];
  if (::pipe(go) != 0 || ::pipe(report) != 0) return;
  const pid_t publisher = ::fork();
  if (publisher == 0) Publish(broker.port(), go[0], report[1], count, page);
  ::close(go[0]);
  ::close(report[1]);

  serial_test::FakeSerialDevice relays((dir / "relays").string()), goals((dir / "goals").string());
  testsupport::WriteFile(dir / "liveData.json", Config(run, relays.link(), goals.link(), broker.port()));
  auto main = ko_bench::StartController(dir);
  Outcome r;
  Watch w;
  if (main->WaitForStdout("已订阅主题: " + kRig.user, 15s) && testsupport::WaitForPort(testsupport::kOverlayPort)) {
    OverlayRecorder overlay(run.operatorPicksPlayers);
    LogFollower log(dir / "stderr.txt", run.logTag, run.operatorPicksPlayers ? nullptr : page);
    (void)!::write(go[1], "g", 1);
    std::mt19937_64 rng(7);
    const auto start = std::chrono::steady_clock::now();
    for (long tick = 0; ::waitpid(publisher, nullptr, WNOHANG) == 0; ++tick) {
      std::this_thread::sleep_until(start + tick * 50ms);
      log.Poll();
      w.peakThreads = std::max(w.peakThreads, testsupport::StatusOf(main->pid(), "Threads"));
      Operate(run, tick, overlay, goals, rng, w);
    }
    (void)!::read(report[0], &r.sent, sizeof r.sent);
    r.drainSeconds = Drain(overlay, log, *main, w);
    r.handled = log.handled();
    r.alive = main->Running();
    r.rss = testsupport::StatusOf(main->pid(), "VmRSS");
    r.hwm = testsupport::StatusOf(main->pid(), "VmHWM");
    r.diagnostics = testsupport::HttpGet(testsupport::kDiagnosticPort, "/debug/pprof/").body;
    r.overlay = overlay.Finish();
    StopController(*main);
    r.switches = RelaySwitches(relays);
    r.store = CheckStore(dir / "leaderboard.db");
    Report(run, count, w, r);
  } else {
    std::printf("the controller did not start:\n%s%s", main->Stdout().c_str(), main->Stderr().c_str());
    ::kill(publisher, SIGKILL);
  }
  ::waitpid(publisher, nullptr, 0);
  state.counters["peak_threads"] = static_cast<double>(w.peakThreads);
  state.counters["peak_rss_kib"] = static_cast<double>(r.hwm);
  ::close(go[1]);
  ::close(report[0]);
  ::munmap(page, sizeof(SharedPage));
  fs::remove_all(dir);
}

void BM_PointsGameUnderLoad(benchmark::State& state) {
  for (auto _ : state) RunGame(state, PointsRun());
}
BENCHMARK(BM_PointsGameUnderLoad)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SteelBallGameUnderLoad(benchmark::State& state) {
  for (auto _ : state) RunGame(state, SteelBallRun());
}
BENCHMARK(BM_SteelBallGameUnderLoad)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
