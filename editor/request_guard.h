// Keeps other web sites out of the editor. The API listens on the operator's own machine, but the
// operator's browser will send requests there on behalf of any page it shows: a foreign page may
// POST a form to /api/save or /api/start-main, and a page on a rebound domain name may read
// /api/load. Such requests carry a foreign Host or Origin header and are answered 403.
// Built once by main; connection tasks call Check concurrently (it only reads).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/http_server.h"
#include "editor/listen_address.h"

namespace editor {

class RequestGuard {
 public:
  // `address` as given on the command line, `port` the port actually bound.
  RequestGuard(const ListenAddress& address, std::uint16_t port);

  // The Host header names this editor: its bound address, localhost or the loopback address, with
  // the bound port. A server bound to every interface also accepts any IP address with its port,
  // since a rebinding page can only come by a domain name.
  bool HostAllowed(std::string_view host) const;

  // nullopt when the request may proceed, else the 403 answer. Requests that change state (any
  // POST, and the save, start and stop routes whatever their method) must also carry no Origin or
  // the page's own, "http://" + Host.
  std::optional<common::HttpResponse> Check(const common::HttpRequest& request) const;

 private:
  std::set<std::string> allowed_hosts_;  // lower case; written once at construction
  std::uint16_t port_;
  bool every_interface_;
};

}  // namespace editor
