#include "controller/logic/udp_clients.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/buffer.hpp>

#include "common/console.h"
#include "common/net.h"
#include "controller/app/state.h"

namespace logic {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

// Opens `socket` for `protocol` with close-on-exec set atomically, so programs the controller
// starts never inherit it.
error_code OpenCloseOnExec(udp::socket& socket, const udp& protocol) {
  int fd = ::socket(protocol.family(), SOCK_DGRAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return error_code(errno, boost::system::system_category());
  error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

bool Write(const UdpConnection& connection, const EndpointBytes& bytes) {
  error_code ec;
  connection->send(asio::buffer(bytes), 0, ec);
  return !ec;
}

void StartSender(std::int64_t i) {
  MapUDPDownMsg.set(i, std::make_shared<EndpointQueue>(kEndpointQueueCapacity, [i](auto& list) { SendDownDatas(i, list); }));
}

}  // namespace

common::Status ConnectUdp(const model::ClientSettingModel& peer, UdpConnection& out) {
  error_code ec;
  udp::resolver resolver(common::NetContext());
  auto results = resolver.resolve(peer.Host, peer.Port, ec);
  if (ec) return common::Status::Error(ec.message());
  auto socket = std::make_shared<udp::socket>(common::NetContext());
  udp::endpoint endpoint = results.begin()->endpoint();
  ec = OpenCloseOnExec(*socket, endpoint.protocol());
  if (!ec) socket->connect(endpoint, ec);
  if (ec) return common::Status::Error(ec.message());
  out = std::move(socket);
  return common::Status::OK();
}

void LoadUdpClinet() {
  static const bool gauges_added = (AddEndpointGauges("UDP peer", MapUDPDownMsg), true);
  (void)gauges_added;
  const auto& peers = app::SettingModel.UDPClients;
  for (std::size_t n = 0; n < peers.size(); ++n) {
    const auto& peer = peers[n];
    const auto i = static_cast<std::int64_t>(n);
    const std::string who = peer.ClientsDesc + "  Host " + peer.Host + "  Port " + peer.Port;
    UdpConnection connection;
    if (!ConnectUdp(peer, connection).ok()) {
      common::LogLine("[UDP 链接] " + who + " 失败 ");
      continue;
    }
    UDPConMaps.set(i, connection);
    if (peer.ClientType == 2) StartSender(i);
    common::LogLine("[UDP 链接 ] " + who + " 成功 ");
  }
}

void SendDownDatas(std::int64_t index, const std::vector<model::DownDataModel>& list) {
  common::LogLine("[UCP Clinet 开放数据模式] " + std::to_string(index) + " 触发  ");
  SendDownDataList(list, [index](const EndpointBytes& bytes) { SendDownUdpData(index, bytes); });
}

void SendDownUdpData(std::int64_t index, const EndpointBytes& bytes) {
  auto connection = UDPConMaps.get(index);
  if (connection && *connection && Write(*connection, bytes)) return;
  const auto& peers = app::SettingModel.UDPClients;
  if (index < 0 || static_cast<std::size_t>(index) >= peers.size()) return;
  UdpConnection fresh;
  if (!ConnectUdp(peers[static_cast<std::size_t>(index)], fresh).ok()) return;
  Write(fresh, bytes);
  UDPConMaps.set(index, fresh);
}
}  // namespace logic
