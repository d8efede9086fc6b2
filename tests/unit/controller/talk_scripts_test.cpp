// Talk scripts from a fixture folder: sections, list numbers, replaced nicknames, the keyword
// index, a byte-order mark and long lines, and a folder holding things named like scripts that are
// not (a folder, a pipe, another extension) which must neither fail nor hang the load.
#include "controller/logic/talk_scripts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/process.h"

using namespace logic;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

namespace {

class TalkScriptsTest : public testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::FreshDir("talk_scripts"); }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) { testsupport::WriteFile(dir_ / name, text); }

  fs::path dir_;
};

}  // namespace

TEST_F(TalkScriptsTest, SectionsLinesAndKeywords) {
  const std::string longLine(100 * 1024, 'x');
  Write("欢迎.txt",
        "\xEF\xBB\xBF"
        "标题前的行不属于任何一节\n"
        "## 欢迎，进入\n"
        "1. 欢迎来到直播间\n"
        "\n"
        "  2.主包 来了，播主 在这里  \r\n"
        "3. \n"
        "\xE3\x80\x80## 礼物, 感谢\xE3\x80\x80\n"  // ideographic spaces around a heading
        "谢谢\n" +
            longLine + "\n##\n");
  ScriptData scripts;
  common::Status loaded = LoadScriptsFromDir(dir_.string(), &scripts);
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  ASSERT_EQ(scripts.Categories.count("欢迎"), 1u);
  const ScriptSections& s = scripts.Categories["欢迎"];
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s.at("欢迎，进入"), (Lines{"欢迎来到直播间", "主播 来了，主播 在这里"}));
  // "##" alone is no heading, so it is a line of the section before.
  EXPECT_EQ(s.at("礼物, 感谢"), (Lines{"谢谢", longLine, "##"}));
  EXPECT_EQ(scripts.KeyIndex, (std::map<std::string, std::string>{
                                  {"欢迎", "欢迎，进入"}, {"进入", "欢迎，进入"}, {"礼物", "礼物, 感谢"}, {"感谢", "礼物, 感谢"}}));
}

TEST_F(TalkScriptsTest, ARepeatedKeyStartsAfreshAndAFileWithoutHeadingsHasNoSections) {
  Write("a.txt", "## 火箭\n旧的一行\n## 跑车\n跑车的行\n## 火箭\n新的一行\n");
  Write("b.txt", "只是一些行\n没有标题\n");
  ScriptData scripts;
  ASSERT_TRUE(LoadScriptsFromDir(dir_.string(), &scripts).ok());
  EXPECT_EQ(scripts.Categories["a"].at("火箭"), Lines{"新的一行"});
  EXPECT_EQ(scripts.Categories["a"].at("跑车"), Lines{"跑车的行"});
  ASSERT_EQ(scripts.Categories.count("b"), 1u);
  EXPECT_TRUE(scripts.Categories["b"].empty());
}

TEST_F(TalkScriptsTest, OnlyRegularTxtFilesInByteOrder) {
  // Byte order puts "B" before "a", so a.txt is read last and its key wins for 火箭.
  Write("B.txt", "## 火箭\n一\n");
  Write("a.TXT", "## 火箭，嘉年华\n二\n");
  Write("c.md", "## 不读\n");
  fs::create_directories(dir_ / "d.txt");
  ASSERT_EQ(::mkfifo((dir_ / "e.txt").c_str(), 0600), 0);  // opening it for reading would wait for a writer
  ScriptData scripts;
  common::Status loaded = LoadScriptsFromDir(dir_.string(), &scripts);
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  EXPECT_EQ(scripts.Categories.size(), 2u);
  EXPECT_EQ(scripts.Categories.count("a"), 1u);
  EXPECT_EQ(scripts.Categories.count("B"), 1u);
  EXPECT_EQ(scripts.KeyIndex.at("火箭"), "火箭，嘉年华");
  EXPECT_EQ(scripts.KeyIndex.at("嘉年华"), "火箭，嘉年华");
  // Read directly, the pipe is refused at once rather than waited on.
  ScriptSections sections;
  EXPECT_FALSE(loadScriptsFromFile((dir_ / "e.txt").string(), &sections).ok());
}

TEST_F(TalkScriptsTest, AFolderWithoutScriptsIsAnError) {
  ScriptData scripts;
  scripts.KeyIndex["留着"] = "留着";
  Write("readme.md", "");
  for (const fs::path& folder : {dir_, dir_ / "missing"}) {
    common::Status loaded = LoadScriptsFromDir(folder.string(), &scripts);
    EXPECT_EQ(loaded.message(), "目录 " + folder.string() + " 中没有找到txt文件");
  }
  EXPECT_EQ(scripts.KeyIndex.size(), 1u);  // untouched by a failed load
}
