// TCP services: listeners that rig devices connect to and that receive the down data of the keys
// executed. LoadTcpService starts them once at start-up on the main task. Accepting and reading
// run asynchronously on the network threads (no thread per listener or connection); a service of
// ClientType 2 has a sender queue that borrows a pool thread while lists wait and writes them to
// the service's most recent client. What clients send is read and thrown away.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/concurrent_map.h"
#include "controller/logic/endpoint_data.h"
#include "controller/logic/serial_ports.h"
#include "controller/model/setting_model.h"

namespace logic {

class TcpServiceClient;

// A service's current client.
struct SoketClinet {
  std::int64_t Index = 0;                  // service index
  std::string IP;                          // remote address
  std::shared_ptr<TcpServiceClient> Coon;  // the connection
  common::Clock::time_point RunTime;       // when it was accepted
};

// A client that has not taken a write within this much clock time has stopped reading: it is
// closed and dropped, so a stalled peer never holds up the sender (and behind a full queue, the
// key execution engine).
inline constexpr std::chrono::seconds kTcpWriteTimeout{5};
// After an accept fails for a reason other than the connection itself (descriptors exhausted),
// the listener tries again after this pause, doubling it up to the maximum.
inline constexpr std::chrono::milliseconds kTcpAcceptRetryFirst{10};
inline constexpr std::chrono::milliseconds kTcpAcceptRetryMax{1000};

// By service index. A new client replaces the previous one, which stays open (and read) until its
// peer disconnects but receives nothing more.
inline auto& TCPServiceConMaps = NeverDestroyed<common::ConcurrentMap<std::int64_t, SoketClinet>>();
// Sender queue per service index, for services of ClientType 2.
inline auto& MapTCPSerciceDownMsg =
    NeverDestroyed<common::ConcurrentMap<std::int64_t, std::shared_ptr<EndpointQueue>>>();

// For each service of the configuration: its sender queue (ClientType 2) and its listener on
// Host:Port ("Error listening:" and the error when it cannot listen; the service then has none).
void LoadTcpService();

// The port service `index` listens on; 0 when it does not listen. For tests that configure "0".
std::uint16_t TcpServiceLocalPort(std::int64_t index);

// Sends the items of `list` in order to service `index`'s current client, with their pauses.
void SendTCPServiceDownDatas(std::int64_t index, const std::vector<model::DownDataModel>& list);

// Writes `bytes` to service `index`'s current client, waiting at most kTcpWriteTimeout of clock
// time. False when there is no client or the write failed or timed out (then the client is gone).
bool SendDownTCPServiceData(std::int64_t index, const EndpointBytes& bytes);

// One accepted connection. Its reads are drained on the network threads until the peer
// disconnects, which closes it; writes come from the service's sender task.
class TcpServiceClient : public std::enable_shared_from_this<TcpServiceClient> {
 public:
  struct Impl;
  explicit TcpServiceClient(std::unique_ptr<Impl> impl);
  ~TcpServiceClient();

  // Network thread of the listener; once, right after accepting.
  void StartDraining();
  // Sender task: writes all of `bytes` within `timeout` of clock time, else closes the
  // connection. True when everything was written.
  bool Write(const EndpointBytes& bytes, common::Clock::duration timeout);
  // Any task; idempotent.
  void Close();
  bool closed() const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace logic
