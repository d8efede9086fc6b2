#include "controller/logic/settingload.h"

#include <fcntl.h>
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

}  // namespace

common::Status LoadSettingFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    common::Print(kMissingMessage);
    return common::Status::Error(path + ": " + std::strerror(errno));
  }
  // One read call: a longer file is cut at the limit and then fails to decode.
  auto buffer = std::make_unique<char[]>(kSettingReadLimit);
  ssize_t n = ::read(fd, buffer.get(), kSettingReadLimit);
  int read_errno = errno;
  ::close(fd);
  if (n < 0) {
    // A folder or an unreadable device in the file's place: the configuration is unusable, say so.
    common::Print(kBadConfigMessage);
    return common::Status::Error(path + ": " + std::strerror(read_errno));
  }
  if (n == 0) return common::Status::OK();
  common::Status decoded = common::DecodeJson(std::string_view(buffer.get(), static_cast<std::size_t>(n)), app::SettingModel);
  if (!decoded.ok()) common::Print(kBadConfigMessage);
  return decoded;
}

void SettingLoad() {
  common::Status s = LoadSettingFile("liveData.json");
  app::SettingLoaded.store(true, std::memory_order_release);
  if (!s.ok()) common::LogLine("liveData.json: " + s.message());
  common::spawn(AnnounceForever);
}
