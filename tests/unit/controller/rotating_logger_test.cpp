#include "controller/logic/Log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/clock.h"
#include "tests/support/descriptors.h"

using namespace logic;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path FreshDir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("rotlog_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  return dir;
}

std::vector<fs::path> Files(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Time stands still for the logger until the test moves it.
struct ManualClock {
  ManualClock() { common::Clock::SetManual(); }
  ~ManualClock() { common::Clock::set_speed(1); }
};

}  // namespace

TEST(RotatingLogger, RotatesOnlyAfterThePeriodAndPrintsTheNewName) {
  fs::path dir = FreshDir("rotate") / "Log" / "Factory";
  LogFactory factory = NewLogFactory({dir.string(), "app", 30s, 50, true});
  ASSERT_TRUE(fs::is_directory(dir)) << "the folder and its parents are created";
  ManualClock manual;
  RotatingLogger logger = factory.CreateLogger();

  testing::internal::CaptureStdout();
  logger.Log("INFO", "first");
  common::Clock::Advance(29s);
  logger.Log("INFO", "second 100% raw %s %d");
  common::Clock::Advance(1s);
  logger.Log("INFO", "third");
  std::string console = testing::internal::GetCapturedStdout();

  auto files = Files(dir);
  ASSERT_EQ(files.size(), 2u);
  std::string first = Read(files[0]);
  EXPECT_NE(first.find("] [INFO] first\n"), std::string::npos);
  EXPECT_NE(first.find("] [INFO] second 100% raw %s %d\n"), std::string::npos) << "message written unchanged";
  EXPECT_NE(Read(files[1]).find("] [INFO] third\n"), std::string::npos);
  for (const auto& f : files) {
    EXPECT_NE(console.find("日志文件: " + f.filename().string() + "\n"), std::string::npos);
    EXPECT_EQ(f.filename().string().rfind("app_", 0), 0u);
    EXPECT_EQ(f.filename().string().size(), std::string("app_2026-12-17_193400.log").size());
    struct stat st{};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  // "[2026-12-17 19:34:00.123] [INFO] first"
  EXPECT_EQ(first[0], '[');
  EXPECT_EQ(first.find(']'), std::string("[2026-12-17 19:34:00.123").size());
  EXPECT_NE(console.find("[INFO] third"), std::string::npos) << "lines are copied to the console";
}

TEST(RotatingLogger, DefaultsAndAFolderThatCannotBeWritten) {
  fs::path base = FreshDir("blocked");
  fs::create_directories(base);
  fs::path blocker = base / "file";
  std::ofstream(blocker) << "x";  // a file where the log folder should be
  LogFactory factory = NewLogFactory({(blocker / "Factory").string(), "app", 0s, 0, true});
  EXPECT_EQ(factory.config.RotateEvery, 30s);
  EXPECT_EQ(factory.config.MaxFiles, 100);
  RotatingLogger logger = factory.CreateLogger();
  testing::internal::CaptureStdout();
  logger.Log("INFO", "still printed");
  logger.Log("INFO", "and again");
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("[INFO] still printed"), std::string::npos);
  EXPECT_NE(console.find("[INFO] and again"), std::string::npos);
  EXPECT_EQ(logger.CurrentFileName(), "");
}

TEST(RotatingLogger, LogFileIsClosedOnExec) {
  fs::path dir = FreshDir("cloexec");
  RotatingLogger logger = NewLogFactory({dir.string(), "app", 30s, 50, false}).CreateLogger();
  const auto before = testsupport::OpenDescriptors();
  logger.Log("INFO", "opens the file");
  const auto opened = testsupport::NewDescriptors(before, testsupport::OpenDescriptors());
  ASSERT_EQ(opened.size(), 1u);
  const int fd = *opened.begin();
  EXPECT_EQ(fs::path(testsupport::DescriptorTarget(fd)).filename(), logger.CurrentFileName());
  EXPECT_TRUE(testsupport::CloseOnExec(fd)) << "a started program would inherit the log file";
}
