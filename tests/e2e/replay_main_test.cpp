// Recording and replaying a show through the real controller. The live room's proxy stands
// between a live-data tool (here a live room playing a script) and the controller: it passes each
// message through as it came, records it, passes the tool's breaks on and redials. A session
// recorded through it, replayed at 1x from two copies of the same leaderboard.db, drives the same
// frames in the same order on every pty port as the recorded run did; at 10x and flat out, the
// same frames per port (their order across concurrent handlers may differ at speed).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/live_room.h"
#include "tests/support/process.h"
#include "tests/unit/controller/overlay_test_client.h"
#include "tests/unit/controller/serial_test_pty.h"

using namespace std::chrono_literals;
using testsupport::ChildProcess;
namespace fs = std::filesystem;

namespace {

using Frames = std::vector<std::string>;  // hex of each frame, in arrival order

// The port number of a live room from its first line ("live room on ws://127.0.0.1:PORT/...").
int RoomPort(const std::string& out) {
  const std::string head = "live room on ws://127.0.0.1:";
  auto at = out.find(head);
  return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + head.size());
}

// A live room child process (a scripted tool, the proxy or a replay) in a folder of its own.
struct Room {
  Room(const fs::path& dir, std::vector<std::string> args) {
    fs::create_directories(dir);
    process = std::make_unique<ChildProcess>(LIVE_ROOM_BINARY, std::move(args), dir);
    if (process->WaitForStdout("live room on ")) port = RoomPort(process->Stdout());
  }
  std::string Url(const std::string& path = "/") const { return "ws://127.0.0.1:" + std::to_string(port) + path; }
  std::unique_ptr<ChildProcess> process;
  int port = 0;
};

// Splits what a port received into Modbus frames: single writes (06) are 8 bytes, multiple
// writes (10) 9 plus their byte count. Bytes that fit neither end the split as one piece.
Frames SplitFrames(const serial_test::Bytes& bytes) {
  Frames frames;
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t size = bytes.size() - at;
    if (size >= 8 && bytes[at + 1] == 0x06) size = 8;
    else if (size >= 9 && bytes[at + 1] == 0x10) size = std::min(size, std::size_t{9} + bytes[at + 6]);
    frames.push_back(serial_test::Hex(serial_test::Bytes(bytes.begin() + at, bytes.begin() + at + size)));
    at += size;
  }
  return frames;
}

Frames Sorted(Frames frames) {
  std::sort(frames.begin(), frames.end());
  return frames;
}

std::string Viewer(const std::string& id, const std::string& nick) {
  return R"("User":{"Id":")" + id + R"(","NickName":")" + nick + R"("})";
}
std::string Event(int type, const std::string& data) {
  return R"({"Platform":"Douyin","Type":)" + std::to_string(type) + R"(,"Data":{)" + data + "}}";
}
std::string Rose(const std::string& id, const std::string& nick) {
  return Event(6, Viewer(id, nick) + R"(,"GiftName":"玫瑰","GiftCount":1,"GroupCount":1,"RepeatEnd":0)");
}

// The tool's show: a pause while the controller connects to the proxy, then within two seconds
// gifts, matching and other comments and a like. A rose lights relay 0 of board 1 twice and
// relay 3 of board 2; "666" writes board 2's channels; a like lights relay 1 of board 1.
const char* kShowPause = "2000";
std::string Show() {
  return std::string(kShowPause) + " " + Event(2, Viewer("u1", "小安")) + "\n" +
         "300 " + Rose("u1", "小安") + "\n" +
         "500 " + Event(3, Viewer("u2", "星星") + R"(,"Content":"666")") + "\n" +
         "400 " + Event(4, Viewer("u1", "小安") + R"(,"LikeCount":5)") + "\n" +
         "300 " + Event(3, Viewer("u1", "小安") + R"(,"Content":"hello")") + "\n" +
         "300 " + Rose("u2", "星星") + "\n";
}
constexpr std::size_t kShowEvents = 6;
// Frames the show drives per port: two roses (4 + 2 each), 666 (2), the like (2).
constexpr std::size_t kPort0Frames = 10;
constexpr std::size_t kPort1Frames = 6;

