#include "controller/logic/settingload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "common/json_codec.h"
#include "controller/app/state.h"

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
  std::string console;
};

Loaded Load(const fs::path& p) {
  app::SettingModel = {};
  testing::internal::CaptureStdout();
  bool ok = LoadSettingFile(p.string()).ok();
  return {ok, testing::internal::GetCapturedStdout()};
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
