// KO game, one gift at a time through the real controller: the simulated live room sends a gift
// stamped with its send time; the controller decodes it, writes it to the event log, makes its
// two durable record updates (viewer record, points), matches the registration and executes its
// key, whose relay frame goes out on an idle pty port (ExcKeyMaxCount 0, 1 ms port gap). Prints
// p50/p99 of send -> first byte of the frame over 1,000 gifts, and, measured in the same run on the
// same disk, the time of one durable commit, since the goal is 2 ms plus two of them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/ko_bench_support.h"
#include "controller/logic/leaderboard.h"
#include "controller/logic/relay_frames.h"
#include "tests/support/process.h"
#include "tests/unit/controller/serial_test_pty.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kGifts = 1000;
constexpr double kGapMs = 10;  // the port is idle again long before the next gift
constexpr std::size_t kViewers = 50;
constexpr std::size_t kCommitSamples = 300;
// Gifts cycle through this many kinds, each switching its own relay: a frame then says which kind
// it answers, and a gift's frame is paired with the sends of its kind in order.
constexpr int kKinds = 4;

std::string Script() {
  std::string text = "1500\n";  // the controller is up and dialled in before the first gift
  for (std::size_t k = 0; k < kGifts; ++k)
    text += std::to_string(kGapMs) + R"( {"Platform":"Douyin","Type":6,"Data":{"GiftName":"rose)" + std::to_string(k % kKinds) + R"(","GiftCount":1,"RepeatEnd":0,)"
            R"("MsgId":"{{send_us}}","User":{"Id":"v)" + std::to_string(k % kViewers) + R"(","NickName":"viewer"}}})" "\n";
  return text;
}

std::string Config(const std::string& url, const std::string& port) {
  std::string regs, linkages;
  for (int kind = 0; kind < kKinds; ++kind) {
    const std::string n = std::to_string(kind);
    regs += std::string(kind ? "," : "") + R"({"Type":"6","Key":"rose)" + n + R"(","ExcKey":{"ExcKey":"relay)" + n +
            R"(","Score":1,"ExcKeyMaxCount":0}})";
    linkages += std::string(kind ? "," : "") + R"({"Key":"relay)" + n + R"(","RelayModels":[{"RelayType":1,"RelayNumber":)" + n +
                R"(,"ModbusSubNo":1,"TimeType":1}]})";
  }
  return R"({"WebSoketType":1,"SpeakSetting":{"WelcomeSpeakSetting":{"Level":-1}},
    "WebSoketLiveDatas":[{"Path":")" + url + R"(","Platform":"Douyin","MsgType":7,"KOGame":{"RegistrationMsgs":[)" + regs + R"(]}}],
    "SerialSettings":[{"SerialDesc":"relays","SerialPortNumber":")" + port + R"(","BaudRate":115200,"DataBit":8,
      "SerialIntervalTime":1,"SerialType":0,"KeyBoardLinkages":[)" + linkages + "]}]}";
}

// Microseconds of one durable commit on the disk the controller uses.
std::vector<double> CommitTimes(const fs::path& dir) {
  logic::LeaderboardDB db;
  std::vector<double> us;
  if (!db.Open((dir / "commit_probe.db").string()).ok() || !db.CreateUserIfAbsent("probe", {}).ok()) return us;
  for (std::size_t i = 0; i < kCommitSamples; ++i) {
    auto start = std::chrono::steady_clock::now();
    db.IncrementUserScore("probe", 1);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  return us;
}

void BM_KOGiftToFirstByte(benchmark::State& state) {
  for (auto _ : state) {
    if (std::string taken = testsupport::ControllerPortsTaken(); !taken.empty()) return (void)std::printf("%s\n", taken.c_str());
    const fs::path dir = testsupport::FreshDir("bench_ko_latency");
    serial_test::FakeSerialDevice relays((dir / "relays").string());
    relays.RequestRealtimeReader();
    int port = 0;
    auto room = ko_bench::StartRoom(dir, Script(), port);
    if (!room) return (void)std::printf("the live room did not start\n");
    testsupport::WriteFile(dir / "liveData.json", Config("ws://127.0.0.1:" + std::to_string(port) + "/", relays.link()));
    auto main = ko_bench::StartController(dir);

    std::vector<serial_test::Bytes> frames;
    for (int kind = 0; kind < kKinds; ++kind) {
      const auto f = logic::ModbusRelayFrame(1, kind, true).bytes;
      frames.emplace_back(f.begin(), f.end());
    }
    const std::size_t frame = frames[0].size();
    const serial_test::Bytes all = relays.WaitBytes(kGifts * frame, 60s);
    const auto chunks = relays.WaitChunks(0, 0ms);
    const std::string logged_text = main->Stdout();
    if (const char* keep = std::getenv("KO_BENCH_KEEP_STDOUT")) testsupport::WriteFile(keep, logged_text);
    const auto sent = ko_bench::SendStamps(logged_text, "rose", kKinds);
    std::vector<std::size_t> used(kKinds, 0);
    std::vector<double> us;
    std::size_t offset = 0, unknown = 0;
    for (const auto& c : chunks) {
      for (std::size_t b = 0; b < c.bytes.size(); ++b, ++offset) {
        if (offset % frame != 0 || offset + frame > all.size()) continue;
        const serial_test::Bytes one(all.begin() + offset, all.begin() + offset + frame);
        const int kind = static_cast<int>(std::find(frames.begin(), frames.end(), one) - frames.begin());
        if (kind == kKinds || used[kind] >= sent[kind].size()) {
          ++unknown;
          continue;
        }
        us.push_back(static_cast<double>(ko_bench::WallMicros(c.at) - sent[kind][used[kind]++]));
      }
    }
    std::size_t logged = 0;
    for (const auto& v : sent) logged += v.size();
    std::printf("gifts logged by the controller: %zu, relay bytes: %zu (%zu frames), frames not paired: %zu\n", logged,
                all.size(), all.size() / frame, unknown);
    main->Kill();
    const std::vector<double> commit = CommitTimes(dir);
    const double c50 = bench::Percentile(commit, 0.5), c99 = bench::Percentile(commit, 0.99);
    std::printf("KO gift -> first relay byte through main: %zu of %zu gifts, p50 %.0f us, p99 %.0f us, max %.0f us\n",
                us.size(), kGifts, bench::Percentile(us, 0.5), bench::Percentile(us, 0.99), bench::Percentile(us, 1.0));
    std::printf("one durable commit on this disk: p50 %.0f us, p99 %.0f us over %zu; goal p99 <= 2000 + 2 x commit = %.0f us (with commit p50), %.0f us (with commit p99)\n",
                c50, c99, commit.size(), 2000 + 2 * c50, 2000 + 2 * c99);
    state.counters["p50_us"] = bench::Percentile(us, 0.5);
    state.counters["p99_us"] = bench::Percentile(us, 0.99);
    state.counters["commit_p50_us"] = c50;
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_KOGiftToFirstByte)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
