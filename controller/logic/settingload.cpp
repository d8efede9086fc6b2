#include "controller/logic/settingload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/clock.h"
#include "common/console.h"
#include "common/json_codec.h"
#include "common/task.h"
#include "controller/app/state.h"
#include "controller/logic/sysspeak.h"

namespace logic {

namespace {

constexpr const char* kMissingMessage = "文件 liveData.json 不存在 ，请联系技术联系";
constexpr const char* kBadConfigMessage = "liveData.json 文件配置有错";
constexpr std::chrono::seconds kAnnouncementPeriod{60};

void AnnounceForever() {
  for (;;) {
    TTS{}.Speak(app::SettingModel.LoopedVoicePlayback);  // dropped by Speak while speech is busy
    common::Clock::sleep_for(kAnnouncementPeriod);
  }
}

// Opens `path` for the one read. Only a regular file will do: a FIFO or a device in the file's
// place would block the open or the read and hang start-up, so the open does not wait, and
// anything but a regular file is turned away as unusable. `open_errno` is set when the open failed.
common::Status OpenConfiguration(const std::string& path, int& fd, int& open_errno) {
  open_errno = 0;
  fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    open_errno = errno;
    return common::Status::Error(std::strerror(open_errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return common::Status::OK();
  ::close(fd);
  fd = -1;
  return common::Status::Error(S_ISDIR(st.st_mode) ? "a folder, not a file" : "not a regular file");
}

// A configuration that exists but cannot be used: the one console message, and the cause in the log.
common::Status Unusable(const std::string& path, common::Status cause) {
  common::Print(kBadConfigMessage);
  common::LogLine(path + ": " + cause.message());
  return cause;
}

}  // namespace

common::Status LoadSettingFile(const std::string& path) {
  int fd = -1;
  int open_errno = 0;
  common::Status opened = OpenConfiguration(path, fd, open_errno);
  if (open_errno != 0) {
    common::Print(kMissingMessage);
    // The message says all there is to say about a missing file; any other cause goes to the log.
    if (open_errno != ENOENT) common::LogLine(path + ": " + opened.message());
    return opened;
  }
  if (!opened.ok()) return Unusable(path, opened);
  // One read call: a longer file is cut at the limit and then fails to decode.
  auto buffer = std::make_unique<char[]>(kSettingReadLimit);
  ssize_t n = ::read(fd, buffer.get(), kSettingReadLimit);
  int read_errno = errno;
  ::close(fd);
  if (n < 0) return Unusable(path, common::Status::Error(std::strerror(read_errno)));
  if (n == 0) return common::Status::OK();
  common::Status decoded = common::DecodeJson(std::string_view(buffer.get(), static_cast<std::size_t>(n)), app::MutableSettingModel());
  if (!decoded.ok()) return Unusable(path, decoded);
  return decoded;
}

void SettingLoad() {
  LoadSettingFile("liveData.json");
  app::CrowdfundingCount.store(app::SettingModel.CrowdfundingGoal.CurrCout);
  app::SettingLoaded.store(true, std::memory_order_release);
  common::spawn_long_lived("looped announcement", "speaks LoopedVoicePlayback every 60 seconds", AnnounceForever);
}

}  // namespace logic
