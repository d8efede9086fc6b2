#include "editor/server_probe.h"

#include <fcntl.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <memory>

#include "editor/listen_address.h"

namespace editor {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::chrono::milliseconds kProbeTime{800};
constexpr size_t kBodyBytesLooked = 8192;

// Reads the answer until the header and kBodyBytesLooked body bytes are in, or the server closes.
void ReadAnswer(boost::beast::tcp_stream& stream, std::string& answer) {
  auto chunk = std::make_shared<std::array<char, 4096>>();
  stream.async_read_some(asio::buffer(*chunk), [&, chunk](boost::system::error_code ec, size_t n) {
    answer.append(chunk->data(), n);
    size_t header_end = answer.find("\r\n\r\n");
    if (ec || (header_end != std::string::npos && answer.size() >= header_end + 4 + kBodyBytesLooked)) return;
    ReadAnswer(stream, answer);
  });
}

}  // namespace

bool IsOurServer(const std::string& addr) {
  ListenAddress address;
  if (!ParseListenAddress(addr, address).ok()) return false;
  boost::system::error_code ec;
  auto target = asio::ip::make_address(address.ip, ec);
  if (ec) return false;
  // A server on every interface is reached through the loopback interface.
  if (target.is_unspecified())
    target = target.is_v6() ? asio::ip::address(asio::ip::address_v6::loopback()) : asio::ip::address(asio::ip::address_v4::loopback());

  asio::io_context io;
  boost::beast::tcp_stream stream(io);
  // Opened here rather than by the connect, so it can be kept from any program started meanwhile.
  stream.socket().open(target.is_v6() ? tcp::v6() : tcp::v4(), ec);
  if (ec) return false;
  ::fcntl(stream.socket().native_handle(), F_SETFD, FD_CLOEXEC);
  stream.expires_after(kProbeTime);
  // Named by the address actually reached, which the editor there accepts as its own.
  std::string host = HostPort(target.to_string(), address.port);
  std::string request = "GET / HTTP/1.0\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  std::string answer;
  stream.async_connect(tcp::endpoint(target, address.port), [&](boost::system::error_code connect_ec) {
    if (connect_ec) return;
    asio::async_write(stream, asio::buffer(request), [&](boost::system::error_code write_ec, size_t) {
      if (!write_ec) ReadAnswer(stream, answer);
    });
  });
  io.run();
  size_t header_end = answer.find("\r\n\r\n");
  if (header_end == std::string::npos || answer.compare(0, 5, "HTTP/") != 0) return false;
  return answer.substr(header_end + 4, kBodyBytesLooked).find("Quvanta") != std::string::npos;
}

}  // namespace editor
