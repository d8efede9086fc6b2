#include "editor/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/fixtures/editor/temp_folder.h"

namespace editor {
namespace {

namespace fs = std::filesystem;

class ConfigFileTest : public ::testing::Test {
 protected:
  std::string PathOf(const char* name) const { return (folder_ / name).string(); }
  void Write(const char* name, const std::string& bytes) { editor_test::WriteFile(folder_ / name, bytes); }
  std::string Read(const char* name) const { return editor_test::ReadFile(folder_ / name); }
  size_t EntriesInFolder() const { return std::distance(fs::directory_iterator(folder_), fs::directory_iterator()); }

  editor_test::TempFolder temp_{"editor_config_file"};
  const fs::path& folder_ = temp_.path();
};

TEST_F(ConfigFileTest, ReadsMissingFileAsEmptyObject) {
  RawFile file;
  ASSERT_TRUE(ReadFileRaw(PathOf("liveData.json"), file).ok());
  EXPECT_FALSE(file.exists);
  EXPECT_EQ(file.content, "{\n}");
}

TEST_F(ConfigFileTest, RemovesOnlyALeadingByteOrderMark) {
  Write("liveData.json", "\xEF\xBB\xBF{\"a\":\"\xEF\xBB\xBF\"}");
  RawFile file;
  ASSERT_TRUE(ReadFileRaw(PathOf("liveData.json"), file).ok());
  EXPECT_TRUE(file.exists);
  EXPECT_EQ(file.content, "{\"a\":\"\xEF\xBB\xBF\"}");
}

TEST_F(ConfigFileTest, ReportsAtOnceWhatIsNotARegularFile) {
  // A FIFO would hold the reader until something writes to it; a folder cannot be read as text.
  ASSERT_TRUE(editor_test::MakeFifo(folder_ / "fifo.json"));
  fs::create_directory(folder_ / "folder.json");
  for (const char* name : {"fifo.json", "folder.json"}) {
    RawFile file;
    common::Status status;
    ASSERT_TRUE(editor_test::ReturnsWithin(std::chrono::seconds(5), {folder_ / name},
                                           [&] { status = ReadFileRaw(PathOf(name), file); }))
        << name << " held the reader";
    EXPECT_FALSE(status.ok()) << name;
    EXPECT_EQ(status.message(), "open " + PathOf(name) + ": not a regular file");
    EXPECT_FALSE(file.exists) << name;
  }
}

TEST_F(ConfigFileTest, AtomicWriteReplacesContentKeepsModeAndLeavesNoTemporaryFile) {
  Write("liveData.json", "old content that is longer than the new one");
  ::chmod(PathOf("liveData.json").c_str(), 0640);
  ASSERT_TRUE(AtomicWrite(PathOf("liveData.json"), "{}\n").ok());
  EXPECT_EQ(Read("liveData.json"), "{}\n");
  struct stat st {};
  ASSERT_EQ(::stat(PathOf("liveData.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(EntriesInFolder(), 1u);

  ASSERT_TRUE(AtomicWrite(PathOf("new.json"), "x").ok());
  EXPECT_EQ(Read("new.json"), "x");
}

TEST_F(ConfigFileTest, AtomicWriteFailureKeepsOldFileAndCleansUp) {
  // Renaming a file over a non-empty folder fails after the temporary file was written.
  fs::create_directories(folder_ / "liveData.json" / "inside");
  common::Status status = AtomicWrite(PathOf("liveData.json"), "{}");
  EXPECT_FALSE(status.ok());
  EXPECT_TRUE(fs::is_directory(folder_ / "liveData.json"));
  EXPECT_EQ(EntriesInFolder(), 1u);

  EXPECT_FALSE(AtomicWrite((folder_ / "no-such-folder" / "liveData.json").string(), "{}").ok());
}

}  // namespace
}  // namespace editor
