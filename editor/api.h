// The editor's HTTP surface: the embedded page and the JSON API the page uses to load and save the
// configuration, fill its pickers and start or stop the controller. main builds the context once
// and registers the routes; the server runs each request's handler in a task of its own, so
// handlers may block on the disk or on a process start.
#pragma once

#include <string>

#include "common/http_server.h"
#include "editor/heartbeat.h"
#include "editor/request_guard.h"

namespace editor {

// Largest save body read; a longer one is cut here and then fails to decode.
inline constexpr std::size_t kMaxSaveBody = 32u << 20;

// Everything the handlers share. Written once at start-up, read by every handler.
struct EditorContext {
  std::string config_path;  // absolute
  std::string folder;       // the working folder: the configuration's folder
  int indent = 4;           // spaces per level when saving
  Heartbeat* heartbeat = nullptr;
  const RequestGuard* guard = nullptr;
};

// Registers the page and every API route; each one answers 403 first to requests the guard
// refuses. `context` must outlive the table.
void RegisterRoutes(common::RouteTable& routes, const EditorContext& context);

// Server options for the editor: bodies up to kMaxSaveBody handed on, a longer one cut to it.
common::ServerOptions EditorServerOptions();

// The route handlers, one per route.
common::HttpResponse HandleLoad(const EditorContext& context, const common::HttpRequest& request);
common::HttpResponse HandleSave(const EditorContext& context, const common::HttpRequest& request);
common::HttpResponse HandlePing(const EditorContext& context, const common::HttpRequest& request);
common::HttpResponse HandlePorts(const EditorContext& context, const common::HttpRequest& request);
common::HttpResponse HandleStatus(const EditorContext& context, const common::HttpRequest& request);
common::HttpResponse HandleMp3(const EditorContext& context, const common::HttpRequest& request);
common::HttpResponse HandleGifts(const EditorContext& context, const common::HttpRequest& request);
common::HttpResponse HandleStartMain(const EditorContext& context, const common::HttpRequest& request);
common::HttpResponse HandleStopMain(const EditorContext& context, const common::HttpRequest& request);
common::HttpResponse HandlePage(const EditorContext& context, const common::HttpRequest& request);

}  // namespace editor
