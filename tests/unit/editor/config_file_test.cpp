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

TEST_F(ConfigFileTest, RemovesOnlyOurOwnStaleTemporaryFiles) {
  const auto now = fs::file_time_type::clock::now();
  auto write_aged = [&](const fs::path& path, std::chrono::seconds age) {
    editor_test::WriteFile(path, "half a save");
    fs::last_write_time(path, now - age);
  };
  const std::chrono::seconds old{kStaleTemporaryAge + std::chrono::seconds(5)}, recent{kStaleTemporaryAge - std::chrono::seconds(5)};
  write_aged(folder_ / ".livedata-Ab12Cd", old);   // ours, left by a killed save
  write_aged(folder_ / ".livedata-zz99ZZ", old);   // ours
  write_aged(folder_ / ".livedata-Ef34Gh", recent);  // maybe a save in progress right now
  const char* not_ours[] = {".livedata-abc", ".livedata-abcdefg", ".livedata-ab.def", "x.livedata-abcdef", "liveData.json"};
  for (const char* name : not_ours) write_aged(folder_ / name, old);
  write_aged(folder_ / "sub" / ".livedata-abcdef", old);  // not the working folder itself
  fs::create_directory(folder_ / ".livedata-dir123");
  fs::create_symlink(folder_ / "liveData.json", folder_ / ".livedata-lnk123");

  RemovedFiles removed = RemoveStaleTemporaryFiles(folder_.string(), now);
  EXPECT_EQ(removed.files, 2u);
  EXPECT_EQ(removed.bytes, 2 * std::string("half a save").size());
  EXPECT_FALSE(fs::exists(folder_ / ".livedata-Ab12Cd"));
  EXPECT_FALSE(fs::exists(folder_ / ".livedata-zz99ZZ"));
  for (const char* kept : {".livedata-Ef34Gh", "sub/.livedata-abcdef", ".livedata-dir123", ".livedata-lnk123"})
    EXPECT_TRUE(fs::exists(folder_ / kept)) << kept;
  for (const char* name : not_ours) EXPECT_TRUE(fs::exists(folder_ / name)) << name;
  EXPECT_EQ(RemoveStaleTemporaryFiles((folder_ / "missing").string(), now).files, 0u);
}

}  // namespace
}  // namespace editor
