#include "controller/logic/LiveWebSoket.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/url/parse.hpp>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <random>

#include "common/console.h"
#include "common/net.h"
#include "common/task.h"
#include "common/text_as_binary.h"

namespace logic {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using common::TextAsBinary;
using common::Clock;
using common::Status;

common::Clock::duration ReconnectDelay(std::chrono::milliseconds base, int attempt, double u) {
  using Ms = std::chrono::duration<double, std::milli>;
  const Ms cap = kMaxReconnectDelay;
  Ms delay = Ms(base);
  for (int i = 0; i < attempt && delay < cap; ++i) delay *= 2;
  delay = std::min(delay, cap);
  delay += delay * (u / 2) - delay / 4;
  return std::chrono::duration_cast<Clock::duration>(delay);
}

namespace {

double UniformJitter() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(random);
}

// How a close code reads in the log, after the form "websocket: close 1000 (normal)".
std::string DescribeClose(int code) {
  const char* name = code == 1000   ? "normal"
                     : code == 1001 ? "going away"
                     : code == 1005 ? "no status"
                     : code == 1006 ? "abnormal closure"
                     : code == 1009 ? "message too big"
                     : code == 1011 ? "internal server error"
                                    : "";
  std::string text = "websocket: close " + std::to_string(code);
  return *name ? text + " (" + name + ")" : text;
}

// Closes a source may end with that count as an ordinary end of the session, not an error.
bool IsNormalClose(int code) { return code == 1000 || code == 1001 || code == 1005; }

struct Target {
  std::string host;
  std::string port;
  std::string path;  // with the query
};

// Only plain ws:// addresses: the sources are local programs.
bool ParseTarget(const std::string& url, Target* target, std::string* why) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    *why = "malformed address: " + parsed.error().message();
    return false;
  }
  if (parsed->scheme() != "ws") {
    *why = "unsupported scheme \"" + std::string(parsed->scheme()) + "\" (only ws:// is supported)";
    return false;
  }
  target->host = std::string(parsed->encoded_host());
  if (target->host.empty()) {
    *why = "address without a host";
    return false;
  }
  target->port = parsed->has_port() ? std::string(parsed->port()) : "80";
  target->path = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) target->path += "?" + std::string(parsed->encoded_query());
  return true;
}

}  // namespace

// One WebSocket connection to a source. Its socket and resolver belong to a strand; blocking
// tasks drive it one operation at a time through Await, which gives up at a Clock deadline.
// After Abort (any thread) every operation in flight or started later fails at once; a link
// that timed out or was aborted is never used again.
class LiveLink : public std::enable_shared_from_this<LiveLink> {
 public:
  LiveLink()
      : strand_(asio::make_strand(common::NetContext())), resolver_(strand_), ws_(TextAsBinary(tcp::socket(strand_))) {
    ws_.read_message_max(kMaxLiveMessage);
  }

  // Resolves, connects and upgrades, all by `deadline`.
  Status Dial(const std::string& url, Clock::time_point deadline) {
    Target target;
    std::string why;
    if (!ParseTarget(url, &target, &why)) return Status::Error("dial " + url + ": " + why);
    auto resolved = Await(deadline, [this, target](const std::shared_ptr<Pending>& p) {
      resolver_.async_resolve(target.host, target.port, [p](beast::error_code ec, tcp::resolver::results_type r) {
        p->endpoints = std::move(r);
        p->Finish(ec);
      });
    });
    if (resolved->ec) return DialError(url, resolved->ec);
    beast::error_code ec = asio::error::host_not_found;
    for (const auto& entry : resolved->endpoints) {
      tcp::endpoint endpoint = entry.endpoint();
      ec = Await(deadline, [this, endpoint](const std::shared_ptr<Pending>& p) {
             beast::error_code ignored;
             beast::get_lowest_layer(ws_).close(ignored);
             if (auto opened = common::OpenCloseOnExec(beast::get_lowest_layer(ws_), endpoint.protocol())) return p->Finish(opened);
             beast::get_lowest_layer(ws_).async_connect(endpoint, [p](beast::error_code e) { p->Finish(e); });
           })->ec;
      if (!ec || ec == asio::error::timed_out || ec == asio::error::operation_aborted) break;
    }
    if (ec) return DialError(url, ec);
    const std::string host = target.host + ":" + target.port;
    ec = Await(deadline, [this, host, path = target.path](const std::shared_ptr<Pending>& p) {
           ws_.async_handshake(host, path, [p](beast::error_code e) { p->Finish(e); });
         })->ec;
    return ec ? DialError(url, ec) : Status::OK();
  }

