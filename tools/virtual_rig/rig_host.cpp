#include "tools/virtual_rig/rig_host.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>

#include "common/console.h"

namespace virtual_rig {

namespace http = boost::beast::http;

RigHost::RigHost(std::unique_ptr<Rig> rig, std::vector<int> masters, std::FILE* log)
    : rig_(std::move(rig)), masters_(std::move(masters)), log_(log), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void RigHost::ClearWake() {
  std::uint64_t count = 0;
  (void)!::read(wake_fd_, &count, sizeof count);
}

// Runs `call(rig, fx)` under mu_, queues its events on the views, then carries out the rest.
template <class Call>
void RigHost::Run(Call call) {
  Effects fx;
  std::vector<std::shared_ptr<logic::Connection>> lagging;
  {
    std::lock_guard<std::mutex> lock(mu_);
    call(*rig_, &fx);
    for (const auto& viewer : viewers_) {
      // Only this lock's holder writes to a viewer, so a queue with room stays with room.
      if (viewer->PendingWrites() + fx.events.size() >= logic::kConnectionQueueCapacity) {
        lagging.push_back(viewer);
        continue;
      }
      for (const std::string& event : fx.events) (void)viewer->WriteMessage(event);
    }
    for (const auto& viewer : lagging) viewers_.erase(viewer);
  }
  for (const auto& viewer : lagging) viewer->Close();
  Carry(fx);
}

void RigHost::Wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void RigHost::Carry(const Effects& fx) {
  std::lock_guard<std::mutex> lock(out_mu_);
  for (const auto& w : fx.writes) {
    if (w.port < 0 || w.port >= static_cast<int>(masters_.size())) continue;
    const ssize_t n = ::write(masters_[w.port], w.bytes.data(), w.bytes.size());
    if (n != static_cast<ssize_t>(w.bytes.size())) {
      common::Print("port " + std::to_string(w.port) + ": " + std::to_string(w.bytes.size()) +
                    " byte(s) not delivered (nobody reads the port)");
    }
  }
  for (const std::string& line : fx.console) common::Print(line);
  if (log_) {
    for (const std::string& line : fx.frame_log) std::fprintf(log_, "%s\n", line.c_str());
    if (!fx.frame_log.empty()) std::fflush(log_);
  }
}

void RigHost::Receive(int n, const Bytes& bytes) {
  const SteadyTime now = std::chrono::steady_clock::now();
  Run([&](Rig& rig, Effects* fx) { rig.Receive(n, bytes, now, fx); });
}

void RigHost::Tick() {
  const SteadyTime now = std::chrono::steady_clock::now();
  Run([&](Rig& rig, Effects* fx) { rig.Tick(now, fx); });
}

std::optional<SteadyTime> RigHost::NextDue() {
  std::lock_guard<std::mutex> lock(mu_);
  return rig_->NextDue();
}

std::string RigHost::Command(const std::string& line) {
  const SteadyTime now = std::chrono::steady_clock::now();
  std::string reply;
  Run([&](Rig& rig, Effects* fx) { reply = rig.Command(line, now, fx); });
  Wake();
  return reply;
}

void RigHost::Overlay(const std::string& text) {
  const SteadyTime now = std::chrono::steady_clock::now();
  Run([&](Rig& rig, Effects* fx) { rig.Overlay(text, now, fx); });
  Wake();
}

void RigHost::OverlayLink(bool up, const std::string& url) {
  const SteadyTime now = std::chrono::steady_clock::now();
  Run([&](Rig& rig, Effects* fx) { rig.OverlayLink(up, url, now, fx); });
  Wake();
}

std::string RigHost::StateJson() {
  std::lock_guard<std::mutex> lock(mu_);
  return boost::json::serialize(rig_->State(std::chrono::steady_clock::now()));
}

// A new view gets the whole state first, then every event after it (same lock, so none is lost
// or doubled between the two).
void RigHost::AddViewer(const std::shared_ptr<logic::Connection>& viewer) {
  std::lock_guard<std::mutex> lock(mu_);
  boost::json::object state = rig_->State(std::chrono::steady_clock::now());
  state["kind"] = "state";
  (void)viewer->WriteMessage(boost::json::serialize(state));
  viewers_.insert(viewer);
}

void RigHost::Route(common::RouteTable& routes) {
  routes.Handle("/", [](const common::HttpRequest& req) {
    return common::MakeResponse(req, http::status::ok, std::string(RigViewPage()), "text/html; charset=utf-8");
  });
  routes.Handle("/state", [this](const common::HttpRequest& req) {
    return common::MakeResponse(req, http::status::ok, StateJson(), "application/json");
  });
  // Buttons. The custom header keeps other web pages in the browser from pressing them: a page of
  // another origin cannot send it without the rig's consent, which it never gives.
  routes.Handle("/command", [this](const common::HttpRequest& req) {
    if (req.method() != http::verb::post) return common::MakeResponse(req, http::status::method_not_allowed, "POST a command\n", "text/plain");
    if (req["X-Rig"].empty()) return common::MakeResponse(req, http::status::forbidden, "missing X-Rig header\n", "text/plain");
    return common::MakeResponse(req, http::status::ok, Command(req.body()) + "\n", "text/plain; charset=utf-8");
  });
  routes.HandleUpgrade("/ws", [this](boost::asio::ip::tcp::socket socket, common::HttpRequest req) {
    // Only the rig's own page (or a client that is no web page) follows the rig.
    const std::string origin(req[http::field::origin]);
    if (!origin.empty() && origin.rfind("http://127.0.0.1:", 0) != 0 && origin.rfind("http://localhost:", 0) != 0) {
      common::SendAndClose(std::move(socket), common::MakeResponse(req, http::status::forbidden, "", "text/plain"));
      return;
    }
    boost::system::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    // Changes are small and come in pairs (the frame, the device): without this the second waits
    // for the browser's delayed acknowledgement of the first.
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
    logic::Connection::Events events;
    events.opened = [this](const std::shared_ptr<logic::Connection>& c) { AddViewer(c); };
    events.received = [](const std::shared_ptr<logic::Connection>&, std::string) { return false; };
    events.ended = [this](const std::shared_ptr<logic::Connection>& c, bool) {
      std::lock_guard<std::mutex> lock(mu_);
      viewers_.erase(c);
    };
    logic::Connection::InitConnection(std::move(socket), req, peer, logic::ConnectionTimeouts{}, std::move(events));
  });
}

}  // namespace virtual_rig
