// Boost.Beast and Asio names for the few overlay tests that speak raw WebSocket themselves (hung
// readers, malformed upgrades). Kept out of overlay_test_client.h: these templates cost every file
// that includes them many seconds of compilation.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace overlay_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

}  // namespace overlay_test
