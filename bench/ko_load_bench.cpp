// KO game under load through the real controller: the simulated live room sends 2,000 events/s
// for 60 s (half gifts, half likes) from 50,000 viewers, on a leaderboard.db on the real disk. The
// gifts' keys do no serial work: each sends its tag as a datagram to a UDP peer, which this
// benchmark is (overlay tags would not do: the overlay broadcast paces messages 200 ms apart).
// Prints the controller's CPU (share of one core), event -> key execution p50/p99 (gift send ->
// its datagram at the UDP peer), durable record updates/s and commits/s, peak threads and
// resident memory.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/ko_bench_support.h"
#include "controller/logic/leaderboard.h"
#include "tests/support/proc_stats.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kRatePerSecond = 2000;
constexpr int kSeconds = 60;
constexpr int kEvents = kRatePerSecond * kSeconds;
constexpr int kViewers = 50000;
// Gift kinds, each with its own key and tag, so a datagram says which gift kind it
// answers; one kind recurs every 100 ms, far longer than an execution takes.
constexpr int kKinds = 100;

std::string Script() {
  std::string text = "2000\n";  // the controller is up and dialled in before the first event
  text.reserve(std::size_t{kEvents} * 190);
  const std::string gap = std::to_string(1000.0 / kRatePerSecond);
  for (int k = 0; k < kEvents; ++k) {
    const std::string user = R"("User":{"Id":"viewer)" + std::to_string(k % kViewers) + R"(","NickName":"观众)" +
                             std::to_string(k % kViewers) + R"(","Avatar":"https://img.example/a.png"})";
    if (k % 2 == 0) {
      text += gap + R"( {"Platform":"Douyin","Type":6,"Data":{"GiftName":"g)" + std::to_string((k / 2) % kKinds) +
              R"(","GiftCount":1,"RepeatEnd":0,"MsgId":"{{send_us}}",)" + user + "}}\n";
    } else {
      text += gap + R"( {"Platform":"Douyin","Type":4,"Data":{"LikeCount":1,)" + user + "}}\n";
    }
  }
  return text;
}

std::string Config(const std::string& url, int udpPort) {
  std::string regs, linkages;
  for (int kind = 0; kind < kKinds; ++kind) {
    const std::string n = std::to_string(kind), comma = kind ? "," : "";
    regs += comma + R"({"Type":"6","Key":"g)" + n + R"(","ExcKey":{"ExcKey":"k)" + n + R"(","Score":1}})";
    linkages += comma + R"({"Key":"k)" + n + R"(","DownDatas":[{"MsgType":1,"Data":"t)" + n + R"("}]})";
  }
  return R"({"WebSoketType":1,"SpeakSetting":{"WelcomeSpeakSetting":{"Level":-1}},
    "WebSoketLiveDatas":[{"Path":")" + url + R"(","Platform":"Douyin","MsgType":7,"KOGame":{"RegistrationMsgs":[)" + regs + R"(]}}],
    "UDPClients":[{"Host":"127.0.0.1","Port":")" + std::to_string(udpPort) + R"(","ClientType":2,"ClientsDesc":"bench",
      "KeyBoardLinkages":[)" + linkages + "]}]}";
}

