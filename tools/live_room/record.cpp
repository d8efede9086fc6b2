#include "tools/live_room/record.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "common/console.h"
#include "common/signal.h"
#include "controller/logic/LiveWebSoket.h"

namespace live_room {

std::string OneLine(std::string message) {
  for (char& c : message)
    if (c == '\n' || c == '\r') c = ' ';
  return message;
}

int Record(const std::string& url, const std::string& path) {
  std::FILE* out = std::fopen(path.c_str(), "a");
  if (!out) {
    std::fprintf(stderr, "live_room: cannot write %s\n", path.c_str());
    return 1;
  }
  const auto began = std::chrono::steady_clock::now();
  auto recorded = std::make_shared<std::uint64_t>(0);
  auto mu = std::make_shared<std::mutex>();
  logic::ReconnectingClientOptions options;
  options.onConnected = [url] { common::Print("recording " + url); };
  options.onDisconnected = [url] { common::Print("lost " + url + ", redialling"); };
  // Messages arrive one at a time from the reader task; the lock only orders them with the
  // progress count.
  options.onMessage = [out, began, recorded, mu](std::string message) {
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    std::lock_guard<std::mutex> lock(*mu);
    std::fprintf(out, "%.1f %s\n", ms, OneLine(std::move(message)).c_str());
    std::fflush(out);  // a recording stopped with Ctrl-C keeps every line
    if (++*recorded % 1000 == 0) common::Print("recorded " + std::to_string(*recorded) + " messages");
  };
  auto client = logic::ReconnectingClient::Create(url, options);
  if (auto status = client->Connect(); !status.ok()) {
    std::fprintf(stderr, "live_room: %s\n", status.message().c_str());
    return 1;
  }
  common::Print("writing the session to " + path + "; stop with Ctrl-C");
  common::Signal never;
  never.wait();
  return 0;
}

}  // namespace live_room
