// input_module: a virtual Modbus input module (or several on one line) on a pseudo-terminal, for
// rehearsals and tests. It prints the device path to configure (or links it under a fixed name),
// answers the controller's polls from its registers, and sends feedback counts, input-bit and
// input-state reports and monitor bytes typed on its console or played from a script.
// See tools/README.md.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common/console.h"
#include "tools/input_module/module.h"
#include "tools/live_room/script.h"
#include "tools/sim_pty/pty.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: input_module [--link PATH] [--monitor-link PATH] [--address N[,N...]] [--script FILE]\n"
    "  --link PATH          reach the input port also under PATH (a symbolic link to the device)\n"
    "  --monitor-link PATH  add a monitor port, reachable under PATH, for `monitor` bytes\n"
    "  --address LIST       the modules' Modbus addresses, comma-separated (default 1)\n"
    "  --script FILE        lines \"<delay ms> <command>\": wait, then run the command\n";

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "input_module: %s\n%s%s\n", why.c_str(), kUsage, input_module::Module::Help());
  std::exit(2);
}

struct Settings {
  std::string link, monitor_link;
  std::vector<std::uint8_t> addresses;
  std::vector<live_room::ScriptEvent> script;
};

std::vector<std::uint8_t> Addresses(const std::string& list) {
  std::vector<std::uint8_t> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    char* end = nullptr;
    long v = std::strtol(item.c_str(), &end, 0);
    if (item.empty() || *end != '\0' || v < 0 || v > 255) Fail("bad address " + item);
    out.push_back(static_cast<std::uint8_t>(v));
  }
  if (out.empty()) Fail("no address");
  return out;
}

Settings Parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail(flag + " needs a value");
      return argv[++i];
    };
    if (flag == "--link") s.link = value();
    else if (flag == "--monitor-link") s.monitor_link = value();
    else if (flag == "--address") s.addresses = Addresses(value());
    else if (flag == "--script") {
      const std::string path = value();
      std::ifstream file(path, std::ios::binary);
      if (!file) Fail("cannot read " + path);
      std::stringstream text;
      text << file.rdbuf();
      std::string error;
      if (!live_room::ParseScript(text.str(), live_room::TimeBase::kDelays, &s.script, &error)) Fail(path + ": " + error);
    } else if (flag == "--help" || flag == "-h") {
      std::printf("%s%s\n", kUsage, input_module::Module::Help());
      std::exit(0);
    } else Fail("unknown option " + flag);
  }
  if (s.addresses.empty()) s.addresses = {1};
  return s;
}

// A pseudo-terminal for the controller to open, linked as `link` when one is given.
sim_pty::Pty OpenLinkedPty(const std::string& link) {
  sim_pty::Pty pty;
  if (auto status = sim_pty::Open(false, &pty); !status.ok()) Fail(status.message());
  if (!link.empty()) {
    if (auto status = sim_pty::Link(pty, link); !status.ok()) Fail(status.message());
  }
  return pty;
}

// Links removed again on the way out (signal handler: only unlink and _Exit).
char g_links[2][512];
void RemoveLinks(int) {
  for (const char* link : g_links) {
    if (link[0] != '\0') ::unlink(link);
  }
  std::_Exit(0);
}
void KeepLink(int slot, const std::string& link) {
  std::snprintf(g_links[slot], sizeof g_links[slot], "%s", link.c_str());
}


}  // namespace

int main(int argc, char** argv) {
  Settings settings = Parse(argc, argv);
  sim_pty::Pty input = OpenLinkedPty(settings.link);
  KeepLink(0, settings.link);
  sim_pty::Pty monitor;
  if (!settings.monitor_link.empty()) {
    monitor = OpenLinkedPty(settings.monitor_link);
    KeepLink(1, settings.monitor_link);
  }
  ::signal(SIGINT, RemoveLinks);
  ::signal(SIGTERM, RemoveLinks);
  ::signal(SIGPIPE, SIG_IGN);
  input_module::Module::Write to_monitor;
  if (monitor.master >= 0) to_monitor = [&](const input_module::Bytes& b) { sim_pty::WriteAll(monitor.master, b); };
  input_module::Module module(
      settings.addresses, [&](const input_module::Bytes& b) { sim_pty::WriteAll(input.master, b); }, to_monitor,
      [](const std::string& line) { common::Print(line); });
  std::string modules;
  for (auto a : settings.addresses) {
    if (!modules.empty()) modules += ',';
    modules += std::to_string(a);
  }
  common::Print("input module " + modules + " on " + input.path + (settings.link.empty() ? "" : ", linked as " + settings.link));
  if (monitor.master >= 0) common::Print("monitor port on " + monitor.path + ", linked as " + settings.monitor_link);

  const Clock::time_point start = Clock::now();
  std::size_t next_event = 0;
  bool console = true;
  std::string typed;
  for (;;) {
    Clock::time_point now = Clock::now();
    auto event_at = [&] { return start + std::chrono::duration_cast<Clock::duration>(settings.script[next_event].at); };
    while (next_event < settings.script.size() && event_at() <= now) {
      if (!module.Command(settings.script[next_event++].message, now)) RemoveLinks(0);
    }
    module.Tick(now);
    std::optional<Clock::time_point> due = module.NextDue();
    if (next_event < settings.script.size()) due = due ? std::min(*due, event_at()) : event_at();
    // The monitor port is written only; its master is polled so bytes the controller might write are drained.
    pollfd fds[3] = {{input.master, POLLIN, 0}, {console ? 0 : -1, POLLIN, 0}, {monitor.master, POLLIN, 0}};
    int ready = ::poll(fds, 3, sim_pty::PollWaitMs(due, now));
    if (ready < 0 && errno == EINTR) continue;
    if (fds[0].revents & POLLIN) {
      input_module::Bytes buf(4096);
      ssize_t n = ::read(input.master, buf.data(), buf.size());
      if (n > 0) {
        buf.resize(static_cast<std::size_t>(n));
        module.Receive(buf, Clock::now());
      }
    }
    if (fds[2].revents & POLLIN) {
      char drain[256];
      (void)!::read(monitor.master, drain, sizeof drain);
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char chunk[1024];
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n <= 0) {
        console = false;  // no console (or it closed): the module runs on by script and polls
        continue;
      }
      typed.append(chunk, static_cast<std::size_t>(n));
      for (auto end = typed.find('\n'); end != std::string::npos; end = typed.find('\n')) {
        std::string line = typed.substr(0, end);
        typed.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!module.Command(line, Clock::now())) RemoveLinks(0);
      }
      if (typed.size() > 4096) typed.clear();
    }
  }
}
