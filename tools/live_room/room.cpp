#include "tools/live_room/room.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <array>
#include <chrono>

#include "common/console.h"

namespace live_room {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string PeerName(const tcp::socket& socket) {
  beast::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  return ec ? std::string("a viewer") : peer.address().to_string() + ":" + std::to_string(peer.port());
}

namespace {

std::string WithSendTime(const std::string& message) {
  auto at = message.find(kSendTimeToken);
  if (at == std::string::npos) return message;
  auto now = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string out = message;
  const std::string stamp = std::to_string(now.count());
  for (; at != std::string::npos; at = out.find(kSendTimeToken, at + stamp.size()))
    out.replace(at, std::char_traits<char>::length(kSendTimeToken), stamp);
  return out;
}

// One viewer connection: plays the events in order on its strand, one write in flight, and
// keeps a read going so that pings and the client's close are answered.
class Viewer : public std::enable_shared_from_this<Viewer> {
 public:
  Viewer(tcp::socket socket, std::shared_ptr<const RoomOptions> options)
      : who_(PeerName(socket)), ws_(std::move(socket)), timer_(ws_.get_executor()), options_(std::move(options)) {}

  void Start(const common::HttpRequest& request) {
    ws_.binary(options_->binary);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return common::Print("upgrade failed for " + self->who_ + ": " + ec.message());
      common::Print("viewer connected: " + self->who_);
      self->start_ = std::chrono::steady_clock::now();
      self->Read();
      self->Next();
    });
  }

 private:
  void Read() {
    ws_.async_read(incoming_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->incoming_.clear();
      if (!ec) return self->Read();
      if (!self->ended_) common::Print("viewer left: " + self->who_ + " (" + ec.message() + ")");
      self->ended_ = true;
      self->timer_.cancel();
    });
  }

  void Next() {
    if (ended_) return;
    const auto& events = options_->events;
    if (next_ == events.size()) {
      ++round_;
      if (options_->rounds != 0 && round_ >= options_->rounds) return End();
      if (events.empty()) return End();
      start_ += Real(events.back().at);  // the next round begins where this one ended
      next_ = 0;
    }
    timer_.expires_at(start_ + Real(events[next_].at));
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Send();
    });
  }

  void Send() {
    if (ended_) return;
    const ScriptEvent& event = options_->events[next_++];
    if (event.message.empty()) return Next();  // a pause
    outgoing_ = WithSendTime(event.message);
    ws_.async_write(asio::buffer(outgoing_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;  // the read side reports the end
      ++self->sent_;
      self->ShowProgress();
      self->Next();
    });
  }

  // Long scripts show how far they are, a line per tenth.
  void ShowProgress() {
    const std::size_t total = options_->events.size();
    if (total < 1000 || next_ % (total / 10) != 0) return;
    common::Print("sent " + std::to_string(next_) + "/" + std::to_string(total) + " to " + who_);
  }

  void End() {
    common::Print("played " + std::to_string(sent_) + " messages to " + who_);
    if (options_->ending == Ending::kDrop) {
      ended_ = true;
      beast::error_code ignored;
      ws_.next_layer().close(ignored);
      return common::Print("dropped the connection of " + who_);
    }
    if (options_->ending != Ending::kClose) return;
    websocket::close_reason reason;
    if (options_->close_code) reason.code = *options_->close_code;
    ws_.async_close(reason, [self = shared_from_this()](beast::error_code ec) {
      common::Print("closed " + self->who_ + (self->options_->close_code
                                                  ? " with code " + std::to_string(*self->options_->close_code)
                                                  : std::string(" without a code")));
    });
  }

  std::chrono::steady_clock::duration Real(Millis at) const {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(at / options_->speed);
  }

  const std::string who_;
  websocket::stream<tcp::socket> ws_;   // strand only, like every field below
  asio::steady_timer timer_;
  std::shared_ptr<const RoomOptions> options_;
  std::chrono::steady_clock::time_point start_;
  std::size_t next_ = 0;
  int round_ = 0;
  std::uint64_t sent_ = 0;
  bool ended_ = false;
  beast::flat_buffer incoming_;
  std::string outgoing_;
};

// A connection whose upgrade is never answered: reads and discards until the client gives up.
void Stall(std::shared_ptr<tcp::socket> socket, std::shared_ptr<std::array<char, 4096>> buffer) {
  socket->async_read_some(asio::buffer(*buffer), [socket, buffer](beast::error_code ec, std::size_t) {
    if (!ec) return Stall(socket, buffer);
    common::Print("stalled viewer gave up: " + PeerName(*socket));
  });
}

}  // namespace

void RegisterRoom(common::RouteTable& routes, RoomOptions opts) {
  auto options = std::make_shared<const RoomOptions>(std::move(opts));
  routes.HandleUpgrade(options->path, [options](tcp::socket socket, common::HttpRequest request) {
    switch (options->upgrade) {
      case Upgrade::kRefuse: {
        common::Print("refused " + PeerName(socket));
        auto res = common::MakeResponse(request, beast::http::status::service_unavailable,
                                        "the live room refuses viewers\n", "text/plain; charset=utf-8");
        return common::SendAndClose(std::move(socket), std::move(res));
      }
      case Upgrade::kStall:
        common::Print("stalling the upgrade of " + PeerName(socket));
        return Stall(std::make_shared<tcp::socket>(std::move(socket)), std::make_shared<std::array<char, 4096>>());
      case Upgrade::kAccept:
        return std::make_shared<Viewer>(std::move(socket), options)->Start(request);
    }
  });
}

}  // namespace live_room
