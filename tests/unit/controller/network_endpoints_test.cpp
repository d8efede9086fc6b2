// TCP services and UDP peers: the bytes of an item, pauses by TimeType on the manual clock, UDP
// peers bound before start-up, TCP clients taking over from each other, descriptors released when
// clients leave, a stalled client dropped after the write time-out, and accepting that carries on
// after the descriptors ran out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <set>
#include <thread>

#include "common/clock.h"
#include "common/net.h"
#include "controller/app/state.h"
#include "controller/logic/endpoint_data.h"
#include "controller/logic/event_execution.h"
#include "controller/logic/key_index.h"
#include "controller/logic/tcp_service.h"
#include "controller/logic/udp_clients.h"
#include "tests/support/descriptors.h"

using namespace logic;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }

model::DownDataModel Item(std::int64_t msgType, std::string data, std::int64_t timeType = 0, std::int64_t duration = 0) {
  model::DownDataModel d;
  d.MsgType = msgType;
  d.Data = std::move(data);
  d.TimeType = timeType;
  d.Duration = duration;
  return d;
}

model::ClientSettingModel Endpoint(std::string port, std::int64_t type, std::string key,
                                   std::vector<model::DownDataModel> data, std::string host = "127.0.0.1") {
  model::ClientSettingModel c;
  c.Host = std::move(host);
  c.Port = std::move(port);
  c.ClientType = type;
  c.ClientsDesc = "peer";
  model::KeyBoardLinkageModel l;
  l.Key = std::move(key);
  l.DownDatas = std::move(data);
  c.KeyBoardLinkages = {l};
  return c;
}

// Waits (real time) until fd is readable; false after `limit`.
bool Readable(int fd, std::chrono::milliseconds limit = 5s) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

