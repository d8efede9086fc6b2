// The chat-completion client against a local HTTPS stand-in for the service, with a throw-away CA
// and server certificates made by the openssl command when the suite starts: the request on the
// wire (path, headers, body, the key only in the Authorization header), the error texts of every
// way the service can fail, the time-out, refused certificates, redirects not followed, plain
// http only to this machine, an oversize reply, and many callers at once.
#include "controller/logic/deepseek_client.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/chat_stub.h"
#include "tests/support/process.h"

using namespace logic;
using namespace std::chrono_literals;
using testsupport::ChatStub;
using testsupport::ChatStubReply;
using testsupport::ChatStubRequest;
namespace fs = std::filesystem;

namespace {

constexpr char kKey[] = "sk-test-5ecret-key";

// A TLS session over an accepted socket; the handshake happens in Wrap.
struct TlsConn : ChatStub::Conn {
  explicit TlsConn(SSL* ssl) : ssl(ssl) {}
  ~TlsConn() override { SSL_free(ssl); }
  long Read(char* buffer, std::size_t size) override { return SSL_read(ssl, buffer, static_cast<int>(size)); }
  bool Write(const std::string& bytes) override {
    return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  SSL* ssl;
};

ChatStub::Wrap TlsWrap(SSL_CTX* ctx) {
  return [ctx](int fd) -> std::unique_ptr<ChatStub::Conn> {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) <= 0) {  // the client refused our certificate
      SSL_free(ssl);
      ERR_clear_error();
      return nullptr;
    }
    return std::make_unique<TlsConn>(ssl);
  };
}

bool RunQuiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

class DeepSeekClientTest : public testing::Test {
 protected:
  // The CA the client trusts, a server certificate it signed for localhost, one it signed for
  // another name, and a self-signed one nobody trusts.
  static void SetUpTestSuite() {
    // The TLS stand-in writes its handshake through OpenSSL's socket BIO, which raises SIGPIPE
    // when a client that refused the certificate has already hung up.
    std::signal(SIGPIPE, SIG_IGN);
    dir_ = new fs::path(testsupport::FreshDir("deepseek_tls"));
    const std::string d = dir_->string() + "/";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    ok_ = RunQuiet("openssl req -x509" + ec + " -keyout " + d + "ca.key -out " + d + "ca.crt -days 1 -subj /CN=TestCA" +
              " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign");
    for (const auto& [name, san] : {std::pair<std::string, std::string>{"good", "DNS:localhost,IP:127.0.0.1"},
                                    {"other", "DNS:other.example"}}) {
      WriteText(d + name + ".ext", "subjectAltName=" + san + "\n");
      ok_ = ok_ && RunQuiet("openssl req" + ec + " -keyout " + d + name + ".key -out " + d + name + ".csr -subj /CN=" + name) &&
            RunQuiet("openssl x509 -req -in " + d + name + ".csr -CA " + d + "ca.crt -CAkey " + d + "ca.key -CAcreateserial -out " +
                d + name + ".crt -days 1 -extfile " + d + name + ".ext");
    }
    ok_ = ok_ && RunQuiet("openssl req -x509" + ec + " -keyout " + d + "self.key -out " + d + "self.crt -days 1 -subj /CN=localhost" +
                     " -addext subjectAltName=DNS:localhost,IP:127.0.0.1");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static void WriteText(const std::string& path, const std::string& text) { testsupport::WriteFile(path, text); }

  void SetUp() override { ASSERT_TRUE(ok_) << "the openssl command could not make the test certificates"; }
  void TearDown() override {
    for (SSL_CTX* ctx : contexts_) SSL_CTX_free(ctx);
  }

  SSL_CTX* ServerContext(const std::string& name) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    const std::string base = (*dir_ / name).string();
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx, (base + ".crt").c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, (base + ".key").c_str(), SSL_FILETYPE_PEM), 1);
    contexts_.push_back(ctx);
    return ctx;
  }
  std::unique_ptr<ChatStub> TlsStub(ChatStub::Answer answer, const std::string& cert = "good") {
    return std::make_unique<ChatStub>(std::move(answer), TlsWrap(ServerContext(cert)));
  }
  DeepSeekClient Client(const ChatStub& stub, std::chrono::milliseconds timeout = kChatTimeout) {
    DeepSeekOptions options;
    options.baseURL = "https://localhost:" + std::to_string(stub.port()) + "/v1";
    options.apiKey = kKey;
    options.timeout = timeout;
    options.caFile = (*dir_ / "ca.crt").string();
    return DeepSeekClient(options);
  }

  static inline fs::path* dir_ = nullptr;
  static inline bool ok_ = false;
  std::vector<SSL_CTX*> contexts_;
};