// A KO rig with two relay boards on two ports, fed by one live source.
std::string Config(const std::string& source, const std::string& port0, const std::string& port1) {
  return R"({"WebSoketType":0,"DeviceType":2,"WebSoketPath":")" + source + R"(",
    "SerialSettings":[
     {"SerialDesc":"board 1","SerialPortNumber":")" + port0 + R"(","BaudRate":9600,"DataBit":8,"SerialType":0,
      "KeyBoardLinkages":[
       {"Key":"玫瑰灯","RelayModels":[{"RelayType":1,"RelayNumber":0,"ModbusSubNo":1,"TimeType":1,"Duration":120,"CloseDuration":60,"Frequency":2}]},
       {"Key":"点赞灯","RelayModels":[{"RelayType":1,"RelayNumber":1,"ModbusSubNo":1,"TimeType":1,"Duration":80,"CloseDuration":40}]}]},
     {"SerialDesc":"board 2","SerialPortNumber":")" + port1 + R"(","BaudRate":9600,"DataBit":8,"SerialType":0,
      "KeyBoardLinkages":[
       {"Key":"玫瑰灯","RelayModels":[{"RelayType":1,"RelayNumber":3,"ModbusSubNo":2,"TimeType":1,"Duration":60,"CloseDuration":30}]},
       {"Key":"评论灯","RelayModels":[{"RelayType":1,"RelayNumbers":[1,0,1,0,0,0,0,0],"ModbusSubNo":2,"TimeType":1,"Duration":100,"CloseDuration":50}]}]}],
    "WebSoketLiveDatas":[{"Path":"","Platform":"Douyin","MsgType":7,"KOGame":{"RegistrationMsgs":[
      {"Type":"6","Key":"玫瑰","ExcKey":{"ExcKey":"玫瑰灯","Score":10}},
      {"Type":"3","Key":"666","ExcKey":{"ExcKey":"评论灯","Score":1}},
      {"Type":"4","Key":"","ExcKey":{"ExcKey":"点赞灯","Score":1}}]}}]})";
}

class ReplayMain : public testing::Test {
 protected:
  void SetUp() override {
    std::string taken = testsupport::ControllerPortsTaken();
    ASSERT_TRUE(taken.empty()) << taken;
    dir_ = testsupport::FreshDir("main_replay");
    ports_[0] = std::make_unique<serial_test::FakeSerialDevice>((dir_ / "board1").string());
    ports_[1] = std::make_unique<serial_test::FakeSerialDevice>((dir_ / "board2").string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  struct Run {
    Frames port0, port1;
  };

  // Runs the controller in `run` (seeded with `seed`'s leaderboard files, if any) against the
  // source at `url` until both ports got the show's frames and stayed quiet a while; returns them.
  Run RunController(const std::string& run, const std::string& url, const fs::path& seed = {}) {
    const fs::path where = dir_ / run;
    fs::create_directories(where);
    if (!seed.empty()) {
      for (const auto& file : fs::directory_iterator(seed))
        if (file.path().filename().string().rfind("leaderboard.db", 0) == 0) fs::copy(file.path(), where / file.path().filename());
    }
    for (auto& port : ports_) port->Clear();
    auto main = testsupport::StartControllerWithSpeechStandIn(where, Config(url, ports_[0]->link(), ports_[1]->link()));
    Run result;
    auto frames = [&](int port) { return SplitFrames(ports_[port]->WaitBytes(SIZE_MAX, 0ms)); };
    bool complete = overlay_test::WaitUntil([&] { return frames(0).size() >= kPort0Frames && frames(1).size() >= kPort1Frames; }, 20s);
    std::this_thread::sleep_for(500ms);  // anything beyond the expected frames would show up by now
    result.port0 = frames(0);
    result.port1 = frames(1);
    EXPECT_TRUE(complete) << run << ": " << result.port0.size() << " and " << result.port1.size() << " frames\n"
                          << main->Stdout() << main->Stderr();
    // The points are on disk before a routed event's keys run, so the store is complete now.
    main->Kill();
    EXPECT_EQ(main->Stderr().find("Sanitizer"), std::string::npos) << main->Stderr();
    return result;
  }

  fs::path dir_;
  std::unique_ptr<serial_test::FakeSerialDevice> ports_[2];
};

}  // namespace

TEST_F(ReplayMain, ARecordedSessionReplaysTheSameFramesPerPortAtEverySpeed) {
  // The show recorded through the proxy while the controller plays it live.
  testsupport::WriteFile(dir_ / "show.txt", Show());
  Room tool(dir_ / "tool", {"--script", (dir_ / "show.txt").string(), "--port", "0"});
  ASSERT_NE(tool.port, 0) << tool.process->Stderr();
  const fs::path session = dir_ / "session.txt";
  Room proxy(dir_ / "proxy", {"--proxy", tool.Url(), "--record", session.string(), "--port", "0"});
  ASSERT_NE(proxy.port, 0) << proxy.process->Stderr();
  const Run recorded = RunController("recorded", proxy.Url());
  ASSERT_EQ(recorded.port0.size(), kPort0Frames);
  ASSERT_EQ(recorded.port1.size(), kPort1Frames);
  const std::string lines = testsupport::ReadFile(session);
  ASSERT_EQ(static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')), kShowEvents) << lines;
  EXPECT_NE(lines.find(Rose("u2", "星星")), std::string::npos) << "messages are recorded as they came";

  // Twice at 1x, each from its own copy of the leaderboard the recorded run left.
  for (const char* run : {"replay1", "replay2"}) {
    SCOPED_TRACE(run);
    Room replay(dir_ / (std::string(run) + "_room"), {"--session", session.string(), "--port", "0"});
    const Run again = RunController(run, replay.Url(), dir_ / "recorded");
    EXPECT_EQ(again.port0, recorded.port0);
    EXPECT_EQ(again.port1, recorded.port1);
  }
  // At speed, events overlap: handlers run concurrently and keys on different relays of one port
  // interleave, so only the frames per port are compared, not their order.
  for (const char* speed : {"10", "max"}) {
    SCOPED_TRACE(std::string("speed ") + speed);
    Room replay(dir_ / (std::string("fast_") + speed), {"--session", session.string(), "--speed", speed, "--port", "0"});
    const Run fast = RunController(std::string("run_") + speed, replay.Url(), dir_ / "recorded");
    EXPECT_EQ(Sorted(fast.port0), Sorted(recorded.port0));
    EXPECT_EQ(Sorted(fast.port1), Sorted(recorded.port1));
  }
}

// The proxy alone, with a test client in the controller's place: messages pass in the frame kind
// they came in, the tool's close reaches the client with the tool's code, the proxy redials the
// tool and, while the tool is gone, turns clients away as the tool itself would.
TEST(LiveRoomProxy, PassesMessagesAndBreaksOnAsTheToolSentThem) {
  const fs::path dir = testsupport::FreshDir("live_proxy");
  const std::string comment = Event(3, Viewer("u2", "星星") + R"(,"Content":"666")");
  testsupport::WriteFile(dir / "tool.txt", "500 " + Rose("u1", "小安") + "\n50 " + comment + "\n");
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary frames" : "text frames");
    const std::string kind = binary ? "binary" : "text";
    std::vector<std::string> args{"--script", (dir / "tool.txt").string(), "--port", "0", "--close", "1011"};
    if (binary) args.push_back("--binary");
    Room tool(dir / ("tool_" + kind), args);
    Room proxy(dir / ("proxy_" + kind),
               {"--proxy", tool.Url(), "--record", (dir / (kind + ".txt")).string(), "--port", "0", "--path", "/ws"});
    ASSERT_NE(proxy.port, 0) << proxy.process->Stderr();
    overlay_test::OverlayClient controller("127.0.0.1", static_cast<unsigned short>(proxy.port));
    for (const std::string& expected : {Rose("u1", "小安"), comment}) {
      auto got = controller.Next(5s);
      ASSERT_TRUE(got.has_value()) << proxy.process->Stdout();
      EXPECT_EQ(got->text, expected);
      EXPECT_EQ(got->binary, binary);
    }
    EXPECT_TRUE(controller.WaitEnded(5s)) << "the tool's close is passed on";
    EXPECT_TRUE(proxy.process->WaitForStdout("closed with code 1011")) << proxy.process->Stdout();
    if (!binary) continue;

    // The tool plays its script to every connection, so once the proxy has redialled it, a
    // client connecting again gets the show again, and the recording holds both.
    ASSERT_TRUE(proxy.process->WaitForStdout("the tool is back", 5s)) << proxy.process->Stdout();
    overlay_test::OverlayClient again("127.0.0.1", static_cast<unsigned short>(proxy.port));
    auto first = again.Next(5s);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->text, Rose("u1", "小安"));
    const std::string lines = testsupport::ReadFile(dir / "binary.txt");
    EXPECT_GE(std::count(lines.begin(), lines.end(), '\n'), 3) << lines;
    tool.process->Kill();
    ASSERT_TRUE(proxy.process->WaitForStdout("cannot reach the tool", 5s)) << proxy.process->Stdout();
    EXPECT_THROW(overlay_test::OverlayClient("127.0.0.1", static_cast<unsigned short>(proxy.port)), std::exception);
  }
  fs::remove_all(dir);
}

