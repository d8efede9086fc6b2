// The chat-completion client of the word game: one JSON POST per question to the service's
// "/chat/completions", over libcurl. Any task may call ChatCompletion and Ask at once; each call
// blocks its caller until the answer, an error or the time-out. A client owns a few idle curl
// handles, so calls reuse their connections; the API key goes into the Authorization header only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "common/json_codec.h"
#include "common/status.h"

namespace logic {

struct Message {
  std::string Role;
  std::string Content;
};
BOOST_DESCRIBE_STRUCT(Message, (), (Role, Content))

// Zero numbers and a false Stream are left out of the request body.
struct ChatRequest {
  std::string Model;
  std::vector<Message> Messages;
  double Temperature = 0;
  std::int64_t MaxTokens = 0;
  double TopP = 0;
  bool Stream = false;
};

struct ChatChoice {
  std::int64_t Index = 0;
  logic::Message Message;
  std::string FinishReason;
};
BOOST_DESCRIBE_STRUCT(ChatChoice, (), (Index, Message, FinishReason))
COMMON_JSON_KEYS(ChatChoice, {"FinishReason", "finish_reason"})

struct ChatUsage {
  std::int64_t PromptTokens = 0;
  std::int64_t CompletionTokens = 0;
  std::int64_t TotalTokens = 0;
};
BOOST_DESCRIBE_STRUCT(ChatUsage, (), (PromptTokens, CompletionTokens, TotalTokens))
COMMON_JSON_KEYS(ChatUsage, {"PromptTokens", "prompt_tokens"}, {"CompletionTokens", "completion_tokens"},
                 {"TotalTokens", "total_tokens"})

struct ChatResponse {
  std::string ID;
  std::string Object;
  std::int64_t Created = 0;
  std::string Model;
  std::vector<ChatChoice> Choices;
  ChatUsage Usage;
};
BOOST_DESCRIBE_STRUCT(ChatResponse, (), (ID, Object, Created, Model, Choices, Usage))

struct ErrorDetail {
  std::string Message;
  std::string Type;
  std::string Code;
};
BOOST_DESCRIBE_STRUCT(ErrorDetail, (), (Message, Type, Code))
struct ErrorResponse {
  ErrorDetail Error;
};
BOOST_DESCRIBE_STRUCT(ErrorResponse, (), (Error))

// The model asked when a request names none.
inline constexpr char kDefaultChatModel[] = "deepseek-v4-pro";
// The service's public address; "/chat/completions" is appended to it.
inline constexpr char kDefaultDeepSeekBaseURL[] = "https://api.deepseek.com/v1";
inline constexpr std::chrono::seconds kChatTimeout{60};  // a whole request, connection to last byte
// Longest reply body read. A reply is a few hundred bytes; a service sending more is broken, and
// reading on would only cost memory.
inline constexpr std::size_t kMaxChatResponseBytes = 1 << 20;
// Longest part of a reply body quoted in an error text, so a broken service's HTML page does not
// flood the console.
inline constexpr std::size_t kMaxQuotedBody = 1024;
// Idle handles (each with its open connection) a client keeps for later calls.
inline constexpr std::size_t kMaxIdleChatHandles = 16;

struct DeepSeekOptions {
  std::string baseURL = kDefaultDeepSeekBaseURL;  // https, or http to this machine only
  std::string apiKey;
  std::chrono::milliseconds timeout = kChatTimeout;
  std::string caFile;  // a CA bundle to trust instead of the system's (tests); empty: the system's
};

// Initialises libcurl for the process, once; later calls do nothing. Any task; the client's
// constructor calls it too.
void ChatClientGlobalInit();

class DeepSeekClient {
 public:
  explicit DeepSeekClient(DeepSeekOptions options);
  ~DeepSeekClient();
  DeepSeekClient(const DeepSeekClient&) = delete;
  DeepSeekClient& operator=(const DeepSeekClient&) = delete;

  // Sends `request` and decodes the answer into `*response`. Errors carry the service's or the
  // transport's own text after a prefix saying which step failed.
  common::Status ChatCompletion(ChatRequest request, ChatResponse* response);
  // One user message with temperature 0.7; `*answer` is the first choice's text.
  common::Status Ask(const std::string& question, std::string* answer);

 private:
  struct Handle;
  std::unique_ptr<Handle> TakeHandle();
  void ReturnHandle(std::unique_ptr<Handle> handle);

  const DeepSeekOptions options_;  // written once at construction
  std::mutex idleMu_;
  std::vector<std::unique_ptr<Handle>> idle_;  // guarded by idleMu_
};

// The request body as JSON, zero fields left out.
std::string EncodeChatRequest(const ChatRequest& request);

// The process's client, made from the DeepSeek settings of liveData.json on first use (once the
// settings are loaded). Any task.
std::shared_ptr<DeepSeekClient> DeepSeekClientInstance();
// Replaces the process's client (tests, benchmarks). Any task; calls under way keep the old one.
void SetDeepSeekClientInstance(std::shared_ptr<DeepSeekClient> client);

}  // namespace logic