  struct ReadResult {
    beast::error_code ec;
    int closeCode = 0;  // when ec is websocket::error::closed: the code the source sent (1005 for none)
    std::string message;
  };

  // The next message, the error that ended the connection, or timed_out (the link aborted) when
  // none came by `deadline`. One task reads at a time.
  ReadResult Read(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(inbox_.mu);
    KeepReading();
    if (!Clock::wait_until(lock, inbox_.cv, deadline, [&] { return !inbox_.messages.empty() || inbox_.ended; })) {
      lock.unlock();
      Abort();
      return ReadResult{asio::error::timed_out, 0, {}};
    }
    if (inbox_.messages.empty()) return ReadResult{inbox_.ec, inbox_.closeCode, {}};
    std::string message = std::move(inbox_.messages.front());
    inbox_.messages.pop_front();
    inbox_.bytes -= message.size();
    KeepReading();
    return ReadResult{{}, 0, std::move(message)};
  }

  // Starts the closing handshake with status 1000 and closes the socket once it is done or
  // `deadline` has passed.
  beast::error_code CloseNormal(Clock::time_point deadline) {
    auto ec = Await(deadline, [this](const std::shared_ptr<Pending>& p) {
                ws_.async_close(websocket::close_code::normal, [p](beast::error_code e) { p->Finish(e); });
              })->ec;
    Abort();
    return ec;
  }

  // Closes the socket and cancels a resolve: every operation ends. Any thread; idempotent.
  void Abort() {
    asio::dispatch(strand_, [self = shared_from_this()] {
      self->aborted_ = true;
      self->resolver_.cancel();
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).close(ignored);
    });
  }

 private:
  // A read buffer grown past this by a large message is given back afterwards.
  static constexpr std::size_t kKeptReadBuffer = 64 * 1024;
  // Read-ahead: the strand keeps a read going while fewer messages (and bytes) than these wait
  // for the reading task, so a busy source costs that task one wake per burst instead of a
  // hand-off to the network thread and back per message. A full inbox stops reading, which holds
  // the source back as before.
  static constexpr std::size_t kReadAheadMessages = 64;
  static constexpr std::size_t kReadAheadBytes = 1 << 20;

  // Messages read ahead, shared by the strand (which fills it) and the reading task.
  struct Inbox {
    std::mutex mu;
    std::condition_variable cv;        // notified under mu when a message or the end arrives
    std::deque<std::string> messages;  // guarded by mu
    std::size_t bytes = 0;             // guarded by mu: the size of `messages`
    bool reading = false;              // guarded by mu: the strand's read loop runs
    bool ended = false;                // guarded by mu: the connection failed; ec and closeCode say how
    beast::error_code ec;              // guarded by mu
    int closeCode = 0;                 // guarded by mu
    bool Full() const { return messages.size() >= kReadAheadMessages || bytes >= kReadAheadBytes; }
  };

  // Requires inbox_.mu held. Starts the strand's read loop unless it runs, has ended or is full.
  void KeepReading() {
    if (inbox_.reading || inbox_.ended || inbox_.Full()) return;
    inbox_.reading = true;
    asio::dispatch(strand_, [self = shared_from_this()] { self->ReadNext(); });
  }

  // Strand only: one read; the completion queues the message and reads on while there is room.
  void ReadNext() {
    if (aborted_) return EndReading(asio::error::operation_aborted);
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) return EndReading(ec);
    std::string message = beast::buffers_to_string(buffer_.data());
    buffer_.clear();
    if (buffer_.capacity() > kKeptReadBuffer) buffer_.shrink_to_fit();
    bool more = false;
    {
      std::lock_guard<std::mutex> lock(inbox_.mu);
      inbox_.bytes += message.size();
      inbox_.messages.push_back(std::move(message));
      more = !inbox_.Full();
      inbox_.reading = more;
      inbox_.cv.notify_one();
    }
    if (more) ReadNext();
  }

  // Strand only.
  void EndReading(beast::error_code ec) {
    buffer_.clear();
    const int code = ws_.reason().code;
    std::lock_guard<std::mutex> lock(inbox_.mu);
    inbox_.ended = true;
    inbox_.reading = false;
    inbox_.ec = ec;
    inbox_.closeCode = code == websocket::close_code::none ? 1005 : code;
    inbox_.cv.notify_one();
  }

  // One operation's outcome, shared by the waiting task and the completion on the strand.
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;  // notified under mu
    bool done = false;           // guarded by mu
    beast::error_code ec;        // written before done is set; read after
    tcp::resolver::results_type endpoints;

    void Finish(beast::error_code e) {
      std::lock_guard<std::mutex> lock(mu);
      if (done) return;
      ec = e;
      done = true;
      cv.notify_all();
    }
  };

  // Starts `initiate(pending)` on the strand and waits for the operation or the deadline. At the
  // deadline it aborts the link and returns timed_out without waiting further: the late
  // completion only touches the shared Pending and this link, which the handler keeps alive.
  template <class Initiate>
  std::shared_ptr<Pending> Await(Clock::time_point deadline, Initiate initiate) {
    auto p = std::make_shared<Pending>();
    asio::dispatch(strand_, [self = shared_from_this(), p, initiate = std::move(initiate)]() mutable {
      if (self->aborted_) return p->Finish(asio::error::operation_aborted);
      initiate(p);
    });
    std::unique_lock<std::mutex> lock(p->mu);
    if (Clock::wait_until(lock, p->cv, deadline, [&] { return p->done; })) return p;
    lock.unlock();
    Abort();
    auto expired = std::make_shared<Pending>();
    expired->Finish(asio::error::timed_out);
    return expired;
  }

  static Status DialError(const std::string& url, const beast::error_code& ec) {
    if (ec == asio::error::timed_out) return Status::Error("dial " + url + ": no WebSocket upgrade within the time-out");
    return Status::Error("dial " + url + ": " + ec.message());
  }

  asio::strand<asio::io_context::executor_type> strand_;
  tcp::resolver resolver_;                  // strand only
  websocket::stream<TextAsBinary> ws_;     // strand only
  beast::flat_buffer buffer_;               // strand only
  Inbox inbox_;
  bool aborted_ = false;                    // strand only
};

