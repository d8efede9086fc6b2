// UDP peers: rig devices that receive the down data of the keys executed as datagrams.
// LoadUdpClinet connects them once at start-up on the main task; a peer of ClientType 2 that
// connected gets a sender queue that borrows a pool thread while lists wait. Only the peer's
// sender writes to its connection after start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "common/concurrent_map.h"
#include "common/status.h"
#include "controller/logic/endpoint_data.h"
#include "controller/logic/serial_ports.h"
#include "controller/model/setting_model.h"

namespace logic {

using UdpConnection = std::shared_ptr<boost::asio::ip::udp::socket>;

// Connection per peer index; replaced whole when a failed write reconnects.
inline auto& UDPConMaps = NeverDestroyed<common::ConcurrentMap<std::int64_t, UdpConnection>>();
// Sender queue per peer index, for peers of ClientType 2 whose first connection succeeded.
inline auto& MapUDPDownMsg = NeverDestroyed<common::ConcurrentMap<std::int64_t, std::shared_ptr<EndpointQueue>>>();

// Connects every peer of the configuration, logging the outcome of each, and starts the senders.
void LoadUdpClinet();

// A connected, close-on-exec UDP socket to `peer`'s Host:Port.
common::Status ConnectUdp(const model::ClientSettingModel& peer, UdpConnection& out);

// Sends the items of `list` in order to peer `index`, with their pauses.
void SendDownDatas(std::int64_t index, const std::vector<model::DownDataModel>& list);

// Writes one datagram to peer `index`; when that fails, connects afresh once and writes through
// the new connection, which then replaces the old one. Otherwise the bytes are lost, silently.
void SendDownUdpData(std::int64_t index, const EndpointBytes& bytes);

}  // namespace logic
