// live_room: a simulated live room for rehearsals and tests. Serves a WebSocket that plays a
// script or a recorded session of live events to each viewer that connects, then holds, closes
// or drops the connection; or refuses or stalls every upgrade. Or stands between a real live-data
// tool and the controller, passing its messages through and recording them into a session file,
// or only records such a tool. See tools/README.md.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "common/console.h"
#include "common/http_server.h"
#include "tools/live_room/proxy.h"
#include "tools/live_room/room.h"

namespace {

constexpr const char* kUsage =
    "usage: live_room [--port N] [--host ADDR] [--path /PATH]\n"
    "                 [--script FILE | --session FILE] [--speed X] [--rounds N | --loop]\n"
    "                 [--close CODE|none | --drop] [--refuse | --stall] [--binary]\n"
    "       live_room --proxy ws://TOOL --record FILE [--port N] [--host ADDR] [--path /PATH]\n"
    "       live_room --record FILE --from ws://TOOL\n"
    "  --port N        port to listen on (default 8888; 0 picks a free one)\n"
    "  --host ADDR     address to listen on (default 127.0.0.1)\n"
    "  --path /PATH    WebSocket path (default /)\n"
    "  --script FILE   lines \"<delay ms> <message>\": wait, then send\n"
    "  --session FILE  lines \"<ms since start> <message>\": a recorded session\n"
    "  --speed X       play X times faster (default 1); --speed max sends each event once the last is out\n"
    "  --rounds N      play the events N times (default 1); --loop plays them for ever\n"
    "  --close CODE    after the last event send a close message with CODE, or with none\n"
    "  --drop          after the last event cut the connection without a close message\n"
    "  --refuse        answer every upgrade with 503\n"
    "  --stall         accept TCP, read the upgrade request and never answer it\n"
    "  --binary        send binary frames instead of text\n"
    "  --proxy URL     serve the messages of the live-data tool at URL, unchanged, and record them\n"
    "                  into the session file given by --record, until Ctrl-C\n"
    "  --record FILE   with --from URL: only record the tool at URL into FILE, until Ctrl-C\n";

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "live_room: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

long Number(const std::string& flag, const std::string& text, long low, long high) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < low || value > high) Fail("bad value for " + flag + ": " + text);
  return value;
}

struct Settings {
  std::string record_to;    // --record: the session file of --proxy or --from
  std::string record_from;  // --from: record only
  std::string proxy;        // --proxy: pass the tool's messages through
  std::string host = "127.0.0.1";
  std::uint16_t port = 8888;
  live_room::RoomOptions room;
};

void LoadEvents(const std::string& path, live_room::TimeBase base, Settings* settings) {
  std::string error;
  if (!live_room::ParseScript(ReadWhole(path), base, &settings->room.events, &error)) Fail(path + ": " + error);
}

Settings Parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail(flag + " needs a value");
      return argv[++i];
    };
    if (flag == "--port") s.port = static_cast<std::uint16_t>(Number(flag, value(), 0, 65535));
    else if (flag == "--host") s.host = value();
    else if (flag == "--path") s.room.path = value();
    else if (flag == "--script") LoadEvents(value(), live_room::TimeBase::kDelays, &s);
    else if (flag == "--session") LoadEvents(value(), live_room::TimeBase::kOffsets, &s);
    else if (flag == "--speed") {
      std::string text = value();
      // Flat out: every wait is zero, so each event leaves as soon as the one before is written.
      s.room.speed = text == "max" ? std::numeric_limits<double>::infinity() : std::strtod(text.c_str(), nullptr);
      if (!(s.room.speed > 0)) Fail("bad value for --speed: " + text);
    } else if (flag == "--rounds") s.room.rounds = static_cast<int>(Number(flag, value(), 1, 1 << 30));
    else if (flag == "--loop") s.room.rounds = 0;
    else if (flag == "--close") {
      s.room.ending = live_room::Ending::kClose;
      std::string code = value();
      if (code != "none") s.room.close_code = static_cast<std::uint16_t>(Number(flag, code, 1000, 4999));
    } else if (flag == "--drop") s.room.ending = live_room::Ending::kDrop;
    else if (flag == "--refuse") s.room.upgrade = live_room::Upgrade::kRefuse;
    else if (flag == "--stall") s.room.upgrade = live_room::Upgrade::kStall;
    else if (flag == "--binary") s.room.binary = true;
    else if (flag == "--record") s.record_to = value();
    else if (flag == "--from") s.record_from = value();
    else if (flag == "--proxy") s.proxy = value();
    else if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else Fail("unknown option " + flag);
  }
  if (!s.proxy.empty() && !s.record_from.empty()) Fail("--proxy and --from do not go together");
  if (s.record_to.empty() != (s.record_from.empty() && s.proxy.empty())) Fail("--record goes with --from or --proxy");
  if (s.room.path.empty() || s.room.path[0] != '/') Fail("--path must start with /");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings = Parse(argc, argv);
  if (!settings.record_to.empty()) {
    live_room::ProxyOptions proxy;
    proxy.tool_url = settings.proxy.empty() ? settings.record_from : settings.proxy;
    proxy.record_to = settings.record_to;
    proxy.serve = !settings.proxy.empty();
    proxy.host = settings.host;
    proxy.port = settings.port;
    proxy.path = settings.room.path;
    return live_room::RunProxy(proxy);
  }
  const std::size_t events = settings.room.events.size();
  const std::string path = settings.room.path;
  common::RouteTable routes;
  live_room::RegisterRoom(routes, std::move(settings.room));
  common::HttpServer server(routes);
  if (auto bound = server.Bind(settings.host, settings.port); !bound.ok()) {
    std::fprintf(stderr, "live_room: cannot listen on %s:%u: %s\n", settings.host.c_str(), settings.port,
                 bound.message().c_str());
    return 1;
  }
  common::Print("live room on ws://" + settings.host + ":" + std::to_string(server.port()) + path + " with " +
                std::to_string(events) + " events");
  auto served = server.Serve();
  if (!served.ok()) std::fprintf(stderr, "live_room: %s\n", served.message().c_str());
  return served.ok() ? 0 : 1;
}
