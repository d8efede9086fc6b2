#include "controller/logic/deepseek_client.h"

#include <curl/curl.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "controller/app/state.h"

namespace logic {

namespace {

constexpr double kAskTemperature = 0.7;
constexpr char kChatPath[] = "/chat/completions";

// One exchange's reply as curl hands it over.
struct Reply {
  std::string body;
  std::string statusLine;  // the last "HTTP/..." line, without the protocol and line end
  bool headersSeen = false;
  bool tooLong = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<Reply*>(user);
  const std::size_t n = size * count;
  if (reply->body.size() + n > kMaxChatResponseBytes) {
    reply->tooLong = true;
    return 0;  // curl ends the transfer with a write error
  }
  reply->body.append(data, n);
  return n;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<Reply*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  reply->headersSeen = true;
  if (line.rfind("HTTP/", 0) == 0) {
    // A later status line (after a 100 Continue) replaces the earlier one.
    auto space = line.find(' ');
    std::string_view status = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    while (!status.empty() && (status.back() == '\r' || status.back() == '\n')) status.remove_suffix(1);
    reply->statusLine.assign(status.data(), status.size());
  }
  return n;
}

// The usual reason phrase, for protocols (HTTP/2) whose status line carries none.
const char* ReasonPhrase(long code) {
  switch (code) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string StatusText(const Reply& reply, long code) {
  if (reply.statusLine.find(' ') != std::string::npos) return reply.statusLine;
  std::string text = std::to_string(code);
  if (*ReasonPhrase(code) != '\0') text += std::string(" ") + ReasonPhrase(code);
  return text;
}

std::string Quoted(const std::string& body) {
  if (body.size() <= kMaxQuotedBody) return body;
  std::size_t cut = kMaxQuotedBody;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;  // whole characters only
  return body.substr(0, cut) + "...";
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 written as a dotted address.
  if (host.rfind("127.", 0) != 0) return false;
  for (char c : host)
    if (c != '.' && (c < '0' || c > '9')) return false;
  return true;
}

// The full request address, or an error when the base URL is unusable: not http(s), or plain
// http to another machine (the key and the viewers' words would cross the network readable).
common::Status RequestUrl(const std::string& baseURL, std::string* url) {
  std::string base = baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  *url = base + kChatPath;
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return common::Status::Error("out of memory");
  std::string problem;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url->c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    problem = "invalid URL \"" + *url + "\"";
  } else if (std::strcmp(scheme, "https") != 0 && !(std::strcmp(scheme, "http") == 0 && IsLoopbackHost(host))) {
    problem = std::strcmp(scheme, "http") == 0 ? "plain http is only allowed to this machine; use https"
                                                : std::string("unsupported scheme \"") + scheme + "\"";
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(parsed);
  return problem.empty() ? common::Status::OK() : common::Status::Error(problem);
}

common::Status Wrapped(const char* step, const std::string& cause) { return common::Status::Error(step + cause); }

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void Add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

struct InstanceSlot {
  std::mutex mu;
  std::shared_ptr<DeepSeekClient> client;  // guarded by mu
};
InstanceSlot& Instance() {
  static auto* slot = new InstanceSlot();  // game tasks may still ask while the process exits
  return *slot;
}

}  // namespace

struct DeepSeekClient::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

void ChatClientGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

DeepSeekClient::DeepSeekClient(DeepSeekOptions options) : options_(std::move(options)) { ChatClientGlobalInit(); }

DeepSeekClient::~DeepSeekClient() = default;

std::unique_ptr<DeepSeekClient::Handle> DeepSeekClient::TakeHandle() {
  {
    std::lock_guard<std::mutex> lock(idleMu_);
    if (!idle_.empty()) {
      auto handle = std::move(idle_.back());
      idle_.pop_back();
      curl_easy_reset(handle->curl);  // keeps the open connection, drops every option
      return handle;
    }
  }
  auto handle = std::make_unique<Handle>();
  handle->curl = curl_easy_init();
  if (handle->curl == nullptr) return nullptr;
  return handle;
}

void DeepSeekClient::ReturnHandle(std::unique_ptr<Handle> handle) {
  std::lock_guard<std::mutex> lock(idleMu_);
  if (idle_.size() < kMaxIdleChatHandles) idle_.push_back(std::move(handle));
}

std::string EncodeChatRequest(const ChatRequest& request) {
  boost::json::object body;
  body["model"] = request.Model;
  boost::json::array messages;
  for (const auto& m : request.Messages) messages.push_back(boost::json::object{{"role", m.Role}, {"content", m.Content}});
  body["messages"] = std::move(messages);
  if (request.Temperature != 0) body["temperature"] = request.Temperature;
  if (request.MaxTokens != 0) body["max_tokens"] = request.MaxTokens;
  if (request.TopP != 0) body["top_p"] = request.TopP;
  if (request.Stream) body["stream"] = true;
  return boost::json::serialize(body);
}

common::Status DeepSeekClient::ChatCompletion(ChatRequest request, ChatResponse* response) {
  if (request.Model.empty()) request.Model = kDefaultChatModel;
  std::string body;
  try {
    body = EncodeChatRequest(request);
  } catch (const std::exception& e) {
    return Wrapped("序列化请求失败: ", e.what());
  }
  std::string url;
  if (common::Status usable = RequestUrl(options_.baseURL, &url); !usable.ok()) return Wrapped("创建请求失败: ", usable.message());
  std::unique_ptr<Handle> handle = TakeHandle();
  if (!handle) return Wrapped("创建请求失败: ", "libcurl could not make a handle");
  CURL* curl = handle->curl;
  HeaderList headers;
  headers.Add("Content-Type: application/json");
  headers.Add("Authorization: Bearer " + options_.apiKey);
  headers.Add("Expect:");  // no 100-continue round trip before the body
  Reply reply;
  char curlError[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // resolver time-outs must not raise signals in a threaded process
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
  const CURLcode sent = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);  // the list dies with this call
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (sent != CURLE_OK) {
    // A failed exchange may leave its connection half read; this handle starts afresh.
    const std::string cause = reply.tooLong ? "reply longer than " + std::to_string(kMaxChatResponseBytes) + " bytes"
                                            : (curlError[0] != '\0' ? curlError : curl_easy_strerror(sent));
    return Wrapped(reply.headersSeen && sent != CURLE_OPERATION_TIMEDOUT ? "读取响应失败: " : "发送请求失败: ", cause);
  }
  ReturnHandle(std::move(handle));
  if (code == 200) {
    ChatResponse decoded;
    if (common::Status parsed = common::DecodeJson(reply.body, decoded); !parsed.ok()) return Wrapped("解析响应失败: ", parsed.message());
    *response = std::move(decoded);
    return common::Status::OK();
  }
  ErrorResponse error;
  // A body that is not the service's error record (or one that says nothing) is quoted as it is.
  if (!common::DecodeJson(reply.body, error).ok() || error.Error.Message.empty())
    return common::Status::Error("HTTP错误: " + StatusText(reply, code) + ", 响应: " + Quoted(reply.body));
  return common::Status::Error("API错误: " + error.Error.Message + " (类型: " + error.Error.Type + ", 代码: " + error.Error.Code + ")");
}

common::Status DeepSeekClient::Ask(const std::string& question, std::string* answer) {
  ChatRequest request;
  request.Model = kDefaultChatModel;
  request.Messages.push_back(Message{"user", question});
  request.Temperature = kAskTemperature;
  ChatResponse response;
  if (common::Status done = ChatCompletion(std::move(request), &response); !done.ok()) return done;
  if (response.Choices.empty()) return common::Status::Error("未收到回复");
  *answer = response.Choices.front().Message.Content;
  return common::Status::OK();
}

std::shared_ptr<DeepSeekClient> DeepSeekClientInstance() {
  std::lock_guard<std::mutex> lock(Instance().mu);
  if (!Instance().client) {
    DeepSeekOptions options;
    const auto& settings = app::SettingModel.DeepSeek;
    if (!settings.BaseURL.empty()) options.baseURL = settings.BaseURL;
    options.apiKey = settings.ApiKey;
    Instance().client = std::make_shared<DeepSeekClient>(std::move(options));
  }
  return Instance().client;
}

void SetDeepSeekClientInstance(std::shared_ptr<DeepSeekClient> client) {
  std::lock_guard<std::mutex> lock(Instance().mu);
  Instance().client = std::move(client);
}

}  // namespace logic
