// The editor's API over real HTTP against the running cuedesk binary.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tests/fixtures/editor/cuedesk_process.h"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
namespace json = boost::json;
using editor_test::Cuedesk;
using editor_test::Http;
using editor_test::ReadFile;
using editor_test::TempFolder;
using editor_test::WriteFile;

std::string SaveBody(const std::string& content) { return json::serialize(json::object{{"content", content}}); }

std::string Str(const json::value& value) { return value.is_string() ? std::string(value.get_string()) : "<not text>"; }

json::value JsonOf(const editor_test::HttpAnswer& answer) {
  EXPECT_EQ(answer.content_type, "application/json; charset=utf-8");
  return json::parse(answer.body);
}

class EditorApiTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"-no-browser", "-addr", "127.0.0.1:0"});
    editor_ = std::make_unique<Cuedesk>(folder_.path(), args);
    ASSERT_NE(editor_->port(), 0) << editor_->Log();
  }
  editor_test::HttpAnswer Get(const std::string& target) { return Http(editor_->port(), http::verb::get, target); }
  editor_test::HttpAnswer Post(const std::string& target, const std::string& body = "", const editor_test::RequestOptions& options = {}) {
    return Http(editor_->port(), http::verb::post, target, body, options);
  }
  fs::path Config() const { return folder_.path() / "liveData.json"; }

  TempFolder folder_{"editor_api"};
  std::unique_ptr<Cuedesk> editor_;
};

TEST_F(EditorApiTest, MissingFileLoadsEmptyAndFirstSaveCreatesIt) {
  Start();
  EXPECT_NE(editor_->Log().find("配置文件: " + Config().string()), std::string::npos) << editor_->Log();
  json::value loaded = JsonOf(Get("/api/load"));
  EXPECT_EQ(Str(loaded.at("path")), Config().string());
  EXPECT_EQ(loaded.at("content"), "{\n}");
  EXPECT_EQ(loaded.at("exists"), false);

  auto saved = Post("/api/save", SaveBody(R"({"SerialSettings":[]})"));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(ReadFile(Config()), "{\n    \"SerialSettings\": []\n}\n");
  loaded = JsonOf(Get("/api/load"));
  EXPECT_EQ(loaded.at("exists"), true);
  EXPECT_EQ(Str(loaded.at("content")), ReadFile(Config()));
}

TEST_F(EditorApiTest, StartClearsTemporaryFilesOfSavesThatWereCutShort) {
  const fs::path left = folder_.path() / ".livedata-k1LLed", fresh = folder_.path() / ".livedata-n0wXyz";
  WriteFile(left, std::string(4096, 'x'));
  WriteFile(fresh, "x");
  fs::last_write_time(left, fs::file_time_type::clock::now() - std::chrono::minutes(10));
  Start();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_NE(editor_->Log().find("已清理中断的保存留下的临时文件: 1 个，共 4096 字节"), std::string::npos) << editor_->Log();
}

TEST_F(EditorApiTest, SaveReindentsAndKeepsEveryTokenAsWritten) {
  Start({"-indent", "2"});
  auto saved = Post("/api/save", SaveBody(" \n{\"a\":1}\t"));
  ASSERT_EQ(saved.status, 200) << saved.body;
  json::value answer = JsonOf(saved);
  EXPECT_EQ(answer.at("ok"), true);
  EXPECT_EQ(Str(answer.at("path")), Config().string());
  EXPECT_EQ(answer.at("content"), "{\n  \"a\": 1\n}\n");
  EXPECT_EQ(ReadFile(Config()), "{\n  \"a\": 1\n}\n");

  saved = Post("/api/save", SaveBody(R"({"x":0.5,"y":1e3,"s":"\u00e9\n","x":[]})"));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(ReadFile(Config()), "{\n  \"x\": 0.5,\n  \"y\": 1e3,\n  \"s\": \"\\u00e9\\n\",\n  \"x\": []\n}\n");
}

