#include "editor/detached_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/fixtures/editor/temp_folder.h"

namespace editor {
namespace {

namespace fs = std::filesystem;

// The text `file` holds once something was written to it, waiting up to 5 s.
std::string AwaitFile(const fs::path& file) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string text;
  while ((text = editor_test::ReadFile(file)).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return text;
}

TEST(DetachedProcess, StartedProgramInheritsNoDescriptorBeyondTheStandardThree) {
  // A descriptor opened without close-on-exec, as a library might open one behind our back.
  // (The list is renamed into place whole: a reader must not see the first descriptors only.)
  constexpr int kLeaky = 517;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::dup2(pipe_fds[0], kLeaky), kLeaky);
  editor_test::TempFolder folder("editor_detached");
  const std::string check = "for fd in 0 1 2 " + std::to_string(kLeaky) +
                            "; do if [ -e /proc/$$/fd/$fd ]; then printf \"$fd \"; fi; done > seen.tmp && mv seen.tmp seen.txt";
  pid_t pid = 0;
  ASSERT_TRUE(StartDetached({"/bin/sh", {"-c", check}, folder.path().string(), false}, pid).ok());
  EXPECT_EQ(AwaitFile(folder.path() / "seen.txt"), "0 1 2 ");
  for (int fd : {pipe_fds[0], pipe_fds[1], kLeaky}) ::close(fd);
}

TEST(DetachedProcess, AProgramThatCannotBeStartedIsReported) {
  pid_t pid = 0;
  common::Status status = StartDetached({"/no/such/program", {}, "", false}, pid);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "No such file or directory");
}

}  // namespace
}  // namespace editor
