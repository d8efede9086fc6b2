#include "controller/logic/settingload.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <functional>
#include <fstream>

#include "common/json_codec.h"
#include "controller/app/state.h"

using namespace logic;

namespace fs = std::filesystem;

namespace {

const std::string kMissing = "文件 liveData.json 不存在 ，请联系技术联系\n";
const std::string kBad = "liveData.json 文件配置有错\n";

fs::path Dir() {
  fs::path dir = fs::temp_directory_path() / ("settingload_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

fs::path Write(const std::string& name, const std::string& text) {
  fs::path p = Dir() / name;
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

struct Loaded {
  bool ok;
  std::string console;  // standard output
  std::string log;      // standard error
};

Loaded Load(const fs::path& p) {
  app::MutableSettingModel() = {};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  bool ok = LoadSettingFile(p.string()).ok();
  std::string console = testing::internal::GetCapturedStdout();
  return {ok, console, testing::internal::GetCapturedStderr()};
}

const char* kListed = R"({"SerialSettings":[{"SerialPortNumber":"/dev/ttyUSB0","SerialType":1,
  "KeyBoardLinkages":[{"Key":"A","RelayModels":[{"RelayNumber":3,"Duration":500}]}]}],
  "LoopedVoicePlayback":"欢迎","WebSoketType":1})";
const char* kLower = R"({"serialsettings":[{"serialportnumber":"/dev/ttyUSB0","serialtype":1,
  "keyboardlinkages":[{"key":"A","relaymodels":[{"relaynumber":3,"duration":500}]}]}],
  "loopedvoiceplayback":"欢迎","websokettype":1})";

}  // namespace

TEST(SettingLoad, MessagesForEachKindOfFile) {
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    bool ok;
    std::string console;
  } cases[] = {
      {"missing", [] { return Dir() / "nothing-here.json"; }, false, kMissing},
      {"empty file", [] { return Write("empty.json", ""); }, true, ""},
      {"empty object", [] { return Write("obj.json", "{}"); }, true, ""},
      {"not json", [] { return Write("bad.json", "{\"SerialSettings\":["); }, false, kBad},
      {"wrong type", [] { return Write("type.json", R"({"WebSoketType":"1","LoopedVoicePlayback":"x"})"); }, false, kBad},
      {"a folder", [] { fs::create_directories(Dir() / "folder.json"); return Dir() / "folder.json"; }, false, kBad},
      {"deep nesting", [] { return Write("deep.json", "{\"RelayModels\":" + std::string(100000, '[') + std::string(100000, ']') + "}"); }, false, kBad},
      {"invalid utf-8", [] { return Write("utf8.json", "{\"LoopedVoicePlayback\":\"\xff\xfe\x80\"}"); }, true, ""},
  };
  for (auto& c : cases) {
    Loaded r = Load(c.make());
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(r.console, c.console) << c.name;
  }
}

TEST(SettingLoad, MissingFileIsReportedByItsOneMessage) {
  Loaded r = Load(Dir() / "nothing-here.json");
  EXPECT_EQ(r.console, kMissing);
  EXPECT_EQ(r.log, "") << "no second report of the same missing file";

  // A file that exists but is unusable gets its cause logged once, with the path named once.
  Loaded bad = Load(Write("cause.json", R"({"WebSoketType":"1"})"));
  EXPECT_EQ(bad.console, kBad);
  const std::string path = (Dir() / "cause.json").string();
  EXPECT_NE(bad.log.find(path + ": WebSoketType: expected integer"), std::string::npos) << bad.log;
  EXPECT_EQ(bad.log.find(path, bad.log.find(path) + 1), std::string::npos) << bad.log;
}

TEST(SettingLoad, FifoInPlaceOfTheFileIsRefusedWithoutWaiting) {
  const fs::path fifo = Dir() / "fifo.json";
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto loading = std::async(std::launch::async, [&] { return Load(fifo); });
  const bool returned = loading.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!returned) {
    // Unblock the stuck open (a writer arriving lets it through) so the test can end.
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
  }
  Loaded r = loading.get();
  EXPECT_TRUE(returned) << "the load waited for a writer on the FIFO";
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.console, kBad);
  fs::remove(fifo);
}

TEST(SettingLoad, OversizeFileIsCutAndReported) {
  // A valid document padded past the read limit: the cut leaves it unterminated.
  std::string text = R"({"LoopedVoicePlayback":")" + std::string(2000000 - 30, 'a') + R"("})";
  Loaded r = Load(Write("big.json", text));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.console, kBad);
  EXPECT_EQ(app::SettingModel.LoopedVoicePlayback, "") << "a document that does not decode applies nothing";
}

TEST(SettingLoad, LowerCaseKeysConfigureTheSame) {
  ASSERT_TRUE(Load(Write("listed.json", kListed)).ok);
  std::string listed = common::EncodeJson(app::SettingModel);
  ASSERT_EQ(app::SettingModel.SerialSettings.size(), 1u);
  EXPECT_EQ(app::SettingModel.SerialSettings[0].KeyBoardLinkages[0].RelayModels[0].Duration, 500);
  ASSERT_TRUE(Load(Write("lower.json", kLower)).ok);
  EXPECT_EQ(common::EncodeJson(app::SettingModel), listed);
}