TEST_F(EditorApiTest, RefusedSavesLeaveTheFileUntouched) {
  WriteFile(Config(), "{\"keep\": true}\n");
  Start();
  const std::string host = editor_->address();
  struct Case {
    const char* name;
    http::verb method;
    std::string body;
    std::string origin;
    int status;
    std::string text;  // start of the answer
  };
  const Case cases[] = {
      {"blank content", http::verb::post, SaveBody("   "), "", 400, "内容为空\n"},
      {"missing content", http::verb::post, "{}", "", 400, "内容为空\n"},
      {"not JSON", http::verb::post, SaveBody("{a:1}"), "", 400, "JSON 格式不合法，未保存\n"},
      {"body not JSON", http::verb::post, "content=x", "", 400, "请求格式错误: "},
      {"content not text", http::verb::post, R"({"content": 5})", "", 400, "请求格式错误: "},
      {"body over 32 MiB", http::verb::post, SaveBody(std::string((32u << 20) + 100, 'x')), "", 400, "请求格式错误: "},
      {"not a POST", http::verb::get, "", "", 405, "method not allowed\n"},
      {"foreign origin", http::verb::post, SaveBody("{}"), "http://evil.example", 403, "forbidden"},
  };
  for (const auto& c : cases) {
    auto answer = Http(editor_->port(), c.method, "/api/save", c.body, {host, c.origin});
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body.substr(0, 200);
    EXPECT_EQ(answer.body.substr(0, c.text.size()), c.text) << c.name;
    EXPECT_EQ(ReadFile(Config()), "{\"keep\": true}\n") << c.name;
  }
  // Nothing was left behind: only the configuration is in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_.path()), fs::directory_iterator()), 1);
}

// `levels` objects, each but the innermost (empty) one holding the next.
std::string NestedObjects(size_t levels) {
  std::string text;
  for (size_t i = 1; i < levels; ++i) text += "{\"n\":";
  text += "{}";
  text.append(levels - 1, '}');
  return text;
}

TEST_F(EditorApiTest, SavesTheControllerWouldDiscardAreRefusedAndTheLimitsThemselvesAreSaved) {
  WriteFile(Config(), "{\"keep\": true}\n");
  Start();
  // {"a": "<x…>"} written with four spaces: 16 bytes besides the x's.
  const size_t fill = 1024000 - std::string("{\n    \"a\": \"\"\n}\n").size();
  auto with_text = [](size_t xs) { return "{\"a\":\"" + std::string(xs, 'x') + "\"}"; };
  struct Case {
    const char* name;
    std::string content;
    std::string refusal;  // empty: saved
  };
  const Case cases[] = {
      {"one level too deep", NestedObjects(129), "JSON 嵌套层数过多，未保存：共 129 层，控制器最多读取 128 层\n"},
      {"one byte too long", with_text(fill + 1), "配置文件过大，未保存：保存后为 1024001 字节，控制器最多读取 1024000 字节\n"},
      {"deepest the controller reads", NestedObjects(128), ""},
      {"longest the controller reads", with_text(fill), ""},
  };
  for (const auto& c : cases) {
    const std::string before = ReadFile(Config());
    auto answer = Post("/api/save", SaveBody(c.content));
    if (!c.refusal.empty()) {
      EXPECT_EQ(answer.status, 400) << c.name;
      EXPECT_EQ(answer.body, c.refusal) << c.name;
      EXPECT_EQ(ReadFile(Config()), before) << c.name;
    } else {
      EXPECT_EQ(answer.status, 200) << c.name << ": " << answer.body.substr(0, 200);
      EXPECT_NE(ReadFile(Config()), before) << c.name;
    }
  }
  EXPECT_EQ(fs::file_size(Config()), 1024000u);
}

TEST_F(EditorApiTest, ForeignHostsAreRefusedAndThePageOwnOriginWorks) {
  Start();
  const std::string own = "http://" + editor_->address();
  auto rebound = Http(editor_->port(), http::verb::get, "/api/load", "", {"rebind.example:" + std::to_string(editor_->port()), ""});
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(rebound.body.find("content"), std::string::npos);
  EXPECT_EQ(Http(editor_->port(), http::verb::get, "/", "", {"evil.example", ""}).status, 403);
  EXPECT_EQ(Post("/api/stop-main", "", {editor_->address(), "http://evil.example"}).status, 403);
  EXPECT_EQ(Post("/api/stop-main", "", {editor_->address(), own}).status, 200);
  EXPECT_EQ(Post("/api/stop-main", "", {"localhost:" + std::to_string(editor_->port()), "http://localhost:" + std::to_string(editor_->port())}).status, 200);
}