ChatStub::Answer Fixed(int status, std::string reason, std::string body, std::string type = "application/json") {
  return [=](const ChatStubRequest&) {
    ChatStubReply r;
    r.status = status;
    r.reason = reason;
    r.body = body;
    r.contentType = type;
    return r;
  };
}

}  // namespace

TEST_F(DeepSeekClientTest, AskPostsOneUserMessageAndReturnsTheFirstChoice) {
  auto stub = TlsStub(Fixed(200, "OK", testsupport::ChatBody("苹果")));
  auto client = Client(*stub);
  std::string answer;
  common::Status asked = client.Ask("随机生成一个词语", &answer);
  ASSERT_TRUE(asked.ok()) << asked.message();
  EXPECT_EQ(answer, "苹果");

  auto requests = stub->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/chat/completions");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(r.Header("Expect"), "");
  // Zero parameters are left out of the body.
  EXPECT_EQ(r.body, R"({"model":"deepseek-v4-pro","messages":[{"role":"user","content":"随机生成一个词语"}],"temperature":7E-1})");
  // The key travels in that one header and nowhere else.
  EXPECT_EQ(r.body.find(kKey), std::string::npos);
  EXPECT_EQ(r.target.find(kKey), std::string::npos);
  std::string others = r.headers;
  others.erase(others.find(kKey), sizeof kKey - 1);
  EXPECT_EQ(others.find(kKey), std::string::npos);
}

TEST_F(DeepSeekClientTest, EachFailureOfTheServiceHasItsText) {
  struct Case {
    const char* what;
    ChatStub::Answer answer;
    std::string want;  // the whole error text, or its start when `prefix`
    bool prefix;
  };
  const std::string html = "<html><body>no such page</body></html>";
  const std::vector<Case> cases{
      {"401 with the service's error record",
       Fixed(401, "Unauthorized", R"({"error":{"message":"Authentication Fails","type":"authentication_error","code":"invalid_api_key"}})"),
       "API错误: Authentication Fails (类型: authentication_error, 代码: invalid_api_key)", false},
      {"404 with a page", Fixed(404, "Not Found", html, "text/html"), "HTTP错误: 404 Not Found, 响应: " + html, false},
      {"an error record that says nothing", Fixed(500, "Internal Server Error", "{}"), "HTTP错误: 500 Internal Server Error, 响应: {}", false},
      {"200 without choices", Fixed(200, "OK", R"({"id":"x","choices":[]})"), "未收到回复", false},
      {"200 with garbage", Fixed(200, "OK", "garbage"), "解析响应失败: ", true},
      {"a redirect, not followed", Fixed(302, "Found", ""), "HTTP错误: 302 Found, 响应: ", false},
      {"a dropped connection", [](const ChatStubRequest&) { ChatStubReply r; r.hangUp = true; return r; },
       "发送请求失败: ", true},
      {"a reply beyond the size limit", Fixed(200, "OK", std::string(kMaxChatResponseBytes + 10, ' ')), "读取响应失败: ", true},
  };
  for (const auto& c : cases) {
    auto stub = TlsStub(c.answer);
    auto client = Client(*stub);
    std::string answer = "untouched";
    common::Status asked = client.Ask("问题", &answer);
    ASSERT_FALSE(asked.ok()) << c.what;
    if (c.prefix) {
      EXPECT_EQ(asked.message().rfind(c.want, 0), 0u) << c.what << ": " << asked.message();
    } else {
      EXPECT_EQ(asked.message(), c.want) << c.what;
    }
    EXPECT_EQ(answer, "untouched") << c.what;
    EXPECT_EQ(asked.message().find(kKey), std::string::npos) << c.what;
    EXPECT_EQ(stub->RequestCount(), 1u) << c.what;  // nothing followed or retried
  }
}

