// pinball_machine: a virtual pinball machine on a pseudo-terminal, for rehearsals and tests. It
// prints the device path to put in PinBallSetting.PinBallPort (or links it under a fixed name),
// logs every command the controller sends, acknowledges them, and reports multipliers and round
// results typed on its console, played from a script, or chosen by itself after each launch.
// See tools/README.md.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common/console.h"
#include "tools/live_room/script.h"
#include "tools/pinball_machine/machine.h"
#include "tools/sim_pty/pty.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: pinball_machine [--protocol 0|1] [--link PATH] [--script FILE]\n"
    "                       [--auto win|loss|alternate] [--result-delay MS] [--resend MS] [--no-ack]\n"
    "  --protocol 0|1     0: binary frames (ManufacturerType 0, default); 1: JSON (ManufacturerType 1)\n"
    "  --link PATH        also reach the machine under PATH (a symbolic link to the device)\n"
    "  --script FILE      lines \"<delay ms> <command>\": wait, then run the command\n"
    "  --auto MODE        after each launch report a result by itself: win, loss or alternate\n"
    "  --result-delay MS  launch to automatic result (default 3000)\n"
    "  --resend MS        protocol 0: send an unacknowledged result again after MS (default 1000), 3 times\n"
    "  --no-ack           protocol 0: acknowledge nothing, like a machine whose replies are lost\n"
    "commands on the console or in the script: win | loss | multiplier N | ping | raw HEX | text TEXT |\n"
    "                                           status | help | quit\n";

// A quiet port for this long ends an unfinished message.
constexpr int kQuietMs = 100;
constexpr std::size_t kReadBytes = 4096;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "pinball_machine: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

long Number(const std::string& flag, const std::string& text, long low, long high) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < low || value > high) Fail("bad value for " + flag + ": " + text);
  return value;
}

struct Settings {
  pinball_machine::Options machine;
  std::string link;
  std::vector<live_room::ScriptEvent> script;
};

void LoadScript(const std::string& path, Settings* s) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  std::string error;
  if (!live_room::ParseScript(text.str(), live_room::TimeBase::kDelays, &s->script, &error)) Fail(path + ": " + error);
}

Settings Parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail(flag + " needs a value");
      return argv[++i];
    };
    if (flag == "--protocol") s.machine.protocol = static_cast<int>(Number(flag, value(), 0, 1));
    else if (flag == "--link") s.link = value();
    else if (flag == "--script") LoadScript(value(), &s);
    else if (flag == "--auto") {
      const std::string mode = value();
      if (mode == "win") s.machine.auto_result = pinball_machine::AutoResult::kWin;
      else if (mode == "loss") s.machine.auto_result = pinball_machine::AutoResult::kLoss;
      else if (mode == "alternate") s.machine.auto_result = pinball_machine::AutoResult::kAlternate;
      else Fail("bad value for --auto: " + mode);
    } else if (flag == "--result-delay") s.machine.result_delay = std::chrono::milliseconds(Number(flag, value(), 0, 3600000));
    else if (flag == "--resend") s.machine.resend_after = std::chrono::milliseconds(Number(flag, value(), 1, 3600000));
    else if (flag == "--no-ack") s.machine.acks = false;
    else if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else Fail("unknown option " + flag);
  }
  return s;
}

std::string g_link;  // removed again on the way out
void RemoveLink(int) {
  if (!g_link.empty()) ::unlink(g_link.c_str());
  std::_Exit(0);
}


std::optional<Clock::time_point> Earlier(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings = Parse(argc, argv);
  // The machine's end of a pseudo-terminal; the controller opens its device path.
  sim_pty::Pty pty;
  if (auto status = sim_pty::Open(false, &pty); !status.ok()) Fail(status.message());
  if (!settings.link.empty()) {
    if (auto status = sim_pty::Link(pty, settings.link); !status.ok()) Fail(status.message());
    g_link = settings.link;
    ::signal(SIGINT, RemoveLink);
    ::signal(SIGTERM, RemoveLink);
  }
  ::signal(SIGPIPE, SIG_IGN);
  pinball_machine::Machine machine(
      settings.machine, [&](const pinball::Bytes& bytes) { sim_pty::WriteAll(pty.master, bytes); },
      [](const std::string& line) { common::Print(line); });
  common::Print("pinball machine on " + pty.path + " (protocol " + std::to_string(settings.machine.protocol) + ")" +
                (settings.link.empty() ? "" : ", linked as " + settings.link));

  const Clock::time_point start = Clock::now();
  std::size_t next_event = 0;
  bool console = true;
  bool unfinished = false;  // bytes of a message wait for the rest
  std::string typed;
  for (;;) {
    Clock::time_point now = Clock::now();
    while (next_event < settings.script.size() &&
           start + std::chrono::duration_cast<Clock::duration>(settings.script[next_event].at) <= now) {
      if (!machine.Command(settings.script[next_event++].message, now)) RemoveLink(0);
    }
    machine.Tick(now);
    std::optional<Clock::time_point> due = machine.NextDue();
    if (next_event < settings.script.size())
      due = Earlier(due, start + std::chrono::duration_cast<Clock::duration>(settings.script[next_event].at));
    int wait = sim_pty::PollWaitMs(due, now);
    if (unfinished && (wait < 0 || wait > kQuietMs)) wait = kQuietMs;

    pollfd fds[2] = {{pty.master, POLLIN, 0}, {console ? 0 : -1, POLLIN, 0}};
    int ready = ::poll(fds, 2, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && unfinished) {
      machine.Quiet();
      unfinished = false;
    }
    if (fds[0].revents & POLLIN) {
      std::vector<std::uint8_t> buf(kReadBytes);
      ssize_t n = ::read(pty.master, buf.data(), buf.size());
      if (n > 0) {
        buf.resize(static_cast<std::size_t>(n));
        machine.Receive(buf, Clock::now());
        unfinished = true;
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char chunk[1024];
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n <= 0) {
        console = false;  // no console (or it closed): the machine runs on by script and by itself
        continue;
      }
      typed.append(chunk, static_cast<std::size_t>(n));
      for (auto end = typed.find('\n'); end != std::string::npos; end = typed.find('\n')) {
        std::string line = typed.substr(0, end);
        typed.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!machine.Command(line, Clock::now())) RemoveLink(0);
      }
      if (typed.size() > 4096) typed.clear();
    }
  }
}