Bytes ReadSome(int fd, std::chrono::milliseconds limit = 5s) {
  if (!Readable(fd, limit)) return {};
  Bytes buf(65536);
  ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

// Reads until `want` bytes arrived (or time ran out).
Bytes ReadExactly(int fd, std::size_t want) {
  Bytes all;
  while (all.size() < want) {
    Bytes part = ReadSome(fd);
    if (part.empty()) break;
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// A UDP socket bound to a free loopback port, as a peer device would be.
struct UdpPeer {
  UdpPeer() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~UdpPeer() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

int ConnectTcp(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits (real time) until service `index`'s current client is one other than `previous`.
std::shared_ptr<TcpServiceClient> AwaitNewClient(std::int64_t index, const std::shared_ptr<TcpServiceClient>& previous) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto current = TCPServiceConMaps.get(index);
    if (current && current->Coon && current->Coon != previous) return current->Coon;
    std::this_thread::sleep_for(1ms);
  }
  return nullptr;
}

// Loads the endpoints as the configuration and starts them the way start-up does.
void Start(std::vector<model::ClientSettingModel> tcp, std::vector<model::ClientSettingModel> udp) {
  auto& setting = app::MutableSettingModel();
  setting = {};
  setting.TCPServices = std::move(tcp);
  setting.UDPClients = std::move(udp);
  ResetKeyIndex();
  for (auto* table : {&MapTCPSerciceDownMsg, &MapUDPDownMsg}) {
    for (std::int64_t i = 0; i < 4; ++i) table->erase(i);
  }
  for (std::int64_t i = 0; i < 4; ++i) {
    TCPServiceConMaps.erase(i);
    UDPConMaps.erase(i);
  }
  LoadTcpService();
  LoadUdpClinet();
}

struct ClockGuard {
  ~ClockGuard() { common::Clock::set_speed(1); }
};

TEST(EndpointData, BytesAndPauses) {
  EXPECT_EQ(DownDataPayload(Item(0, "A1B2")), (Bytes{0xa1, 0xb2}));
  EXPECT_EQ(DownDataPayload(Item(0, "a1zzb2")), (Bytes{0xa1}));
  EXPECT_EQ(DownDataPayload(Item(1, "A1B2")), B("A1B2"));
  EXPECT_EQ(DownDataPayload(Item(7, "")), Bytes{});
  struct Case { std::int64_t timeType, duration; common::Clock::duration want; } cases[] = {
      {0, 2, 2s}, {1, 500, 500ms}, {2, 5, 0s}, {-1, 5, 0s}, {0, 0, 0s}, {1, -3, 0s},
      {0, INT64_MAX, kMaxDownDataPause}, {1, INT64_MAX, kMaxDownDataPause}};
  for (const auto& c : cases) {
    EXPECT_EQ(DownDataPause(Item(0, "", c.timeType, c.duration)), c.want) << c.timeType << " " << c.duration;
  }
}

// A peer bound before start-up gets A1 B2 for MsgType 0 and the text for MsgType 1; a 500 ms
// pause (TimeType 1) ends after 500 ms of clock time, not 500 seconds.
TEST(UdpPeers, SendKeyDataWithMillisecondPauses) {
  UdpPeer peer;
  testing::internal::CaptureStderr();
  Start({}, {Endpoint(std::to_string(peer.port), 2, "U", {Item(0, "A1B2", 1, 500), Item(1, "A1B2")})});
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[UDP 链接 ] peer  Host 127.0.0.1  Port " + std::to_string(peer.port) + " 成功 "), std::string::npos) << log;
  ASSERT_TRUE(MapUDPDownMsg.get(0));

  ClockGuard restore;
  common::Clock::SetManual();
  EventExecution("U", 0);
  EXPECT_EQ(ReadSome(peer.fd), (Bytes{0xa1, 0xb2}));
  ASSERT_TRUE(common::Clock::AwaitWaiters(1)) << "the sender pauses after the first item";
  EXPECT_FALSE(Readable(peer.fd, 0ms));
  common::Clock::Advance(500ms);
  EXPECT_EQ(ReadSome(peer.fd, 5s), B("A1B2"));
}

// A peer whose first connection failed gets no queue, so its keys send nothing; the others still
// start, and a ClientType 1 peer connects without a queue.
TEST(UdpPeers, FailedPeerGetsNoQueue) {
  UdpPeer peer;
  testing::internal::CaptureStderr();
  Start({}, {Endpoint("notaport", 2, "U", {Item(1, "x")}), Endpoint(std::to_string(peer.port), 1, "U", {Item(1, "x")}),
             Endpoint(std::to_string(peer.port), 2, "U", {Item(1, "third")})});
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[UDP 链接] peer  Host 127.0.0.1  Port notaport 失败 "), std::string::npos) << log;
  EXPECT_FALSE(MapUDPDownMsg.get(0));
  EXPECT_FALSE(UDPConMaps.get(0));
  EXPECT_FALSE(MapUDPDownMsg.get(1));
  EXPECT_TRUE(UDPConMaps.get(1));
  EventExecution("U", 0);
  EXPECT_EQ(ReadSome(peer.fd), B("third"));
  EXPECT_FALSE(Readable(peer.fd, 100ms));
}

// The newest client gets the data; the one it replaced gets nothing more.
TEST(TcpServices, SecondClientTakesOver) {
  Start({Endpoint("0", 2, "T", {Item(0, "A1B2")})}, {});
  const std::uint16_t port = TcpServiceLocalPort(0);
  ASSERT_NE(port, 0);
  int first = ConnectTcp(port);
  auto firstClient = AwaitNewClient(0, nullptr);
  ASSERT_TRUE(firstClient);
  EventExecution("T", 0);
  EXPECT_EQ(ReadExactly(first, 2), (Bytes{0xa1, 0xb2}));

  int second = ConnectTcp(port);
  ASSERT_TRUE(AwaitNewClient(0, firstClient));
  EventExecution("T", 0);
  EXPECT_EQ(ReadExactly(second, 2), (Bytes{0xa1, 0xb2}));
  EXPECT_FALSE(Readable(first, 0ms)) << "the replaced client stays open but receives nothing";
  ::close(first);
  ::close(second);
}

TEST(TcpServices, UnusablePortIsReportedAndNothingListens) {
  testing::internal::CaptureStdout();
  Start({Endpoint("notaport", 2, "T", {Item(1, "x")})}, {});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Error listening: "), std::string::npos) << out;
  EXPECT_EQ(TcpServiceLocalPort(0), 0);
  EventExecution("T", 0);  // queued, sent to no one
}

// Clients come and go, each replacing the previous: the server side of each is closed when its
// peer leaves, so no descriptor stays behind; what the controller opens is close-on-exec.
TEST(TcpServices, ClientsThatLeaveReleaseTheirDescriptors) {
  Start({Endpoint("0", 2, "T", {Item(1, "x")})}, {});
  const std::uint16_t port = TcpServiceLocalPort(0);
  const auto before = testsupport::OpenDescriptors();
  std::shared_ptr<TcpServiceClient> previous;
  for (int n = 0; n < 20; ++n) {
    int fd = ConnectTcp(port);
    ASSERT_GE(fd, 0);
    previous = AwaitNewClient(0, previous);
    ASSERT_TRUE(previous);
    if (n == 0) {
      for (int opened : testsupport::NewDescriptors(before, testsupport::OpenDescriptors())) {
        if (opened == fd) continue;
        EXPECT_TRUE(testsupport::CloseOnExec(opened)) << testsupport::DescriptorTarget(opened);
      }
    }
    ::close(fd);
  }
  previous.reset();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  std::set<int> left;
  do {
    left = testsupport::NewDescriptors(before, testsupport::OpenDescriptors());
    if (left.empty()) break;
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(left.empty()) << left.size() << " descriptors left open by 20 clients";
}

// A client that stopped reading is dropped when a write has not gone through within the time-out
// (on the clock), so the sender goes on and its queue drains.
TEST(TcpServices, StalledClientIsDroppedAfterTheWriteTimeout) {
  const std::string big(16 << 20, 'x');  // far more than the socket buffers hold
  Start({Endpoint("0", 2, "T", {Item(1, big)})}, {});
  int stalled = ConnectTcp(TcpServiceLocalPort(0));
  int small = 4096;
  ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto client = AwaitNewClient(0, nullptr);
  ASSERT_TRUE(client);

  ClockGuard restore;
  common::Clock::SetManual();
  EventExecution("T", 0);
  EventExecution("T", 0);
  ASSERT_TRUE(common::Clock::AwaitWaiters(1)) << "the sender waits for its write";
  common::Clock::Advance(kTcpWriteTimeout);
  auto queue = *MapTCPSerciceDownMsg.get(0);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((queue->busy() || queue->size() > 0) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(queue->busy() || queue->size() > 0) << "the queue drains once the stalled client is dropped";
  EXPECT_TRUE(client->closed());
  EXPECT_FALSE(TCPServiceConMaps.get(0));
  ::close(stalled);
}

// In a process of its own (a death test) that lowers its descriptor limit: a client arrives while
// no descriptor is free, so accepting fails; once descriptors are free again the listener accepts
// it and carries on.
void AcceptAfterDescriptorsRanOut() {
  rlimit limit{64, 64};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
  Start({Endpoint("0", 2, "T", {Item(1, "x")})}, {});
  const std::uint16_t port = TcpServiceLocalPort(0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ::close(filler.back());
  filler.pop_back();
  int client = ConnectTcp(port);
  if (client < 0) _exit(3);
  std::this_thread::sleep_for(200ms);  // the listener meets the full descriptor table
  for (int fd : filler) ::close(fd);
  auto first = AwaitNewClient(0, nullptr);
  if (!first) _exit(4);
  int later = ConnectTcp(port);
  if (later < 0 || !AwaitNewClient(0, first)) _exit(5);
  _exit(0);
}

TEST(TcpServicesLimits, AcceptingCarriesOnAfterDescriptorsRanOut) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs a build without sanitizers: their runtime cannot work without descriptors";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(AcceptAfterDescriptorsRanOut(), testing::ExitedWithCode(0), "");
}

}  // namespace
