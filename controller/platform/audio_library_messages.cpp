#include "controller/platform/audio_library_messages.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

namespace platform {
namespace {

// The first message of an attempt names the root cause (on a machine without a sound card,
// "cannot find card '0'"); the last ones what finally failed. SDL's device detection runs on a
// thread of its own, so the order of the rest is not the library's order anyway.
constexpr std::size_t kLastKept = 2;
constexpr std::size_t kLineBytes = 240;

// ALSA's error handler, as snd_lib_error_set_handler takes it (alsa/error.h). The library is
// looked up at run time: SDL brings it in on Linux, and the build needs none of its headers.
using AlsaErrorHandler = void (*)(const char* file, int line, const char* function, int err, const char* fmt, ...);
using AlsaSetHandler = int (*)(AlsaErrorHandler);

std::mutex lines_mu;
struct Caught {
  std::string first;
  std::deque<std::string> last;  // at most kLastKept, after `first`
};
Caught& Messages() {  // guarded by lines_mu
  static auto* caught = new Caught;  // never destroyed: ALSA may call in at exit
  return *caught;
}

}  // namespace

void KeepAudioLibraryMessage(std::string line) {
  if (line.size() > kLineBytes) line.resize(kLineBytes);
  std::lock_guard<std::mutex> lock(lines_mu);
  Caught& caught = Messages();
  if (caught.first.empty()) {
    caught.first = std::move(line);
    return;
  }
  caught.last.push_back(std::move(line));
  while (caught.last.size() > kLastKept) caught.last.pop_front();
}

namespace {

// Same form as ALSA's own "ALSA lib pcm.c:2666:(snd_pcm_open_noupdate) Unknown PCM default".
extern "C" void OnAlsaMessage(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt ? fmt : "", args);
  va_end(args);
  std::string message = std::string("ALSA lib ") + (file ? file : "?") + ":" + std::to_string(line) + ":(" +
                        (function ? function : "?") + ") " + text;
  if (err != 0) message += std::string(": ") + std::strerror(err < 0 ? -err : err);
  KeepAudioLibraryMessage(std::move(message));
}

void InstallAlsaHandler() {
  void* lib = ::dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);  // kept for the whole process
  if (!lib) return;
  auto set_handler = reinterpret_cast<AlsaSetHandler>(::dlsym(lib, "snd_lib_error_set_handler"));
  if (set_handler) set_handler(&OnAlsaMessage);
}

}  // namespace

void CatchAudioLibraryMessages() {
  static std::once_flag once;
  std::call_once(once, InstallAlsaHandler);
}

std::string TakeAudioLibraryMessages() {
  std::lock_guard<std::mutex> lock(lines_mu);
  Caught& caught = Messages();
  std::string joined = caught.first;
  for (const auto& line : caught.last) {
    if (line != caught.first) joined += " | " + line;
  }
  caught = Caught{};
  return joined;
}

}  // namespace platform