// The UDP peer of the gifts' keys: records each datagram with its arrival time.
class UdpPeer {
 public:
  struct Datagram {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };
  UdpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval tv{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpPeer() { ::close(fd_); }
  int port() const { return port_; }
  // The next datagram, or none after 200 ms.
  std::optional<Datagram> Next() {
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    return Datagram{std::string(buf, static_cast<std::size_t>(n)), std::chrono::steady_clock::now()};
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Durable commits the store made since it was created: LMDB numbers its write transactions.
std::size_t CommitsOf(const fs::path& file) {
  MDB_env* env = nullptr;
  std::size_t commits = 0;
  if (mdb_env_create(&env) != 0) return 0;
  mdb_env_set_maxdbs(env, 8);
  MDB_envinfo info{};
  if (mdb_env_open(env, file.c_str(), MDB_NOSUBDIR | MDB_RDONLY, 0600) == 0 && mdb_env_info(env, &info) == 0)
    commits = info.me_last_txnid;
  mdb_env_close(env);
  return commits;
}

struct Watch {
  long peakThreads = 0;
  double cpuAtFirst = -1, cpuAtLast = 0;
  std::chrono::steady_clock::time_point first, last;
};

void BM_KOLoad(benchmark::State& state) {
  for (auto _ : state) {
    if (std::string taken = testsupport::ControllerPortsTaken(); !taken.empty()) return (void)std::printf("%s\n", taken.c_str());
    const fs::path dir = testsupport::FreshDir("bench_ko_load");
    int port = 0;
    auto room = ko_bench::StartRoom(dir, Script(), port);
    if (!room) return (void)std::printf("the live room did not start\n");
    UdpPeer peer;
    testsupport::WriteFile(dir / "liveData.json", Config("ws://127.0.0.1:" + std::to_string(port) + "/", peer.port()));
    auto main = ko_bench::StartController(dir);

    // Tags arrive while the room plays; CPU and threads are sampled alongside.
    std::vector<UdpPeer::Datagram> tags;
    Watch w;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds * 3);
    while (tags.size() < kEvents / 2 && std::chrono::steady_clock::now() < deadline) {
      auto m = peer.Next();
      w.peakThreads = std::max(w.peakThreads, testsupport::StatusOf(main->pid(), "Threads"));
      if (!m || m->text.empty() || m->text[0] != 't') continue;
      if (w.cpuAtFirst < 0) w.cpuAtFirst = testsupport::CpuSecondsOf(main->pid()), w.first = m->at;
      tags.push_back(std::move(*m));
    }
    w.cpuAtLast = testsupport::CpuSecondsOf(main->pid());
    w.last = std::chrono::steady_clock::now();
    const long rss = testsupport::StatusOf(main->pid(), "VmRSS"), hwm = testsupport::StatusOf(main->pid(), "VmHWM");

    const auto sent = ko_bench::SendStamps(main->Stdout(), "g", kKinds);
    std::vector<std::size_t> used(kKinds, 0);
    std::vector<double> us;
    for (const auto& t : tags) {
      const int kind = std::atoi(t.text.c_str() + 1);
      if (kind < 0 || kind >= kKinds || used[kind] >= sent[kind].size()) continue;
      us.push_back(static_cast<double>(ko_bench::WallMicros(t.at) - sent[kind][used[kind]++]));
    }
    main->Kill();

    const std::size_t commits = CommitsOf(dir / "leaderboard.db");
    // What reached the disk: one record update per event (avatar), one award per gift.
    logic::LeaderboardDB db;
    std::int64_t awarded = 0;
    std::vector<logic::SearchResult> viewers;
    if (db.Open((dir / "leaderboard.db").string()).ok() && db.SearchUsers("", kViewers * 2, viewers).ok())
      for (const auto& v : viewers) awarded += v.Info.Score;
    const double seconds = std::chrono::duration<double>(w.last - w.first).count();
    const double cpu = (w.cpuAtLast - w.cpuAtFirst) / seconds;
    std::printf("KO load: %d events at %d/s from %d viewers; %zu gift executions seen at the UDP peer over %.1f s\n", kEvents,
                kRatePerSecond, kViewers, tags.size(), seconds);
    std::printf("controller CPU: %.1f %% of one core (goal <= 25 %%)\n", 100 * cpu);
    std::printf("event -> key execution (gift sent -> its datagram at the UDP peer): p50 %.0f us, p99 %.0f us, max %.0f us\n",
                bench::Percentile(us, 0.5), bench::Percentile(us, 0.99), bench::Percentile(us, 1.0));
    std::printf("durable record updates: %zu viewers, %lld gift awards on disk; %.0f updates/s (one per event, its awards included)\n",
                viewers.size(), static_cast<long long>(awarded), static_cast<double>(kEvents) / seconds);
    std::printf("durable commits: %zu, %.0f/s over the %d s of events (%.1f events per commit)\n", commits,
                static_cast<double>(commits) / kSeconds, kSeconds, commits ? static_cast<double>(kEvents) / commits : 0.0);
    std::printf("peak threads %ld, resident %ld KiB (peak %ld KiB)\n", w.peakThreads, rss, hwm);
    state.counters["cpu_pct"] = 100 * cpu;
    state.counters["p50_us"] = bench::Percentile(us, 0.5);
    state.counters["p99_us"] = bench::Percentile(us, 0.99);
    state.counters["commits_per_s"] = static_cast<double>(commits) / kSeconds;
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_KOLoad)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
