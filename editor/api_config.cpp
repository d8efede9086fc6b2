// Load and save of the configuration file.
#include <boost/describe.hpp>

#include "common/config_limits.h"
#include "common/json_codec.h"
#include "editor/api.h"
#include "editor/api_respond.h"
#include "editor/config_file.h"
#include "editor/json_indent.h"
#include "editor/json_text.h"
#include "editor/text_util.h"

namespace editor {
namespace {

namespace http = boost::beast::http;

struct SaveRequest {
  std::string content;
};
BOOST_DESCRIBE_STRUCT(SaveRequest, (), (content))

// Why the controller would discard a file of this shape, or empty when it reads it.
std::string ControllerWouldDiscard(const JsonShape& shape) {
  if (shape.depth > common::kConfigMaxDepth)
    return "JSON 嵌套层数过多，未保存：共 " + std::to_string(shape.depth) + " 层，控制器最多读取 " +
           std::to_string(common::kConfigMaxDepth) + " 层";
  size_t file_size = shape.indented_size + 1;  // and the final line break
  if (file_size > common::kConfigReadLimit)
    return "配置文件过大，未保存：保存后为 " + std::to_string(file_size) + " 字节，控制器最多读取 " +
           std::to_string(common::kConfigReadLimit) + " 字节";
  return {};
}

// The text as it goes to disk: checked, re-indented and ended with a line break. On failure
// `error` is the answer's text.
bool PrepareSave(std::string_view content, int indent, std::string& text, std::string& error) {
  content = TrimSpace(content);
  if (content.empty()) {
    error = "内容为空";
    return false;
  }
  JsonShape shape;
  if (!MeasureJson(content, indent, shape).ok()) {
    error = "JSON 格式不合法，未保存";
    return false;
  }
  error = ControllerWouldDiscard(shape);
  if (!error.empty()) return false;
  common::Status indented = IndentJson(content, indent, text);
  if (!indented.ok()) {
    error = "JSON 格式不合法: " + indented.message();
    return false;
  }
  text.push_back('\n');
  return true;
}

// {"<first>":<first value>, ...}: the answers that carry the whole file are written directly.
common::HttpResponse BigAnswer(const common::HttpRequest& request, std::string_view before_content,
                               std::string_view content, std::string_view after_content) {
  std::string body;
  body.reserve(before_content.size() + JsonStringSize(content) + after_content.size());
  body.append(before_content);
  AppendJsonString(body, content);
  body.append(after_content);
  return JsonText(request, http::status::ok, std::move(body));
}

std::string PathMember(const std::string& path) {
  std::string member = "\"path\":";
  AppendJsonString(member, path);
  return member;
}

}  // namespace

common::HttpResponse HandleLoad(const EditorContext& context, const common::HttpRequest& request) {
  RawFile file;
  common::Status read = ReadFileRaw(context.config_path, file);
  if (!read.ok()) return ErrorJson(request, read.message());
  return BigAnswer(request, "{" + PathMember(context.config_path) + ",\"content\":", file.content,
                   file.exists ? ",\"exists\":true}" : ",\"exists\":false}");
}

common::HttpResponse HandleSave(const EditorContext& context, const common::HttpRequest& request) {
  if (request.method() != http::verb::post) return MethodNotAllowed(request);
  SaveRequest save;
  common::Status decoded = common::DecodeJson(request.body(), save);
  if (!decoded.ok()) return TextError(request, http::status::bad_request, "请求格式错误: " + decoded.message());
  std::string text, error;
  if (!PrepareSave(save.content, context.indent, text, error)) return TextError(request, http::status::bad_request, error);
  common::Status written = AtomicWrite(context.config_path, text);
  if (!written.ok()) return ErrorJson(request, written.message());
  return BigAnswer(request, "{\"ok\":true,\"content\":", text, "," + PathMember(context.config_path) + "}");
}

}  // namespace editor