// ---- the client ----

std::shared_ptr<ReconnectingClient> ReconnectingClient::Create(std::string url, ReconnectingClientOptions options) {
  return std::shared_ptr<ReconnectingClient>(new ReconnectingClient(std::move(url), std::move(options)));
}

ReconnectingClient::ReconnectingClient(std::string u, ReconnectingClientOptions options)
    : url(std::move(u)), options_(std::move(options)) {}

Status ReconnectingClient::Connect() {
  auto link = std::make_shared<LiveLink>();
  {
    std::lock_guard<std::mutex> lock(mu);
    if (isConnected) return Status::OK();
    if (stopCh.fired()) return Status::Error("dial " + url + ": the client is closed");
    dialing_.push_back(link);  // Close aborts it
  }
  Status dialed = link->Dial(url, Clock::now() + options_.handshakeTimeout);
  bool installed = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Close takes the whole list: the link may be gone from it already.
    if (auto it = std::find(dialing_.begin(), dialing_.end(), link); it != dialing_.end()) dialing_.erase(it);
    // Close may have run during the dial: a reader started now would outlive it.
    if (dialed.ok() && stopCh.fired()) dialed = Status::Error("dial " + url + ": the client is closed");
    if (dialed.ok() && !isConnected) {
      conn = link;
      isConnected = true;
      attempt_ = 0;
      gaveUp_ = false;
      installed = true;
    }
  }
  if (!installed) {
    link->Abort();  // failed, or another dial won meanwhile
    return dialed;
  }
  common::LogLine("WebSocket连接成功");
  if (!common::spawn([self = shared_from_this(), link] { self->ReadMessages(link); })) {
    common::LogLine("WebSocket: no task for the reader of " + url + ", dropping the connection");
    HandleDisconnect(link);
    return Status::OK();
  }
  Notify(options_.onConnected);
  return Status::OK();
}

Status ReconnectingClient::Close() {
  stopCh.fire();
  std::shared_ptr<LiveLink> link;
  std::vector<std::shared_ptr<LiveLink>> dials;
  {
    std::lock_guard<std::mutex> lock(mu);
    dials.swap(dialing_);
    if (isConnected) link = std::move(conn);
    conn.reset();
    isConnected = false;
  }
  for (auto& dial : dials) dial->Abort();
  if (!link) return Status::OK();
  beast::error_code ec = link->CloseNormal(Clock::now() + kCloseWriteDeadline);
  common::LogLine("WebSocket连接已关闭");
  Notify(options_.onDisconnected);
  return ec ? Status::Error("close " + url + ": " + ec.message()) : Status::OK();
}

