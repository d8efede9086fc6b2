// virtual_rig: the whole studio rig on pseudo-terminals, for rehearsals and tests. It reads a
// liveData.json, plays the device behind every serial port it names (relay boards, regulators,
// LED displays, input modules, the pinball machine, the monitor port), writes a copy of the file
// pointing the controller at them, and serves a live view of the rig with buttons for its inputs.
// See tools/README.md.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/console.h"
#include "common/http_server.h"
#include "common/task.h"
#include "tools/sim_pty/pty.h"
#include "tools/virtual_rig/overlay_feed.h"
#include "tools/virtual_rig/rig_host.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: virtual_rig --config PATH/liveData.json --dir DIR [--http PORT] [--overlay URL] [--log FILE]\n"
    "                   [--pinball-auto win|loss|alternate] [--result-delay MS] [--name-unnamed]\n"
    "  --config FILE   the configuration to play (read only, never written)\n"
    "  --dir DIR       where DIR/liveData.json (pointing at the rig) and the links DIR/ports/<n> go\n"
    "  --http PORT     the rig view on http://127.0.0.1:PORT/ (default 7790; 0 picks a free port)\n"
    "  --overlay URL   the controller's overlay server (default ws://127.0.0.1:7777/)\n"
    "  --log FILE      append every frame received: <port n>\\t<ms since start>\\t<hex>\n"
    "  --pinball-auto MODE  the pinball machine reports a result by itself after each launch\n"
    "  --result-delay MS    launch to automatic result (default 3000)\n"
    "  --name-unnamed  serial entries that name no port get a port of the rig too\n";

constexpr std::uint16_t kDefaultHttpPort = 7790;
constexpr std::size_t kReadBytes = 4096;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "virtual_rig: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

struct Settings {
  std::string config, dir, overlay = "ws://127.0.0.1:7777/", log;
  std::uint16_t http = kDefaultHttpPort;
  bool name_unnamed = false;
  virtual_rig::RigOptions rig;
};

long Number(const std::string& flag, const std::string& text, long low, long high) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < low || v > high) Fail("bad value for " + flag + ": " + text);
  return v;
}

Settings Parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail(flag + " needs a value");
      return argv[++i];
    };
    if (flag == "--config") s.config = value();
    else if (flag == "--dir") s.dir = value();
    else if (flag == "--http") s.http = static_cast<std::uint16_t>(Number(flag, value(), 0, 65535));
    else if (flag == "--overlay") s.overlay = value();
    else if (flag == "--log") s.log = value();
    else if (flag == "--name-unnamed") s.name_unnamed = true;
    else if (flag == "--result-delay") s.rig.pinball_result_delay = std::chrono::milliseconds(Number(flag, value(), 0, 3600000));
    else if (flag == "--pinball-auto") {
      const std::string mode = value();
      if (mode == "win") s.rig.pinball_auto = pinball_machine::AutoResult::kWin;
      else if (mode == "loss") s.rig.pinball_auto = pinball_machine::AutoResult::kLoss;
      else if (mode == "alternate") s.rig.pinball_auto = pinball_machine::AutoResult::kAlternate;
      else Fail("--pinball-auto: win, loss or alternate");
    } else if (flag == "--help" || flag == "-h") {
      std::printf("%s%s\n", kUsage, virtual_rig::Rig::Help());
      std::exit(0);
    } else {
      Fail("unknown option " + flag);
    }
  }
  if (s.config.empty() || s.dir.empty()) Fail("--config and --dir are needed");
  return s;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Temporary file and rename, so a reader never sees half a file.
void WriteAtomically(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) Fail("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) Fail("cannot write " + path.string() + ": " + ec.message());
}

std::vector<std::string> g_links;  // removed on the way out

[[noreturn]] void Stop(int code) {
  for (const auto& link : g_links) ::unlink(link.c_str());
  common::Print("rig stopped");
  std::fflush(nullptr);
  std::_Exit(code);
}


// A pty per port, linked as dir/ports/<n>; the links' paths by port. The masters are
// non-blocking, so bytes nobody reads are dropped instead of stalling the rig.
std::vector<sim_pty::Pty> OpenPorts(const virtual_rig::RigPlan& plan, const fs::path& dir, std::vector<std::string>* paths) {
  std::vector<sim_pty::Pty> ptys;
  for (const auto& port : plan.ports) {
    ptys.emplace_back();
    if (auto status = sim_pty::Open(true, &ptys.back()); !status.ok()) Fail(status.message());
    const std::string link = (dir / "ports" / std::to_string(port.n)).string();
    if (auto status = sim_pty::Link(ptys.back(), link); !status.ok()) Fail(status.message());
    g_links.push_back(link);
    paths->push_back(link);
  }
  return ptys;
}

void PrintPorts(const virtual_rig::RigPlan& plan, const std::vector<std::string>& paths, const std::vector<sim_pty::Pty>& ptys) {
  for (const auto& port : plan.ports) {
    std::string what = port.pinball ? "pinball machine" : port.monitor ? "monitor port" : "";
    for (const auto& desc : port.descs) what += (what.empty() ? "" : ", ") + (desc.empty() ? "port" : desc);
    common::Print("port " + std::to_string(port.n) + " " + port.name + " -> " + paths[port.n] + " (" + ptys[port.n].path +
                  (what.empty() ? "" : ", " + what) + ")");
  }
}

