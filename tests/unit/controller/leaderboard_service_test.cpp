// The process-wide leaderboard as the games see it: callers that come while the open runs wait
// for it, and an open that another process keeps from the file is logged once and leaves every
// caller with no store, without ending the process.
#include "controller/logic/leaderboard_service.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "common/clock.h"
#include "tests/support/process.h"

using namespace std::chrono_literals;
using common::Clock;
using logic::LeaderboardService;

namespace {

// Another process holding the database file's exclusive lock until Release (or the end).
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {  // only async-signal-safe calls from here on
      close(ready[0]);
      close(release[1]);
      int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
      char ok = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
      (void)!write(ready[1], &ok, 1);
      char byte;
      while (read(release[0], &byte, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char ok = 'n';
    locked_ = read(ready[0], &ok, 1) == 1 && ok == 'y';
    close(ready[0]);
  }
  ~LockHolder() { Release(); }
  bool locked() const { return locked_; }
  // Ends the child, and with it the lock.
  void Release() {
    if (release_ < 0) return;
    close(release_);
    release_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

struct ManualClock {
  ManualClock() { Clock::SetManual(); }
  ~ManualClock() { Clock::set_speed(1); }
};

// A store whose file another process holds, with the open begun on the manual clock.
class HeldFileOpen : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(other_.locked());
    service_.BeginOpen();
  }
  const std::string path_ = (testsupport::FreshDir("lb_service") / logic::kLeaderboardFile).string();
  LockHolder other_{path_};
  ManualClock clock_;
  LeaderboardService service_;
};

}  // namespace

// A game event that comes while another process still holds the file waits; once that process
// lets go, the open goes through and the waiting caller gets the store and can write to it.
TEST_F(HeldFileOpen, ACallerDuringTheOpenWaitsForItsOutcome) {
  auto opening = std::async(std::launch::async, [&] { service_.Open(path_); });
  ASSERT_TRUE(Clock::AwaitWaiters(1)) << "the open is not waiting for the lock";
  auto caller = std::async(std::launch::async, [&] { return service_.Await(); });
  Clock::Advance(500ms);
  ASSERT_TRUE(Clock::AwaitWaiters(1));
  EXPECT_EQ(caller.wait_for(50ms), std::future_status::timeout) << "the caller did not wait for the open";
  EXPECT_EQ(service_.state(), LeaderboardService::State::kOpening);

  other_.Release();
  Clock::Advance(100ms);  // the open's next look at the lock finds it free
  ASSERT_EQ(caller.wait_for(10s), std::future_status::ready);
  logic::LeaderboardDB* db = caller.get();
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(db->IsOpen());
  EXPECT_TRUE(db->CreateUserIfAbsent("u1", model::UserInfo{}).ok());
  opening.get();
  EXPECT_EQ(service_.Await(), db) << "every caller gets the one store";
  EXPECT_TRUE(service_.error().empty());
}

// Another process keeps the file for more than the lock time-out: one log line, and every caller,
// before and after, gets no store; the process goes on.
TEST_F(HeldFileOpen, AnOpenRefusedByAnotherProcessIsLoggedOnceAndLeavesNoStore) {
  testing::internal::CaptureStderr();
  auto opening = std::async(std::launch::async, [&] { service_.Open(path_); });
  auto early = std::async(std::launch::async, [&] { return service_.Await(); });
  ASSERT_TRUE(Clock::AwaitWaiters(1));
  Clock::Advance(1s);
  ASSERT_EQ(early.wait_for(10s), std::future_status::ready);
  opening.get();
  std::vector<logic::LeaderboardDB*> later;
  for (int i = 0; i < 3; ++i) later.push_back(service_.Await());
  std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(early.get(), nullptr);
  for (auto* db : later) EXPECT_EQ(db, nullptr);
  EXPECT_EQ(service_.state(), LeaderboardService::State::kFailed);
  EXPECT_NE(service_.error().find("timeout"), std::string::npos) << service_.error();
  std::size_t lines = 0;
  for (std::size_t at = log.find("could not be opened"); at != std::string::npos;
       at = log.find("could not be opened", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find(path_), std::string::npos) << log;
  service_.Open(path_);  // a second open changes nothing
  EXPECT_EQ(service_.Await(), nullptr);
}

// A store nobody began to open answers at once with no store: a caller never waits for an open
// that is not coming.
TEST(LeaderboardService, WithoutAnOpenCallersGetNoStoreAtOnce) {
  LeaderboardService service;
  EXPECT_EQ(service.state(), LeaderboardService::State::kNotStarted);
  EXPECT_EQ(service.Await(), nullptr);
}
