// The live intake under load and bad input, end to end in one process: the simulated live room
// plays 100,000 messages in a burst, mixed with messages that are not JSON, raw bytes, unknown
// kinds, wrong-typed fields, nicknames that are not UTF-8 and messages over 1 MiB, as text and as
// binary frames, through a source's client and its bounded handler tasks to a handler that
// decodes them as the games do. Every message is handled once and none breaks the connection;
// afterwards the pool's threads, the process's threads and its resident memory are back where
// they were. The clock is manual, so idle pool threads retire exactly when the test says.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/json_codec.h"
#include "common/task.h"
#include "controller/logic/LiveWebSoket.h"
#include "controller/logic/live_sources.h"
#include "controller/model/live_msg_model.h"
#include "tests/support/process.h"

using namespace std::chrono_literals;
using common::Clock;
using logic::LiveHandlerKind;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // the sanitizer's quarantine holds freed memory on purpose
#else
constexpr bool kSanitized = false;
#endif

constexpr int kBurst = 100000;
// Well below the burst's own volume (about 30 MB of messages), so a leak of them shows; above what
// the allocator and the thread stack cache keep after a burst of threads (under 1 MB here).
constexpr long kResidentSlackKb = 8 * 1024;

long StatusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return -1;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string User(const std::string& nick) { return R"("User":{"Id":"u1","NickName":")" + nick + R"("})"; }

// The bad messages, and of each whether it decodes without error.
struct BadMessage {
  std::string text;
  bool decodes;
};
std::vector<BadMessage> BadMessages() {
  return {
      {"not json at all", false},
      {std::string("\x00\x01\x02\xfe\xff{", 6), false},
      {R"({"Type":6,"Data":{"GiftName":"玫瑰","GiftCount":"x",)" + User("A") + "}}", false},
      {R"({"Type":99,"Data":{)" + User("A") + "}}", true},
      {R"({"Type":6,"Data":{"GiftName":"玫瑰",)" + User("\xe5\xb0\x8f\xe5\xae") + "}}", true},  // cut mid-character
      {R"({"Type":3,"Data":{"Content":")" + std::string(3 << 19, 'x') + "\"}}", true},              // 1.5 MiB
      {R"({"Type":)", false},
      {std::string(100000, '['), false},
  };
}

// What the handler saw, shared with the handler tasks.
struct Tally {
  std::atomic<int> handled{0};
  std::atomic<int> decoded{0};
  std::atomic<int> repairedNicknames{0};  // nicknames that came with bytes that are not UTF-8
};

void Decode(Tally& tally, const std::string& bytes) {
  model::LiveMsgModel m;
  if (common::DecodeJson(bytes, m).ok()) tally.decoded.fetch_add(1);
  if (m.Data.User.NickName.find("\xEF\xBF\xBD") != std::string::npos) tally.repairedNicknames.fetch_add(1);
  tally.handled.fetch_add(1);
}

// The simulated live room as a child process, playing `script` to each connection.
struct Room {
  Room(const std::string& script, std::vector<std::string> args = {}) : dir(testsupport::FreshDir("live_load")) {
    testsupport::WriteFile(dir / "script.txt", script);
    args.insert(args.end(), {"--script", "script.txt", "--port", "0"});
    process = std::make_unique<testsupport::ChildProcess>(LIVE_ROOM_BINARY, args, dir);
    EXPECT_TRUE(process->WaitForStdout("live room on ")) << process->Stderr();
    std::string out = process->Stdout();
    url = "ws://127.0.0.1:" + std::to_string(std::stoi(out.substr(out.find(':', out.find("127.0.0.1")) + 1))) + "/";
  }
  ~Room() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::unique_ptr<testsupport::ChildProcess> process;
  std::string url;
};

// One source session as the controller runs it: a client feeding a dispatcher, until the room
// has played `expected` messages and every handler task has ended; then the client is closed.
// Returns how many times the connection broke before the close.
int PlaySession(const std::string& url, int expected) {
  auto dispatcher = logic::LiveDispatcher::Create(-1, [] { return LiveHandlerKind::KOLiveMsgs; });
  auto breaks = std::make_shared<std::atomic<int>>(0);
  logic::ReconnectingClientOptions options;
  options.onDisconnected = [breaks] { breaks->fetch_add(1); };
  options.onMessage = [dispatcher](std::string bytes) { dispatcher->Deliver(std::move(bytes)); };
  auto client = logic::ReconnectingClient::Create(url, options);
  EXPECT_TRUE(client->Connect().ok());
  EXPECT_TRUE(WaitUntil([&] {
    auto s = dispatcher->Stats();
    return (s.received == static_cast<std::uint64_t>(expected) && s.running == 0) || breaks->load() > 0;
  })) << "received " << dispatcher->Stats().received << " of " << expected;
  int broke = breaks->load();
  client->Close();
  return broke;
}

