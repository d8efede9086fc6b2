// A stream layer under a WebSocket client that marks each incoming text frame as binary before
// the WebSocket reader sees it, so a text message that is not UTF-8 (live tools send nicknames cut
// in the middle of a character) arrives as sent instead of failing the connection with 1007.
// Used by the controller's live client and by the live room's proxy, which also asks it for each
// message's original kind so it can pass the message on as it came. Used on its socket's strand.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <algorithm>
#include <cstdint>
#include <deque>

namespace common {

class TextAsBinary {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using next_layer_type = socket_type;

  // With `remember_kinds`, the kind of every data message read is kept until WasText takes it;
  // without, nothing is kept (a reader that never asks must not grow a list).
  explicit TextAsBinary(socket_type socket, bool remember_kinds = false)
      : socket_(std::move(socket)), remember_kinds_(remember_kinds) {}
  executor_type get_executor() noexcept { return socket_.get_executor(); }
  socket_type& next_layer() { return socket_; }

  // Whether the oldest data message not yet asked about was sent as text. Call once per message
  // the WebSocket stream delivered, in order (remember_kinds only).
  bool WasText() {
    if (kinds_.empty()) return false;
    const bool text = kinds_.front();
    kinds_.pop_front();
    return text;
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers](auto handler) {
          auto executor = boost::asio::get_associated_executor(handler, get_executor());
          auto relabelled = [this, buffers, handler = std::move(handler)](boost::system::error_code ec,
                                                                          std::size_t n) mutable {
            Relabel(buffers, n);
            std::move(handler)(ec, n);
          };
          socket_.async_read_some(buffers, boost::asio::bind_executor(executor, std::move(relabelled)));
        },
        token);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <class Buffers>
  void Relabel(const Buffers& buffers, std::size_t n) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); n > 0 && it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::mutable_buffer b = *it;
      auto* bytes = static_cast<unsigned char*>(b.data());
      const std::size_t len = std::min(n, b.size());
      for (std::size_t i = 0; i < len; ++i) Step(bytes[i]);
      n -= len;
    }
  }

  // One byte of the incoming stream: first the upgrade response up to its blank line, then
  // frames (header, optional length and mask bytes, payload).
  void Step(unsigned char& byte) {
    if (headerEnd_ < 4) {
      static constexpr char kBlankLine[] = "\r\n\r\n";
      headerEnd_ = byte == kBlankLine[headerEnd_] ? headerEnd_ + 1 : (byte == '\r' ? 1 : 0);
      return;
    }
    if (payloadLeft_ > 0) {
      --payloadLeft_;
      return;
    }
    if (headerAt_ == 0) {
      const unsigned opcode = byte & 0x0f;
      // A message starts with a text (1) or binary (2) frame; continuations (0) and control
      // frames (8 and up) start none.
      if (remember_kinds_ && (opcode == 0x1 || opcode == 0x2)) kinds_.push_back(opcode == 0x1);
      if (opcode == 0x1) byte = static_cast<unsigned char>((byte & 0xf0) | 0x2);  // text -> binary
    } else if (headerAt_ == 1) {
      const unsigned len7 = byte & 0x7f;
      extraLeft_ = (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((byte & 0x80) ? 4 : 0);
      lengthLeft_ = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
      payload_ = len7 < 126 ? len7 : 0;
    } else {
      if (lengthLeft_ > 0) {
        payload_ = (payload_ << 8) | byte;
        --lengthLeft_;
      }
      --extraLeft_;
    }
    ++headerAt_;
    if (headerAt_ >= 2 && extraLeft_ == 0) {
      headerAt_ = 0;
      payloadLeft_ = payload_;
    }
  }

  socket_type socket_;
  const bool remember_kinds_;
  std::deque<bool> kinds_;       // true for text; data messages read but not yet asked about
  int headerEnd_ = 0;            // bytes of "\r\n\r\n" matched; 4 once the frames begin
  int headerAt_ = 0;             // bytes of the current frame header seen
  int extraLeft_ = 0;            // length and mask bytes still to come in this header
  int lengthLeft_ = 0;           // of which length bytes
  std::uint64_t payload_ = 0;    // the frame's payload length
  std::uint64_t payloadLeft_ = 0;
};

template <class Handler>
void async_teardown(boost::beast::role_type role, TextAsBinary& stream, Handler&& handler) {
  boost::beast::websocket::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}
inline void teardown(boost::beast::role_type role, TextAsBinary& stream, boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, stream.next_layer(), ec);
}

}  // namespace common
