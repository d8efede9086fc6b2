// The pickers' lists and the port status.
#include <chrono>

#include "editor/api.h"
#include "editor/api_respond.h"
#include "editor/config_file.h"
#include "editor/pickers.h"
#include "editor/serial_ports.h"

namespace editor {

namespace http = boost::beast::http;

common::HttpResponse HandlePorts(const EditorContext& context, const common::HttpRequest& request) {
  return JsonAnswer(request, http::status::ok, {{"ports", TextArray(ListComPorts())}});
}

common::HttpResponse HandleStatus(const EditorContext& context, const common::HttpRequest& request) {
  RawFile file;
  common::Status read = ReadFileRaw(context.config_path, file);
  if (!read.ok()) return ErrorJson(request, read.message());
  boost::json::array ports;
  for (const auto& item : PortStatuses(ConfiguredPortNames(file.content)))
    ports.push_back({{"name", item.name}, {"status", item.status}});
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return JsonAnswer(request, http::status::ok, {{"ports", std::move(ports)}, {"time", now.count()}});
}

common::HttpResponse HandleMp3(const EditorContext& context, const common::HttpRequest& request) {
  return JsonAnswer(request, http::status::ok, {{"items", TextArray(ListSoundFiles(context.folder))}});
}

common::HttpResponse HandleGifts(const EditorContext& context, const common::HttpRequest& request) {
  std::string platform = QueryParameter(request, "platform");
  return JsonAnswer(request, http::status::ok, {{"items", TextArray(ListGiftNames(context.folder, platform))}});
}

}  // namespace editor
