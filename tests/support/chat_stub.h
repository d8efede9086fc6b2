// Test support: a stand-in for the chat-completion service on 127.0.0.1. It records every request
// and answers each with what the test's answer function says (status, body, delay, or a dropped
// connection). Plain HTTP by default; a test may wrap accepted sockets (TLS). One thread per
// connection, which the client's handle cache keeps to a handful. Used by unit tests, end-to-end
// tests and benchmarks from their main thread; the answer function runs on connection threads.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace testsupport {

struct ChatStubRequest {
  std::string method;
  std::string target;
  std::string headers;  // every header line as received, "\r\n" after each
  std::string body;
  std::string Header(const std::string& name) const {
    std::string lower = headers;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string key = "\r\n" + name + ":";
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    auto at = ("\r\n" + lower).find(key);
    if (at == std::string::npos) return {};
    auto start = at + key.size() - 2;
    auto end = headers.find("\r\n", start);
    std::string value = headers.substr(start, end - start);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    return value;
  }
};

struct ChatStubReply {
  int status = 200;
  std::string reason = "OK";
  std::string contentType = "application/json";
  std::string body;
  std::chrono::milliseconds delay{0};  // real time before the answer
  bool hangUp = false;                 // close the connection instead of answering
};

// The body of a successful answer with one choice.
inline std::string ChatBody(const std::string& content) {
  boost::json::value v = {{"id", "stub"}, {"object", "chat.completion"}, {"created", 1},
                          {"model", "deepseek-v4-pro"},
                          {"choices", boost::json::array{{{"index", 0},
                                                          {"message", {{"role", "assistant"}, {"content", content}}},
                                                          {"finish_reason", "stop"}}}},
                          {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}};
  return boost::json::serialize(v);
}

// The question of a request made by Ask (the first message's content), or "".
inline std::string QuestionOf(const ChatStubRequest& request) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(request.body, ec);
  if (ec || !v.is_object()) return {};
  const auto* messages = v.as_object().if_contains("messages");
  if (messages == nullptr || !messages->is_array() || messages->as_array().empty()) return {};
  const auto* content = messages->as_array()[0].as_object().if_contains("content");
  return content != nullptr && content->is_string() ? std::string(content->as_string()) : std::string();
}

class ChatStub {
 public:
  // One accepted connection: plain, or a TLS session over it.
  struct Conn {
    virtual ~Conn() = default;
    virtual long Read(char* buffer, std::size_t size) = 0;  // <= 0: closed or failed
    virtual bool Write(const std::string& bytes) = 0;
  };
  using Answer = std::function<ChatStubReply(const ChatStubRequest&)>;
  using Wrap = std::function<std::unique_ptr<Conn>(int fd)>;  // null: drop the connection

  explicit ChatStub(Answer answer, Wrap wrap = {}) : answer_(std::move(answer)), wrap_(std::move(wrap)) {
    if (!wrap_) wrap_ = [](int fd) -> std::unique_ptr<Conn> { return std::make_unique<PlainConn>(fd); };
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 128) != 0) return;
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ChatStub(const ChatStub&) = delete;
  ChatStub& operator=(const ChatStub&) = delete;
  ~ChatStub() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    wake_.notify_all();
    ::shutdown(listen_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listen_);
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  int port() const { return port_; }
  std::string BaseUrl(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + "/v1";
  }
  std::vector<ChatStubRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::size_t RequestCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.size();
  }
  std::size_t PeakConnections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return peakOpen_;
  }

 private:
  struct PlainConn : Conn {
    explicit PlainConn(int fd) : fd(fd) {}
    long Read(char* buffer, std::size_t size) override { return ::read(fd, buffer, size); }
    bool Write(const std::string& bytes) override {
      std::size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
      }
      return true;
    }
    int fd;
  };

  void AcceptLoop() {
    for (;;) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_.push_back(fd);
      peakOpen_ = std::max(peakOpen_, open_.size());
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    if (auto conn = wrap_(fd)) {
      std::string buffer;
      ChatStubRequest request;
      while (ReadRequest(*conn, buffer, request) && Respond(*conn, request)) {
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    open_.erase(std::find(open_.begin(), open_.end(), fd));
    ::close(fd);
  }

  static bool ReadRequest(Conn& conn, std::string& buffer, ChatStubRequest& request) {
    char chunk[16384];
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      long n = conn.Read(chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string head = buffer.substr(0, headEnd + 2);
    const auto lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    request = ChatStubRequest{};
    request.method = line.substr(0, line.find(' '));
    request.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    request.headers = head.substr(lineEnd + 2);
    const std::string length = request.Header("Content-Length");
    const std::size_t size = length.empty() ? 0 : std::stoul(length);
    buffer.erase(0, headEnd + 4);
    while (buffer.size() < size) {
      long n = conn.Read(chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    request.body = buffer.substr(0, size);
    buffer.erase(0, size);
    return true;
  }

  bool Respond(Conn& conn, const ChatStubRequest& request) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
    }
    ChatStubReply reply = answer_(request);
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (wake_.wait_for(lock, reply.delay, [&] { return stopping_; })) return false;
    }
    if (reply.hangUp) return false;
    return conn.Write("HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\nContent-Type: " +
                      reply.contentType + "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" +
                      reply.body);
  }

  Answer answer_;
  Wrap wrap_;
  int listen_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable wake_;         // stopping_ was set
  bool stopping_ = false;                // guarded by mu_
  std::vector<int> open_;                // guarded by mu_
  std::size_t peakOpen_ = 0;             // guarded by mu_
  std::vector<std::thread> threads_;     // guarded by mu_
  std::vector<ChatStubRequest> requests_;  // guarded by mu_
};

// An answer function for the word game: word prompts get the next of `words` (the last one
// repeats), similarity prompts get `similarity`; both after `delay`.
inline ChatStub::Answer WordGameAnswers(std::vector<std::string> words, std::string similarity = "相似度约为35%",
                                        std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return [words = std::move(words), similarity = std::move(similarity), delay, next](const ChatStubRequest& r) {
    ChatStubReply reply;
    reply.delay = delay;
    if (QuestionOf(r).find("判断这两个词语的相似度") != std::string::npos) {
      reply.body = ChatBody(similarity);
    } else {
      std::size_t i = std::min(next->fetch_add(1), words.size() - 1);
      reply.body = ChatBody(words[i]);
    }
    return reply;
  };
}

}  // namespace testsupport