// Complete lines typed on the console become commands; false once the console is gone.
bool ReadConsole(virtual_rig::RigHost& host, std::string& typed) {
  char chunk[1024];
  const ssize_t got = ::read(0, chunk, sizeof chunk);
  if (got <= 0) return false;
  typed.append(chunk, static_cast<std::size_t>(got));
  for (auto end = typed.find('\n'); end != std::string::npos; end = typed.find('\n')) {
    std::string line = typed.substr(0, end);
    typed.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "quit") Stop(0);
    const std::string reply = host.Command(line);
    if (!reply.empty()) common::Print(reply);
  }
  if (typed.size() > 4096) typed.clear();
  return true;
}

// The port loop, for good: every pty, the console, the signals and the wake-ups of other tasks,
// with the rig's timers in between.
[[noreturn]] void PortLoop(virtual_rig::RigHost& host, const std::vector<int>& masters, int signals) {
  std::vector<pollfd> fds;
  for (int master : masters) fds.push_back({master, POLLIN, 0});
  fds.push_back({0, POLLIN, 0});
  fds.push_back({signals, POLLIN, 0});
  fds.push_back({host.wake_fd(), POLLIN, 0});
  const std::size_t console = masters.size(), signal_at = masters.size() + 1, wake_at = masters.size() + 2;
  std::string typed;
  for (;;) {
    host.Tick();
    const int ready = ::poll(fds.data(), fds.size(), sim_pty::PollWaitMs(host.NextDue(), std::chrono::steady_clock::now()));
    if (ready < 0 && errno == EINTR) continue;
    if (fds[signal_at].revents & POLLIN) Stop(0);
    if (fds[wake_at].revents & POLLIN) host.ClearWake();
    for (std::size_t n = 0; n < masters.size(); ++n) {
      if (!(fds[n].revents & POLLIN)) continue;
      virtual_rig::Bytes buf(kReadBytes);
      const ssize_t got = ::read(masters[n], buf.data(), buf.size());
      if (got <= 0) continue;
      buf.resize(static_cast<std::size_t>(got));
      host.Receive(static_cast<int>(n), buf);
    }
    // Without a console the rig runs on by the view and the controller.
    if ((fds[console].revents & (POLLIN | POLLHUP)) && !ReadConsole(host, typed)) fds[console].fd = -1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The signals arrive through a descriptor of the port loop, never in another thread.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const int signals = ::signalfd(-1, &stop, SFD_CLOEXEC);

  const Settings settings = Parse(argc, argv);
  virtual_rig::OverlayTarget overlay;
  if (auto status = virtual_rig::ParseOverlayUrl(settings.overlay, &overlay); !status.ok()) Fail(status.message());
  std::string text = ReadText(settings.config);
  if (settings.name_unnamed) {
    if (auto status = virtual_rig::NameUnnamedPorts(std::string(text), &text); !status.ok()) Fail(status.message());
  }
  virtual_rig::RigPlan plan;
  if (auto status = virtual_rig::LoadPlan(text, &plan); !status.ok()) Fail(status.message());

  std::error_code ec;
  const fs::path dir = fs::absolute(settings.dir);
  const fs::path rewritten = dir / "liveData.json";
  if (fs::exists(rewritten) && fs::equivalent(rewritten, settings.config, ec)) {
    Fail("--dir must not hold the configuration itself: the rig never writes " + settings.config);
  }
  fs::create_directories(dir / "ports", ec);
  if (ec) Fail("cannot make " + (dir / "ports").string() + ": " + ec.message());
  std::FILE* log = nullptr;
  if (!settings.log.empty() && !(log = std::fopen(settings.log.c_str(), "a"))) Fail("cannot open " + settings.log);

  std::vector<std::string> paths;
  const std::vector<sim_pty::Pty> ptys = OpenPorts(plan, dir, &paths);
  std::string copy;
  if (auto status = virtual_rig::RewriteConfig(text, plan, paths, &copy); !status.ok()) Fail(status.message());
  WriteAtomically(rewritten, copy);

  auto rig = std::make_unique<virtual_rig::Rig>(plan, settings.rig, std::chrono::steady_clock::now());
  std::vector<int> masters;
  for (std::size_t n = 0; n < ptys.size(); ++n) {
    rig->SetPaths(static_cast<int>(n), paths[n], ptys[n].path);
    masters.push_back(ptys[n].master);
  }
  virtual_rig::RigHost host(std::move(rig), masters, log);
  common::RouteTable routes;
  host.Route(routes);
  common::HttpServer server(routes);
  if (auto status = server.Bind("127.0.0.1", settings.http); !status.ok()) {
    common::Print("rig view: cannot listen on 127.0.0.1:" + std::to_string(settings.http) + ": " + status.message());
    Stop(2);
  }
  common::spawn_long_lived("rig view", "accepts the view's connections", [&server] { (void)server.Serve(); });

  PrintPorts(plan, paths, ptys);
  common::Print("rig ready: " + rewritten.string());
  common::Print("rig view: http://127.0.0.1:" + std::to_string(server.port()) + "/");
  virtual_rig::StartOverlayFeed(
      overlay, [&host](const std::string& message) { host.Overlay(message); },
      [&host, url = overlay.url](bool up) { host.OverlayLink(up, url); });

  PortLoop(host, masters, signals);
}