TEST_F(DeepSeekClientTest, ALongErrorPageIsQuotedCut) {
  auto stub = TlsStub(Fixed(502, "Bad Gateway", std::string(100000, 'x'), "text/html"));
  std::string answer;
  common::Status asked = Client(*stub).Ask("问题", &answer);
  EXPECT_EQ(asked.message(), "HTTP错误: 502 Bad Gateway, 响应: " + std::string(kMaxQuotedBody, 'x') + "...");
}

TEST_F(DeepSeekClientTest, ALateServiceRunsIntoTheTimeOut) {
  auto stub = TlsStub([](const ChatStubRequest&) {
    ChatStubReply r;
    r.body = testsupport::ChatBody("太晚了");
    r.delay = 5s;
    return r;
  });
  auto client = Client(*stub, 300ms);
  const auto start = std::chrono::steady_clock::now();
  std::string answer;
  common::Status asked = client.Ask("问题", &answer);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(asked.ok());
  EXPECT_EQ(asked.message().rfind("发送请求失败: ", 0), 0u) << asked.message();
  EXPECT_NE(asked.message().find("timed out"), std::string::npos) << asked.message();
  EXPECT_LT(took, 3s);
}

TEST_F(DeepSeekClientTest, CertificatesThatDoNotProveTheServerAreRefused) {
  for (const char* cert : {"self", "other"}) {
    auto stub = TlsStub(Fixed(200, "OK", testsupport::ChatBody("苹果")), cert);
    std::string answer;
    common::Status asked = Client(*stub).Ask("问题", &answer);
    ASSERT_FALSE(asked.ok()) << cert;
    EXPECT_EQ(asked.message().rfind("发送请求失败: ", 0), 0u) << cert << ": " << asked.message();
    EXPECT_EQ(stub->RequestCount(), 0u) << cert << ": the question must not reach an unproven server";
  }
}

TEST_F(DeepSeekClientTest, PlainHttpOnlyToThisMachine) {
  ChatStub plain(Fixed(200, "OK", testsupport::ChatBody("苹果")));
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    DeepSeekOptions options;
    options.baseURL = plain.BaseUrl(host) + "/";  // a trailing slash is not doubled
    std::string answer;
    common::Status asked = DeepSeekClient(options).Ask("问题", &answer);
    EXPECT_TRUE(asked.ok()) << host << ": " << asked.message();
    EXPECT_EQ(answer, "苹果");
  }
  EXPECT_EQ(plain.Requests().back().target, "/v1/chat/completions");
  for (const char* url : {"http://192.0.2.1:1/v1", "http://127.0.0.1.example.com/v1", "ftp://127.0.0.1/v1", "file:///etc", "not a url"}) {
    DeepSeekOptions options;
    options.baseURL = url;
    std::string answer;
    common::Status asked = DeepSeekClient(options).Ask("问题", &answer);
    EXPECT_EQ(asked.message().rfind("创建请求失败: ", 0), 0u) << url << ": " << asked.message();
  }
}

TEST_F(DeepSeekClientTest, ManyCallersAtOnceShareTheClient) {
  auto stub = TlsStub([](const ChatStubRequest& r) {
    ChatStubReply reply;
    reply.body = testsupport::ChatBody(testsupport::QuestionOf(r));
    reply.delay = 20ms;
    return reply;
  });
  auto client = Client(*stub);
  std::vector<std::thread> callers;
  std::atomic<int> right{0};
  for (int t = 0; t < 12; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string question = "问题" + std::to_string(t) + "-" + std::to_string(i);
        std::string answer;
        if (client.Ask(question, &answer).ok() && answer == question) ++right;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(right.load(), 60);
  EXPECT_LE(stub->PeakConnections(), 12u);  // connections are kept and reused, not one per call
}