// Lets every pool task end, retires the idle threads on the clock, and waits for them to be gone.
void SettlePool(std::size_t threads, long osThreads) {
  ASSERT_TRUE(WaitUntil([] { return common::pool_stats().running() == 0; }));
  Clock::Advance(common::kIdleRetire + 1s);
  EXPECT_TRUE(WaitUntil([&] { return common::pool_stats().threads <= threads; }, 10s))
      << common::pool_stats().threads << " pool threads, " << threads << " before";
  EXPECT_TRUE(WaitUntil([&] { return StatusField("Threads") <= osThreads; }, 10s))
      << StatusField("Threads") << " threads, " << osThreads << " before";
}

long ResidentKb() {
  malloc_trim(0);  // what the allocator keeps but does not use is no leak
  auto mi = mallinfo2();
  return StatusField("VmRSS");
}

}  // namespace

TEST(LiveIntakeLoad, BurstAndBadInputAreHandledOnceAndThreadsAndMemoryReturnToBaseline) {
  // Fixed allocator thresholds: by default a freed message over 1 MiB raises them, and every
  // thread's arena then keeps a few MB of free memory resident, which is no leak but would hide one.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  Clock::SetManual();
  Tally tally;
  logic::RegisterLiveHandler(LiveHandlerKind::KOLiveMsgs, [&tally](const std::string& bytes, int) { Decode(tally, bytes); });

  const auto bad = BadMessages();
  std::string badScript;
  int badDecodes = 0;
  for (const auto& b : bad) {
    badScript += "0 " + b.text + "\n";
    badDecodes += b.decodes;
  }
  const std::string gift = R"({"Platform":"Douyin","Type":6,"Data":{"GiftName":"玫瑰","GiftCount":1,"ComboCount":1,)"
                           R"("RepeatEnd":1,"MsgId":"m0000000000","User":{"Id":"u1","NickName":"小安","Avatar":)"
                           R"("https://example.invalid/avatar/0000000000.png","Badges":[{"Name":"fan","Level":3}]}}})";
  std::string burstScript;
  burstScript.reserve(kBurst * (gift.size() + 3) + 4 * badScript.size());
  for (int i = 0; i < kBurst; ++i) {
    burstScript += "0 " + gift + "\n";
    if (i % (kBurst / 4) == 0) burstScript += badScript;  // bad messages amid the burst
  }
  const int burstMessages = kBurst + 4 * static_cast<int>(bad.size());

  Room warmUp("0 " + gift + "\n");
  Room burst(burstScript);
  Room binary(badScript, {"--binary"});

  // The baseline: after one small session, so the network threads and the resolver exist.
  EXPECT_EQ(PlaySession(warmUp.url, 1), 0);
  SettlePool(SIZE_MAX, 1 << 20);
  const std::size_t poolThreads = common::pool_stats().threads;
  const long osThreads = StatusField("Threads");
  const long residentKb = ResidentKb();
  tally.handled = tally.decoded = tally.repairedNicknames = 0;

  EXPECT_EQ(PlaySession(burst.url, burstMessages), 0) << "a message broke the connection";
  EXPECT_EQ(PlaySession(binary.url, static_cast<int>(bad.size())), 0) << "a binary message broke the connection";
  EXPECT_EQ(tally.handled.load(), burstMessages + static_cast<int>(bad.size()));
  EXPECT_EQ(tally.decoded.load(), kBurst + 5 * badDecodes);
  EXPECT_EQ(tally.repairedNicknames.load(), 5) << "the nickname cut mid-character, in each of its five plays";
  std::printf("burst: %d messages; peak pool threads %zu\n", tally.handled.load(), common::pool_stats().peak_threads);

  SettlePool(poolThreads, osThreads);
  const long afterKb = ResidentKb();
  std::printf("resident memory: %ld KB before, %ld KB after (threads %ld)\n", residentKb, afterKb, StatusField("Threads"));
  if (!kSanitized) EXPECT_LE(afterKb, residentKb + kResidentSlackKb);
  logic::RegisterLiveHandler(LiveHandlerKind::KOLiveMsgs, {});
  Clock::set_speed(1);
}
