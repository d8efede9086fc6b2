// Answer helpers shared by the route handlers: JSON answers, plain-text errors (the message and a
// line break) and the 405 answer. Pure functions; any task may call them.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "common/http_server.h"

namespace editor {

inline constexpr const char* kJsonType = "application/json; charset=utf-8";
inline constexpr const char* kTextType = "text/plain; charset=utf-8";

common::HttpResponse JsonAnswer(const common::HttpRequest& request, boost::beast::http::status status,
                                const boost::json::value& body);
// An answer whose JSON text is already written.
common::HttpResponse JsonText(const common::HttpRequest& request, boost::beast::http::status status, std::string body);
common::HttpResponse ErrorJson(const common::HttpRequest& request, std::string_view message);  // 500 {"error": message}
common::HttpResponse TextError(const common::HttpRequest& request, boost::beast::http::status status,
                               std::string_view message);
common::HttpResponse MethodNotAllowed(const common::HttpRequest& request);

// A list of texts as a JSON array ([] when empty, never null).
boost::json::array TextArray(const std::vector<std::string>& items);

// The decoded value of one query parameter, or "" when absent.
std::string QueryParameter(const common::HttpRequest& request, std::string_view name);

}  // namespace editor