ReconnectingClientState ReconnectingClient::State() const {
  std::lock_guard<std::mutex> lock(mu);
  return ReconnectingClientState{isConnected, attempt_, options_.maxReconnectAttempts, gaveUp_, stopCh.fired(),
                                 messages_};
}

void ReconnectingClient::ReadMessages(std::shared_ptr<LiveLink> link) {
  for (;;) {
    if (stopCh.fired()) return;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!isConnected || conn != link) return;
    }
    LiveLink::ReadResult read = link->Read(Clock::now() + kReadDeadline);
    if (stopCh.fired()) return;  // Close ended the read: not a break
    if (read.ec) {
      bool closed = read.ec == websocket::error::closed;
      if (closed && IsNormalClose(read.closeCode)) {
        common::LogLine("连接正常关闭: " + DescribeClose(read.closeCode));
      } else {
        std::string why = closed                               ? DescribeClose(read.closeCode)
                          : read.ec == asio::error::timed_out ? "read " + url + ": no message for 30 minutes"
                                                               : "read " + url + ": " + read.ec.message();
        common::LogLine("读取消息错误: " + why);
        NotifyError(Status::Error(why));
      }
      return HandleDisconnect(link);
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      ++messages_;
    }
    if (!options_.onMessage) {
      common::LogLine("收到消息: " + read.message);
      continue;
    }
    // The reader must survive a faulty handler: without it the source would go silent for good.
    try {
      options_.onMessage(std::move(read.message));
    } catch (const std::exception& e) {
      common::LogLine(std::string("WebSocket: message handler failed: ") + e.what());
    }
  }
}

void ReconnectingClient::HandleDisconnect(const std::shared_ptr<LiveLink>& link) {
  bool wasConnected = false;
  bool startReconnect = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (isConnected && conn == link) {
      isConnected = false;
      conn.reset();
      wasConnected = true;
      ++outage_;
      attempt_ = 0;
      startReconnect = !reconnecting_;
      reconnecting_ = true;
    }
  }
  link->Abort();
  if (!wasConnected) return;  // a break is handled once
  common::LogLine("WebSocket连接已断开");
  Notify(options_.onDisconnected);
  reconnectCh.try_put(1);
  if (!startReconnect) return;  // the running reconnect task takes up the new outage
  if (!common::spawn([self = shared_from_this()] { self->Reconnect(); })) {
    std::lock_guard<std::mutex> lock(mu);
    reconnecting_ = false;
    common::LogLine("WebSocket: no task to reconnect " + url);
  }
}

void ReconnectingClient::Reconnect() {
  std::uint64_t outage = 0;
  int attempt = 0;
  for (;;) {
    bool giveUp = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopCh.fired() || isConnected) {
        reconnecting_ = false;
        return;
      }
      if (outage_ != outage) {  // a break after a dial of ours succeeded: a new outage
        outage = outage_;
        attempt = 0;
      }
      giveUp = attempt >= options_.maxReconnectAttempts;
      gaveUp_ = giveUp;
      if (giveUp) reconnecting_ = false;
      else attempt_ = ++attempt;
    }
    if (giveUp) {
      common::LogLine("达到最大重连次数 " + std::to_string(options_.maxReconnectAttempts) + "，停止重连");
      return;
    }
    Clock::duration delay = ReconnectDelay(options_.reconnectDelay, attempt - 1, UniformJitter());
    char line[96];
    std::snprintf(line, sizeof line, "%.2f 秒后尝试重连 (第 %d 次)...",
                  std::chrono::duration<double>(delay).count(), attempt);
    common::LogLine(line);
    if (stopCh.wait_for(delay)) continue;  // the check above ends the task
    Status dialed = Connect();
    if (dialed.ok()) {
      common::LogLine("重连成功");
      continue;
    }
    if (stopCh.fired()) continue;
    common::LogLine("重连失败: " + dialed.message());
    NotifyError(Status::Error("重连失败: " + dialed.message()));
  }
}

void ReconnectingClient::Notify(const std::function<void()>& fn) {
  if (fn) common::spawn(fn);
}

void ReconnectingClient::NotifyError(const Status& error) {
  if (options_.onError) common::spawn([fn = options_.onError, error] { fn(error); });
}

}  // namespace logic