TEST_F(EditorApiTest, SecondInstanceOnTheSameAddressUsesTheFirst) {
  Start();
  Cuedesk second(folder_.path(), {"-no-browser", "-addr", editor_->address()});
  EXPECT_EQ(second.WaitExit(std::chrono::seconds(5)), 0) << second.Log();
  std::string log = second.Log();
  EXPECT_NE(log.find("检测到编辑器已经在运行: http://" + editor_->address() + "/"), std::string::npos) << log;
  EXPECT_NE(log.find("本次不再重复启动，可直接使用已打开的界面"), std::string::npos) << log;
  EXPECT_EQ(log.find("Quvanta已启动"), std::string::npos) << log;

  // An address held by something else is a start-up failure.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor other(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  Cuedesk blocked(folder_.path(), {"-no-browser", "-addr", "127.0.0.1:" + std::to_string(other.local_endpoint().port())});
  EXPECT_EQ(blocked.WaitExit(std::chrono::seconds(5)), 1) << blocked.Log();
}

TEST_F(EditorApiTest, PageFilesListsAndHeartbeat) {
  editor_test::WriteFile(folder_.path() / "mp3" / "开场" / "欢迎.mp3", "");
  editor_test::WriteFile(folder_.path() / "mp3" / "B.MP3", "");
  editor_test::WriteFile(folder_.path() / "礼物清单.json", R"({"抖音":["玫瑰"],"Kwai":["火箭"]})");
  editor_test::WriteFile(folder_.path() / "话术" / "礼物.txt", "## 玫瑰，跑车;小心心、 玫瑰\n");
  Start();
  auto page = Get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("Quvanta"), std::string::npos);
  EXPECT_EQ(Get("/app.js").content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(Get("/style.css").status, 200);
  EXPECT_EQ(Get("/secret.txt").status, 404);

  EXPECT_EQ(JsonOf(Get("/api/mp3")), json::parse(R"({"items":["mp3/B.MP3","mp3/开场/欢迎.mp3"]})"));
  EXPECT_EQ(JsonOf(Get("/api/gifts")), json::parse(R"({"items":["火箭","玫瑰","跑车","小心心"]})"));
  EXPECT_EQ(JsonOf(Get("/api/gifts?platform=%E6%8A%96%E9%9F%B3")), json::parse(R"({"items":["玫瑰","跑车","小心心"]})"));
  EXPECT_TRUE(JsonOf(Get("/api/ports")).at("ports").is_array());

  auto ping = Get("/api/ping");
  EXPECT_EQ(ping.status, 204);
  EXPECT_TRUE(ping.body.empty());
}

TEST_F(EditorApiTest, UnreadableConfigurationIsA500WithTheReason) {
  fs::create_directories(Config());
  Start();
  for (const char* route : {"/api/load", "/api/status"}) {
    auto answer = Get(route);
    EXPECT_EQ(answer.status, 500) << route;
    EXPECT_NE(JsonOf(answer).at("error").as_string().find("liveData.json"), std::string::npos) << answer.body;
  }
}

// Opens a pseudo-terminal; returns the master and the slave's device path.
int OpenPty(std::string& slave) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return -1;
  slave = ::ptsname(master);
  return master;
}

TEST_F(EditorApiTest, PortStatusTellsBusyFreeMissingAndUnknown) {
  std::string held_port, free_port;
  int held_master = OpenPty(held_port), free_master = OpenPty(free_port);
  ASSERT_GE(held_master, 0);
  ASSERT_GE(free_master, 0);
  int holder = ::open(held_port.c_str(), O_RDWR | O_NOCTTY);  // this test stands in for the controller
  ASSERT_GE(holder, 0);
  fs::create_symlink("/dev/ttyUSB-unplugged", folder_.path() / "adapter");
  json::object config{{"SerialSettings", json::array{
      json::object{{"SerialPortNumber", held_port}}, json::object{{"SerialPortNumber", " " + free_port + " "}},
      json::object{{"SerialPortNumber", (folder_.path() / "adapter").string()}}, json::object{{"SerialPortNumber", "COM3"}},
      json::object{{"SerialPortNumber", held_port}}, json::object{{"SerialPortNumber", ""}}}}};
  WriteFile(Config(), json::serialize(config));
  Start();

  auto before = std::chrono::system_clock::now();
  json::value status = JsonOf(Get("/api/status"));
  json::array expected{
      json::object{{"name", held_port}, {"status", "busy"}}, json::object{{"name", free_port}, {"status", "free"}},
      json::object{{"name", (folder_.path() / "adapter").string()}, {"status", "missing"}},
      json::object{{"name", "COM3"}, {"status", "unknown"}}};
  EXPECT_EQ(status.at("ports"), expected);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_NEAR(status.at("time").to_number<double>(), static_cast<double>(seconds), 2.0);
  ::close(holder);
  EXPECT_EQ(JsonOf(Get("/api/status")).at("ports").at(0).at("status"), "free");
  ::close(held_master);
  ::close(free_master);
}

}  // namespace
