// Where the rig meets its threads: the port loop (main's thread, reading every pty), the view's
// request tasks (/state, /command) and WebSocket strands, and the overlay feed task all reach the
// one Rig through RigHost, which holds it under `mu_` and carries out the Effects of each call
// afterwards: bytes to the ports, events to the open views, lines to the console and the log.
//
// Design: the Rig is only touched under mu_, which is held for decoding and state changes and for
// queueing events on the views' connections (queueing never blocks: a view that falls a whole
// queue behind is closed, and reloads its state when it reconnects). Pty writes, console and log
// lines are written after mu_ is let go, under out_mu_, which keeps the lines of two threads whole
// and in order; pty masters are non-blocking, so a controller that stopped reading costs dropped
// bytes, never a stalled rig.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/http_server.h"
#include "controller/logic/WebSoketService_Connection.h"
#include "tools/virtual_rig/rig.h"

namespace virtual_rig {

class RigHost {
 public:
  // `masters`: the pty master of each port n (written once at start-up). `log` may be null.
  RigHost(std::unique_ptr<Rig> rig, std::vector<int> masters, std::FILE* log);

  // The port loop: bytes read from port n's master; the timers.
  void Receive(int n, const Bytes& bytes);
  void Tick();
  std::optional<SteadyTime> NextDue();
  // Any task.
  std::string Command(const std::string& line);
  void Overlay(const std::string& text);
  void OverlayLink(bool up, const std::string& url);
  std::string StateJson();

  // Readable when a call from another task may have brought the next timer forward: the port
  // loop polls it with the ports and then calls ClearWake.
  int wake_fd() const { return wake_fd_; }
  void ClearWake();

  // Serves the view, /state, /command and /ws on `routes`.
  void Route(common::RouteTable& routes);

 private:
  template <class Call>
  void Run(Call call);
  void Carry(const Effects& fx);
  // Calls from other tasks may bring a timer forward: the port loop looks at NextDue again.
  void Wake();
  void AddViewer(const std::shared_ptr<logic::Connection>& viewer);

  std::mutex mu_;
  std::unique_ptr<Rig> rig_;                                // guarded by mu_
  std::set<std::shared_ptr<logic::Connection>> viewers_;   // guarded by mu_
  std::mutex out_mu_;                                       // orders output of different threads
  const std::vector<int> masters_;                          // written once at start-up
  std::FILE* const log_;                                    // written under out_mu_
  const int wake_fd_;                                       // an eventfd; any task writes it
};

// The page, embedded at build time.
std::string_view RigViewPage();

}  // namespace virtual_rig
