#include "tools/live_room/proxy.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/console.h"
#include "common/http_server.h"
#include "common/net.h"
#include "common/signal.h"
#include "common/text_as_binary.h"
#include "tools/live_room/record.h"
#include "tools/live_room/room.h"

// Design. The tool's connection lives on a strand of its own (ToolLink); each controller's
// connection on its socket's strand (Downstream). They meet in Fanout, whose lock guards only the
// list of controllers and whether the tool is up: the tool's strand takes a copy of the list and
// posts each message to every controller's strand. A controller that falls behind holds the tool
// back instead of growing without bound: while any has kControllerBacklog messages waiting, the
// tool's strand reads nothing more and looks again every kBacklogRecheck.

namespace live_room {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Messages one controller may have waiting before the proxy stops reading the tool.
constexpr std::size_t kControllerBacklog = 1024;
constexpr std::chrono::milliseconds kBacklogRecheck{10};
// Redialling the tool: the first wait, doubled after each failed dial up to the cap.
constexpr std::chrono::seconds kRedialFirst{1};
constexpr std::chrono::seconds kRedialMax{10};
// Resolving, connecting and the upgrade together.
constexpr std::chrono::seconds kDialTimeout{10};
// Largest message taken from the tool: the controller's own limit, so nothing it would take is
// refused here.
constexpr std::size_t kMaxMessage = 16 << 20;
// A controller never sends data messages; anything larger than this from it ends its connection.
constexpr std::size_t kMaxControllerMessage = 64 << 10;

struct Message {
  std::string bytes;
  bool text = true;
};

// How the tool's connection ended, passed on to every controller.
struct Ending {
  bool close_frame = false;  // false: the connection was cut without a close message
  std::uint16_t code = 0;    // with close_frame: the code, 0 when the close carried none
  std::string reason;        // with close_frame: the close message's text
};

std::string Describe(const Ending& how) {
  if (!how.close_frame) return "cut without a close message";
  return how.code ? "closed with code " + std::to_string(how.code) : "closed without a code";
}

struct Target {
  std::string host, port, path;
};

bool ParseTarget(const std::string& url, Target* target, std::string* why) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme() != "ws" || parsed->encoded_host().empty()) {
    *why = "not a ws:// address: " + url;
    return false;
  }
  target->host = std::string(parsed->encoded_host());
  target->port = parsed->has_port() ? std::string(parsed->port()) : "80";
  target->path = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) target->path += "?" + std::string(parsed->encoded_query());
  return true;
}

class Downstream;

// The controllers connected to the room. Any thread.
class Fanout {
 public:
  bool ToolUp() const {
    std::lock_guard<std::mutex> lock(mu_);
    return tool_up_;
  }
  // False while the tool is away: the room then has nothing to pass on.
  bool Join(const std::shared_ptr<Downstream>& controller) {
    std::lock_guard<std::mutex> lock(mu_);
    if (tool_up_) joined_.push_back(controller);
    return tool_up_;
  }
  void Leave(const Downstream* controller) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(joined_, [&](const auto& c) { return c.get() == controller; });
  }
  void ToolCameUp() {
    std::lock_guard<std::mutex> lock(mu_);
    tool_up_ = true;
  }
  // Every controller gets what it still waits for, then the tool's ending.
  void ToolWentAway(const Ending& how);
  void Send(const std::shared_ptr<const Message>& message);
  bool AnyBehind() const;

 private:
  std::vector<std::shared_ptr<Downstream>> Snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return joined_;
  }

  mutable std::mutex mu_;
  bool tool_up_ = false;                              // guarded by mu_
  std::vector<std::shared_ptr<Downstream>> joined_;   // guarded by mu_
};

// One controller connected to the room: sends it the tool's messages in order, one write in
// flight, and keeps a read going so pings and its close are answered. Its stream, queue and
// flags belong to the socket's strand; Push and End may be called from any thread.
class Downstream : public std::enable_shared_from_this<Downstream> {
 public:
  Downstream(tcp::socket socket, std::shared_ptr<Fanout> fanout)
      : who_(PeerName(socket)), ws_(std::move(socket)), fanout_(std::move(fanout)) {
    ws_.auto_fragment(false);  // one frame per message, as the tools send them
    ws_.read_message_max(kMaxControllerMessage);
  }

