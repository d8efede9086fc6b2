#include "editor/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "editor/config_path.h"

namespace editor {
namespace {

using Outcome = ParsedOptions::Outcome;

TEST(ParseOptions, DefaultsAndEveryForm) {
  struct Case {
    std::vector<std::string> args;
    std::string addr, file;
    bool no_browser, app_window;
    int indent;
  };
  const Case cases[] = {
      {{}, "127.0.0.1:8770", "", false, true, 4},
      {{"-no-browser"}, "127.0.0.1:8770", "", true, true, 4},
      {{"-no-browser=false", "-app-window=false"}, "127.0.0.1:8770", "", false, false, 4},
      {{"--no-browser=true", "-app-window=0"}, "127.0.0.1:8770", "", true, false, 4},
      {{"-addr", "0.0.0.0:9000", "-file=/x/liveData.json", "-indent", "2"}, "0.0.0.0:9000", "/x/liveData.json", false, true, 2},
      {{"-addr=:1", "-indent=0", "rest", "-no-browser"}, ":1", "", false, true, 0},
  };
  for (const auto& c : cases) {
    ParsedOptions parsed = ParseOptions(c.args);
    ASSERT_EQ(parsed.outcome, Outcome::kRun) << parsed.error;
    EXPECT_EQ(parsed.options.addr, c.addr);
    EXPECT_EQ(parsed.options.file, c.file);
    EXPECT_EQ(parsed.options.no_browser, c.no_browser);
    EXPECT_EQ(parsed.options.app_window, c.app_window);
    EXPECT_EQ(parsed.options.indent, c.indent);
  }
}

TEST(ParseOptions, ErrorsAndHelp) {
  const std::pair<std::vector<std::string>, std::string> errors[] = {
      {{"-port", "1"}, "flag provided but not defined: -port"},
      {{"-addr"}, "flag needs an argument: -addr"},
      {{"-no-browser=maybe"}, "invalid value \"maybe\" for flag -no-browser: parse error"},
      {{"-indent", "two"}, "invalid value \"two\" for flag -indent: parse error"},
      {{"-indent=-1"}, "invalid value \"-1\" for flag -indent: must not be negative"},
  };
  for (const auto& [args, message] : errors) {
    ParsedOptions parsed = ParseOptions(args);
    EXPECT_EQ(parsed.outcome, Outcome::kError) << args[0];
    EXPECT_EQ(parsed.error, message);
  }
  EXPECT_EQ(ParseOptions({"-h"}).outcome, Outcome::kHelp);
  EXPECT_EQ(ParseOptions({"--help"}).outcome, Outcome::kHelp);
}

TEST(Usage, ListsEveryOptionWithItsHelpText) {
  std::string usage = Usage("cuedesk");
  for (const char* text : {"-addr string", "监听地址 (default \"127.0.0.1:8770\")", "-app-window",
                           "用 Edge/Chrome 的独立应用窗口打开（像内置浏览器） (default true)", "-file string",
                           "liveData.json 路径，默认为程序同目录或当前目录的 liveData.json", "-indent int",
                           "保存时的缩进空格数 (default 4)", "-no-browser", "启动后不自动打开浏览器"})
    EXPECT_NE(usage.find(text), std::string::npos) << text;
}

TEST(ResolvePath, GivenFileThenBesideProgramThenCurrentFolder) {
  namespace fs = std::filesystem;
  fs::path program_folder = fs::temp_directory_path() / ("editor_resolve_" + std::to_string(::getpid()));
  fs::create_directories(program_folder);
  std::string out;

  ASSERT_TRUE(ResolvePathFrom("sub/../my.json", program_folder.string(), out).ok());
  EXPECT_EQ(out, (fs::current_path() / "my.json").string());

  ASSERT_TRUE(ResolvePathFrom("", program_folder.string(), out).ok());
  EXPECT_EQ(out, (fs::current_path() / "liveData.json").string());

  std::ofstream(program_folder / "liveData.json") << "{}";
  ASSERT_TRUE(ResolvePathFrom("", program_folder.string(), out).ok());
  EXPECT_EQ(out, (program_folder / "liveData.json").string());
  fs::remove_all(program_folder);
}

}  // namespace
}  // namespace editor
