#include "controller/app/diagnostics.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "common/http_server.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/live_sources.h"
#include "controller/logic/mqtt_dispatch.h"
#include "controller/logic/mqtt_link.h"
#include "controller/logic/word_game.h"

namespace app {
namespace {

// The whole of /proc/self/status, read close-on-exec (a stream would leave the descriptor to any
// program started meanwhile).
std::string ProcessStatus() {
  std::string text;
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

std::int64_t StatusField(const std::string& field) {
  std::istringstream in(ProcessStatus());
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return 0;
}

std::string Row(const std::string& name, const std::string& value) {
  return "<tr><th>" + name + "</th><td>" + value + "</td></tr>\n";
}

// What the loaded liveData.json set up, so an operator can see the file took effect.
std::string ConfigurationRows() {
  if (!SettingLoaded.load(std::memory_order_acquire)) return Row("liveData.json", "loading");
  const auto& s = SettingModel;
  std::size_t linkages = 0;
  for (const auto& port : s.SerialSettings) linkages += port.KeyBoardLinkages.size();
  return Row("serial ports", std::to_string(s.SerialSettings.size())) +
         Row("serial key linkages", std::to_string(linkages)) +
         Row("live-data sources", std::to_string(s.WebSoketLiveDatas.size())) +
         Row("timed executions", std::to_string(s.TimedExecutions.size()));
}

std::string HtmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string ProcessRows() {
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(common::Clock::now() - StartTime).count();
  return Row("process id", std::to_string(::getpid())) + Row("uptime (s)", std::to_string(uptime)) +
         Row("resident memory (KiB)", std::to_string(ResidentKiB())) +
         Row("peak resident memory (KiB)", std::to_string(PeakResidentKiB())) + Row("threads", std::to_string(ThreadCount()));
}

// The pool with its limits: a backlog or refusals mean tasks waited for, or never got, a thread.
std::string PoolRows() {
  auto pool = common::pool_stats();
  return Row("pool threads", std::to_string(pool.threads) + " of at most " + std::to_string(common::kMaxPoolThreads)) +
         Row("running tasks", std::to_string(pool.running())) + Row("idle pool threads", std::to_string(pool.idle)) +
         Row("peak pool threads", std::to_string(pool.peak_threads)) +
         Row("tasks waiting for a thread", std::to_string(pool.backlog) + " (" + std::to_string(pool.waited) + " ever)") +
         Row("tasks refused", std::to_string(pool.refused)) +
         Row("threads the system refused", std::to_string(pool.start_failures));
}

// Every task that holds a thread for good, with why it needs one.
std::string LongLivedRows() {
  std::string rows = "<tr><th>task</th><th>state</th><th>why it keeps a thread</th></tr>\n";
  for (const auto& t : common::long_lived_tasks()) {
    rows += "<tr><td>" + HtmlEscape(t.name) + "</td><td>" + (t.running ? "running" : "ended") + "</td><td>" +
            HtmlEscape(t.why) + "</td></tr>\n";
  }
  return rows;
}

std::string SourceState(const logic::ReconnectingClientState& c) {
  if (c.connected) return "connected";
  if (c.gaveUp) return "given up";
  if (c.closed) return "closed";
  if (c.attempt == 0) return "connecting";
  return "retrying " + std::to_string(c.attempt) + "/" + std::to_string(c.maxAttempts);
}

// Each live-data source: whether it is connected and what became of its messages.
std::string LiveSourceRows() {
  std::string rows =
      "<tr><th>source</th><th>address</th><th>state</th><th>received</th><th>routed</th><th>dropped</th>"
      "<th>running handlers</th><th>backlog</th></tr>\n";
  for (const auto& s : logic::LiveSourceSnapshots()) {
    const auto& d = s.dispatch;
    rows += "<tr><td>" + (s.index < 0 ? std::string("single") : std::to_string(s.index)) + "</td><td>" +
            HtmlEscape(s.address) + "</td><td>" + SourceState(s.client) + "</td><td>" + std::to_string(d.received) +
            "</td><td>" + std::to_string(d.routed) + "</td><td>" + std::to_string(d.dropped) + "</td><td>" +
            std::to_string(d.running) + "</td><td>" + std::to_string(d.backlog) + "</td></tr>\n";
  }
  return rows;
}

// The word game's requests to the chat-completion service; never the word or the key.
std::string WordGameRows() {
  std::string rows;
  for (const auto& [name, value] : logic::WordGameDiagnostics()) rows += Row(HtmlEscape(name), HtmlEscape(value));
  return rows;
}

// The MQTT link: where it connects, under which account, and what became of its messages. The
// password is never shown.
std::string MqttRows() {
  auto link = logic::ControllerMqttLink();
  if (!link) return Row("state", "off");
  const auto& s = link->stats;
  return Row("broker", HtmlEscape(link->address)) + Row("topic (user name)", HtmlEscape(link->topic)) +
         Row("state", s.connected ? (s.subscribed ? "subscribed" : "connected, not subscribed") : "reconnecting") +
         Row("connections", std::to_string(s.connections)) + Row("received", std::to_string(s.received)) +
         Row("dropped as oversize", std::to_string(s.oversize)) + Row("refused subscriptions", std::to_string(s.refusals)) +
         Row("running receiver tasks", std::to_string(logic::RunningMqttReceivers()));
}

std::string DiagnosticsPage() {
  std::ostringstream html;
  html << "<!doctype html><html><head><meta charset=\"utf-8\"><title>controller diagnostics</title>"
          "<style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse;margin-bottom:1.5em}"
          "th,td{border:1px solid #ccc;padding:4px 10px;text-align:left}</style></head><body>\n"
          "<h1>controller diagnostics</h1>\n<h2>process</h2><table>\n"
       << ProcessRows() << "</table>\n<h2>task pool</h2><table>\n" << PoolRows()
       << "</table>\n<h2>long-lived tasks</h2><table>\n" << LongLivedRows()
       << "</table>\n<h2>configuration</h2><table>\n" << ConfigurationRows()
       << "</table>\n<h2>queues</h2><table><tr><th>queue</th><th>depth</th><th>capacity</th></tr>\n";
  for (const auto& g : QueueGauges()) {
    html << "<tr><td>" << HtmlEscape(g.name) << "</td><td>" << g.depth << "</td><td>" << g.capacity << "</td></tr>\n";
  }
  html << "</table>\n<h2>live sources</h2><table>\n" << LiveSourceRows() << "</table>\n<h2>word game</h2><table>\n"
       << WordGameRows() << "</table>\n<h2>MQTT</h2><table>\n" << MqttRows() << "</table></body></html>\n";
  return html.str();
}

}  // namespace

std::int64_t ResidentKiB() { return StatusField("VmRSS"); }
std::int64_t PeakResidentKiB() { return StatusField("VmHWM"); }
std::int64_t ThreadCount() { return StatusField("Threads"); }

void RegisterDiagnostics() {
  auto handler = [](const common::HttpRequest& req) {
    return common::MakeResponse(req, boost::beast::http::status::ok, DiagnosticsPage(), "text/html; charset=utf-8");
  };
  common::DefaultRoutes().HandlePrefix("/debug/pprof/", handler);
  common::DefaultRoutes().Handle("/debug/pprof", handler);
}

}  // namespace app