// Recording only: a text message that is not UTF-8 (a nickname cut mid-character) is kept as
// sent and does not cost the connection to the tool; a second recording appended to the file
// continues the session's time instead of starting again at 0.
TEST(LiveRoomProxy, RecordsMessagesAsSentAndContinuesAnAppendedSession) {
  const fs::path dir = testsupport::FreshDir("live_record_only");
  const std::string cut = Event(3, R"("User":{"Id":"u3","NickName":"小)" + std::string("\xe5\xae") + R"("},"Content":"hi")");
  testsupport::WriteFile(dir / "tool.txt", "0 " + cut + "\n20 " + Rose("u1", "小安") + "\n");
  Room tool(dir / "tool", {"--script", (dir / "tool.txt").string(), "--port", "0"});
  for (std::size_t recording = 1; recording <= 2; ++recording) {
    ChildProcess recorder(LIVE_ROOM_BINARY, {"--record", "show.txt", "--from", tool.Url()}, dir);
    ASSERT_TRUE(overlay_test::WaitUntil([&] {
      std::string text = testsupport::ReadFile(dir / "show.txt");
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) == 2 * recording;
    })) << recorder.Stdout() << recorder.Stderr();
    EXPECT_EQ(recorder.Stdout().find("lost the tool"), std::string::npos) << recorder.Stdout();
  }
  const std::string lines = testsupport::ReadFile(dir / "show.txt");
  EXPECT_NE(lines.find(" " + cut + "\n"), std::string::npos);
  EXPECT_NE(lines.find(" " + Rose("u1", "小安") + "\n"), std::string::npos);
  std::istringstream in(lines);
  double last = -1;
  for (std::string line; std::getline(in, line);) {
    const double at = std::strtod(line.c_str(), nullptr);
    EXPECT_GE(at, last) << lines;
    last = at;
  }
  fs::remove_all(dir);
}