  void Start(const common::HttpRequest& request) {
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return common::Print("upgrade failed for " + self->who_ + ": " + ec.message());
      if (!self->fanout_->Join(self)) return self->Finish(Ending{true, websocket::close_code::going_away, ""});
      common::Print("viewer connected: " + self->who_);
      self->Read();
    });
  }

  void Push(std::shared_ptr<const Message> message) {
    ++backlog_;
    asio::post(ws_.get_executor(), [self = shared_from_this(), message = std::move(message)]() mutable {
      self->Enqueue(Item{std::move(message), std::nullopt});
    });
  }
  void End(const Ending& how) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), how] { self->Enqueue(Item{nullptr, how}); });
  }
  std::size_t backlog() const { return backlog_.load(); }

 private:
  struct Item {
    std::shared_ptr<const Message> message;  // null for the ending
    std::optional<Ending> end;
  };

  void Enqueue(Item item) {
    if (ended_) return Drop(item);
    queue_.push_back(std::move(item));
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    if (queue_.empty() || ended_) {
      writing_ = false;
      return;
    }
    if (queue_.front().end) return Finish(*queue_.front().end);
    writing_ = true;
    auto message = queue_.front().message;
    ws_.text(message->text);
    ws_.async_write(asio::buffer(message->bytes), [self = shared_from_this(), message](beast::error_code ec, std::size_t) {
      if (self->ended_) return;  // Stop dropped the queue while the write was in flight
      self->Drop(self->queue_.front());
      self->queue_.pop_front();
      if (ec) return self->Left(ec);
      self->WriteNext();
    });
  }

  void Read() {
    ws_.async_read(incoming_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->incoming_.clear();
      if (!ec) return self->Read();
      self->Left(ec);
    });
  }

  // The tool ended: the controller sees the same end a direct connection would have shown.
  void Finish(const Ending& how) {
    Stop();
    common::Print("passed the tool's end on to " + who_ + ": " + Describe(how));
    if (!how.close_frame) {
      beast::error_code ignored;
      ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      ws_.next_layer().close(ignored);
      return;
    }
    websocket::close_reason reason(how.code);
    if (how.code) reason.reason = how.reason;
    ws_.async_close(reason, [self = shared_from_this()](beast::error_code) {});
  }

  void Left(beast::error_code ec) {
    if (ended_) return;
    Stop();
    common::Print("viewer left: " + who_ + " (" + ec.message() + ")");
  }

  void Stop() {
    ended_ = true;
    writing_ = false;
    fanout_->Leave(this);
    for (auto& item : queue_) Drop(item);
    queue_.clear();
  }

  void Drop(Item& item) {
    if (item.message) --backlog_;
    item.message = nullptr;
  }

  const std::string who_;
  websocket::stream<tcp::socket> ws_;  // the strand only, like every field below but backlog_
  std::shared_ptr<Fanout> fanout_;
  std::deque<Item> queue_;
  bool writing_ = false;
  bool ended_ = false;
  beast::flat_buffer incoming_;
  std::atomic<std::size_t> backlog_{0};  // messages pushed and not yet written or dropped
};

void Fanout::ToolWentAway(const Ending& how) {
  std::vector<std::shared_ptr<Downstream>> ending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tool_up_ = false;
    ending.swap(joined_);
  }
  for (const auto& controller : ending) controller->End(how);
}

void Fanout::Send(const std::shared_ptr<const Message>& message) {
  for (const auto& controller : Snapshot()) controller->Push(message);
}

bool Fanout::AnyBehind() const {
  auto controllers = Snapshot();
  return std::any_of(controllers.begin(), controllers.end(),
                     [](const auto& c) { return c->backlog() >= kControllerBacklog; });
}

// The connection to the tool, redialled after every break. Everything but Start runs on its
// strand.
class ToolLink : public std::enable_shared_from_this<ToolLink> {
 public:
  ToolLink(std::string url, Target target, std::shared_ptr<Fanout> fanout, std::unique_ptr<SessionWriter> writer)
      : url_(std::move(url)),
        target_(std::move(target)),
        fanout_(std::move(fanout)),
        writer_(std::move(writer)),
        strand_(asio::make_strand(common::NetContext())),
        resolver_(strand_),
        deadline_(strand_),
        wait_(strand_) {}

  // Starts dialling; the future gives the first dial's failure, or "" once the tool is up.
  std::future<std::string> Start() {
    first_dial_.emplace();
    auto result = first_dial_->get_future();
    asio::post(strand_, [self = shared_from_this()] { self->Dial(); });
    return result;
  }

 private:
  using Stream = websocket::stream<common::TextAsBinary>;

