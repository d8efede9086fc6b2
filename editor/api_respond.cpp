#include "editor/api_respond.h"

#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

namespace editor {

namespace http = boost::beast::http;

common::HttpResponse JsonText(const common::HttpRequest& request, http::status status, std::string body) {
  auto answer = common::MakeResponse(request, status, std::move(body), kJsonType);
  answer.set(http::field::cache_control, "no-store");
  return answer;
}

common::HttpResponse JsonAnswer(const common::HttpRequest& request, http::status status, const boost::json::value& body) {
  return JsonText(request, status, boost::json::serialize(body));
}

common::HttpResponse ErrorJson(const common::HttpRequest& request, std::string_view message) {
  return JsonAnswer(request, http::status::internal_server_error, {{"error", message}});
}

common::HttpResponse TextError(const common::HttpRequest& request, http::status status, std::string_view message) {
  auto answer = common::MakeResponse(request, status, std::string(message) + "\n", kTextType);
  answer.set(http::field::cache_control, "no-store");
  return answer;
}

common::HttpResponse MethodNotAllowed(const common::HttpRequest& request) {
  auto answer = TextError(request, http::status::method_not_allowed, "method not allowed");
  answer.set(http::field::allow, "POST");
  return answer;
}

boost::json::array TextArray(const std::vector<std::string>& items) {
  boost::json::array array;
  array.reserve(items.size());
  for (const auto& item : items) array.emplace_back(item);
  return array;
}

std::string QueryParameter(const common::HttpRequest& request, std::string_view name) {
  auto target = boost::urls::parse_origin_form(std::string_view(request.target().data(), request.target().size()));
  if (!target) return "";
  auto params = target->params();
  auto found = params.find(name);
  return found == params.end() ? "" : std::string((*found).value);
}

}  // namespace editor
