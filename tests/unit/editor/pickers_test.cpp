#include "editor/pickers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/fixtures/editor/temp_folder.h"

namespace editor {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

TEST(GiftNamesOfLine, SplitsHashLinesAtEverySeparator) {
  const std::pair<std::string, Names> cases[] = {
      {"## 玫瑰，跑车;小心心、 玫瑰", {"玫瑰", "跑车", "小心心", "玫瑰"}},
      {"  ###嘉年华,火箭；  ", {"嘉年华", "火箭"}},
      {"\xEF\xBB\xBF## 棒棒糖\r", {"棒棒糖"}},
      {"# 只有一个井号", {}},
      {"礼物 ## 不在行首", {}},
      {"##", {}},
      {"## ，、;", {}},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(GiftNamesOfLine(line), expected) << line;
}

class PickersTest : public ::testing::Test {
 protected:
  void Write(const fs::path& relative, const std::string& bytes) { editor_test::WriteFile(folder_ / relative, bytes); }
  std::string Folder() const { return folder_.string(); }

  editor_test::TempFolder temp_{"editor_pickers"};
  const fs::path& folder_ = temp_.path();
};

TEST_F(PickersTest, ListsSoundFilesOfAnyCaseSortedWithSlashes) {
  EXPECT_TRUE(ListSoundFiles(Folder()).empty());
  Write("mp3/开场/欢迎.mp3", "");
  Write("mp3/b.MP3", "");
  Write("mp3/a.mp3", "");
  Write("mp3/notes.txt", "");
  Write("mp3/deep/er/x.Mp3", "");
  Write("other/z.mp3", "");
  fs::create_directories(folder_ / "mp3" / "folder.mp3");
  EXPECT_EQ(ListSoundFiles(Folder()), (Names{"mp3/a.mp3", "mp3/b.MP3", "mp3/deep/er/x.Mp3", "mp3/开场/欢迎.mp3"}));
}

TEST_F(PickersTest, CollectsGiftsFromListThenTalkScriptsWithoutRepeats) {
  Write("礼物清单.json", "\xEF\xBB\xBF{\"Kwai\":[\"么么哒\",\" 玫瑰 \"],\"Douyin\":[\"玫瑰\",\"\",\"嘉年华\"]}");
  Write("话术/b礼物.txt", "## 火箭，玫瑰\n普通一行\n");
  Write("话术/a礼物话术.TXT", "## 跑车;小心心\n");
  Write("话术/欢迎.txt", "## 不是礼物文件\n");
  Write("话术/礼物.md", "## 不是文本文件\n");

  EXPECT_EQ(ListGiftNames(Folder(), ""), (Names{"玫瑰", "嘉年华", "么么哒", "跑车", "小心心", "火箭"}));
  EXPECT_EQ(ListGiftNames(Folder(), " Kwai "), (Names{"么么哒", "玫瑰", "跑车", "小心心", "火箭"}));
  EXPECT_EQ(ListGiftNames(Folder(), "Bilibili"), (Names{"跑车", "小心心", "火箭", "玫瑰"}));
}

TEST_F(PickersTest, IgnoresAGiftListThatDoesNotDecode) {
  Write("话术/礼物.txt", "## 火箭\n");
  for (const char* bad : {"{\"Kwai\": \"玫瑰\"}", "[\"玫瑰\"]", "{\"Kwai\": [1]}", "{not json"}) {
    Write("礼物清单.json", bad);
    EXPECT_EQ(ListGiftNames(Folder(), ""), Names{"火箭"}) << bad;
  }
}

TEST_F(PickersTest, SkipsGiftFilesThatAreFifosWithoutWaiting) {
  ASSERT_TRUE(editor_test::MakeFifo(folder_ / "礼物清单.json"));
  ASSERT_TRUE(editor_test::MakeFifo(folder_ / "话术" / "a礼物.txt"));
  Write("话术/b礼物.txt", "## 火箭\n");
  Names names;
  ASSERT_TRUE(editor_test::ReturnsWithin(std::chrono::seconds(5), {folder_ / "礼物清单.json", folder_ / "话术" / "a礼物.txt"},
                                         [&] { names = ListGiftNames(Folder(), ""); }));
  EXPECT_EQ(names, Names{"火箭"});
}

}  // namespace
}  // namespace editor