  void Dial() {
    ws_ = std::make_unique<Stream>(common::TextAsBinary(tcp::socket(strand_), /*remember_kinds=*/true));
    ws_->read_message_max(kMaxMessage);
    dialing_ = true;
    timed_out_ = false;
    deadline_.expires_after(kDialTimeout);
    deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->dialing_) return;
      self->timed_out_ = true;
      self->resolver_.cancel();
      beast::error_code ignored;
      beast::get_lowest_layer(*self->ws_).close(ignored);
    });
    resolver_.async_resolve(target_.host, target_.port,
                            [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type found) {
                              if (ec) return self->DialFailed(ec);
                              self->Connect(found);
                            });
  }

  void Connect(const tcp::resolver::results_type& found) {
    asio::async_connect(beast::get_lowest_layer(*ws_), found, [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
      if (ec) return self->DialFailed(ec);
      const std::string host = self->target_.host + ":" + self->target_.port;
      self->ws_->async_handshake(host, self->target_.path, [self](beast::error_code e) {
        if (e) return self->DialFailed(e);
        self->Connected();
      });
    });
  }

  void DialFailed(beast::error_code ec) {
    dialing_ = false;
    deadline_.cancel();
    const std::string why = "dial " + url_ + ": " + (timed_out_ ? std::string("timed out") : ec.message());
    if (first_dial_) {
      first_dial_->set_value(why);
      first_dial_.reset();
      return;
    }
    common::Print("cannot reach the tool (" + why + "); again in " + std::to_string(redial_.count()) + " s");
    RedialLater();
  }

  void Connected() {
    dialing_ = false;
    deadline_.cancel();
    redial_ = kRedialFirst;
    fanout_->ToolCameUp();
    if (first_dial_) {
      first_dial_->set_value("");
      first_dial_.reset();
    } else {
      common::Print("the tool is back: " + url_);
    }
    Read();
  }

  // Reads the next message, unless a controller is behind: then the tool waits, as it would on a
  // direct connection to a controller that reads slowly.
  void Read() {
    if (fanout_->AnyBehind()) {
      wait_.expires_after(kBacklogRecheck);
      return wait_.async_wait([self = shared_from_this()](beast::error_code) { self->Read(); });
    }
    ws_->async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Broke(ec);
      auto message = std::make_shared<Message>();
      message->bytes = beast::buffers_to_string(self->buffer_.data());
      message->text = self->ws_->next_layer().WasText();
      self->buffer_.clear();
      self->writer_->Write(message->bytes);
      self->fanout_->Send(message);
      self->Read();
    });
  }

  void Broke(beast::error_code ec) {
    Ending how;
    if (ec == websocket::error::closed) {
      const auto& reason = ws_->reason().reason;
      how = Ending{true, ws_->reason().code, std::string(reason.data(), reason.size())};
    }
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).close(ignored);
    buffer_.clear();
    fanout_->ToolWentAway(how);
    common::Print("lost the tool at " + url_ + " (" + (how.close_frame ? Describe(how) : ec.message()) +
                  "); redialling in " + std::to_string(redial_.count()) + " s");
    RedialLater();
  }

  void RedialLater() {
    wait_.expires_after(redial_);
    redial_ = std::min(redial_ * 2, std::chrono::seconds(kRedialMax));
    wait_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Dial();
    });
  }

  const std::string url_;
  const Target target_;
  const std::shared_ptr<Fanout> fanout_;
  const std::unique_ptr<SessionWriter> writer_;  // the strand only, like every field below
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::resolver resolver_;
  asio::steady_timer deadline_;  // the dial's time limit
  asio::steady_timer wait_;      // the redial wait, or a held-back read
  std::unique_ptr<Stream> ws_;   // a new stream per dial
  beast::flat_buffer buffer_;
  bool dialing_ = false;
  bool timed_out_ = false;
  std::chrono::seconds redial_ = kRedialFirst;
  std::optional<std::promise<std::string>> first_dial_;
};

void RegisterProxy(common::RouteTable& routes, const std::string& path, std::shared_ptr<Fanout> fanout) {
  routes.HandleUpgrade(path, [fanout](tcp::socket socket, common::HttpRequest request) {
    if (!fanout->ToolUp()) {
      // The tool is away: turn the controller away as the tool itself would, until it is back.
      common::Print("refused " + PeerName(socket) + ": the tool is away");
      auto res = common::MakeResponse(request, beast::http::status::service_unavailable,
                                      "the live-data tool is away\n", "text/plain; charset=utf-8");
      return common::SendAndClose(std::move(socket), std::move(res));
    }
    std::make_shared<Downstream>(std::move(socket), fanout)->Start(request);
  });
}

}  // namespace

int RunProxy(const ProxyOptions& options) {
  Target target;
  std::string error;
  if (!ParseTarget(options.tool_url, &target, &error)) {
    std::fprintf(stderr, "live_room: %s\n", error.c_str());
    return 1;
  }
  auto writer = SessionWriter::Open(options.record_to, &error);
  if (!writer) {
    std::fprintf(stderr, "live_room: %s\n", error.c_str());
    return 1;
  }
  auto fanout = std::make_shared<Fanout>();
  common::RouteTable routes;
  std::unique_ptr<common::HttpServer> server;
  if (options.serve) {
    RegisterProxy(routes, options.path, fanout);
    server = std::make_unique<common::HttpServer>(routes);
    if (auto bound = server->Bind(options.host, options.port); !bound.ok()) {
      std::fprintf(stderr, "live_room: cannot listen on %s:%u: %s\n", options.host.c_str(), options.port,
                   bound.message().c_str());
      return 1;
    }
  }
  auto link = std::make_shared<ToolLink>(options.tool_url, target, fanout, std::move(writer));
  if (std::string failed = link->Start().get(); !failed.empty()) {
    std::fprintf(stderr, "live_room: %s\n", failed.c_str());
    return 1;
  }
  if (!server) {
    common::Print("recording " + options.tool_url + " into " + options.record_to + "; stop with Ctrl-C");
    common::Signal never;
    never.wait();
    return 0;
  }
  common::Print("live room on ws://" + options.host + ":" + std::to_string(server->port()) + options.path +
                " passing " + options.tool_url + " through, recording to " + options.record_to);
  auto served = server->Serve();
  if (!served.ok()) std::fprintf(stderr, "live_room: %s\n", served.message().c_str());
  return served.ok() ? 0 : 1;
}

}  // namespace live_room
