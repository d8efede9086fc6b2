// The page's heartbeat and the controller's start and stop buttons.
#include "editor/api.h"
#include "editor/api_respond.h"
#include "editor/controller_process.h"

namespace editor {

namespace http = boost::beast::http;

common::HttpResponse HandlePing(const EditorContext& context, const common::HttpRequest& request) {
  context.heartbeat->RecordPing();
  auto answer = common::MakeResponse(request, http::status::no_content, "", "");
  answer.set(http::field::cache_control, "no-store");
  return answer;
}

common::HttpResponse HandleStartMain(const EditorContext& context, const common::HttpRequest& request) {
  if (request.method() != http::verb::post) return MethodNotAllowed(request);
  StartResult started;
  common::Status status = StartMainExe(context.folder, started);
  if (!status.ok()) return ErrorJson(request, status.message());
  return JsonAnswer(request, http::status::ok, {{"ok", true}, {"pid", started.pid}, {"killed", started.killed}});
}

common::HttpResponse HandleStopMain(const EditorContext& context, const common::HttpRequest& request) {
  if (request.method() != http::verb::post) return MethodNotAllowed(request);
  bool killed = KillMainExe(context.folder);
  return JsonAnswer(request, http::status::ok, {{"ok", true}, {"killed", killed}});
}

}  // namespace editor
