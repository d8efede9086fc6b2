#include "editor/api.h"

#include "editor/api_respond.h"
#include "editor/web_assets.h"

namespace editor {

namespace http = boost::beast::http;

const WebAsset* FindWebAsset(std::string_view name) {
  for (std::size_t i = 0; i < kWebAssetCount; ++i)
    if (kWebAssets[i].name == name) return &kWebAssets[i];
  return nullptr;
}

common::HttpResponse HandlePage(const EditorContext& context, const common::HttpRequest& request) {
  std::string_view target(request.target().data(), request.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  const WebAsset* asset = path == "/" ? FindWebAsset("index.html") : FindWebAsset(path.substr(1));
  if (!asset) return TextError(request, http::status::not_found, "404 page not found");
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    auto answer = TextError(request, http::status::method_not_allowed, "method not allowed");
    answer.set(http::field::allow, "GET, HEAD");
    return answer;
  }
  auto answer = common::MakeResponse(request, http::status::ok, std::string(asset->bytes), std::string(asset->content_type));
  // The page changes with every new build of the editor; the browser asks again each time.
  answer.set(http::field::cache_control, "no-cache");
  if (request.method() == http::verb::head) answer.body().clear();
  return answer;
}

common::ServerOptions EditorServerOptions() {
  common::ServerOptions options;
  options.body_limit = kMaxSaveBody;
  options.truncate_oversize_body = true;
  return options;
}

void RegisterRoutes(common::RouteTable& routes, const EditorContext& context) {
  using Handler = common::HttpResponse (*)(const EditorContext&, const common::HttpRequest&);
  auto guarded = [&context](Handler handler) {
    return [&context, handler](const common::HttpRequest& request) {
      if (auto refused = context.guard->Check(request)) return std::move(*refused);
      return handler(context, request);
    };
  };
  routes.Handle("/api/load", guarded(HandleLoad));
  routes.Handle("/api/save", guarded(HandleSave));
  routes.Handle("/api/ping", guarded(HandlePing));
  routes.Handle("/api/ports", guarded(HandlePorts));
  routes.Handle("/api/status", guarded(HandleStatus));
  routes.Handle("/api/mp3", guarded(HandleMp3));
  routes.Handle("/api/gifts", guarded(HandleGifts));
  routes.Handle("/api/start-main", guarded(HandleStartMain));
  routes.Handle("/api/stop-main", guarded(HandleStopMain));
  routes.HandlePrefix("/", guarded(HandlePage));
}

}  // namespace editor
