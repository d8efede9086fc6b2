#include "controller/platform/speech_espeak.h"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

extern char** environ;

namespace platform {
namespace {

constexpr const char* kProgram = "espeak-ng";
constexpr const char* kMandarinVoice = "cmn";

std::atomic<SynthesizerStartHook> start_hook{nullptr};

// Starts the synthesiser with `stdin_fd` as its standard input and nothing else of ours: every
// other descriptor above stderr is closed in the child. Returns the pid, or -1.
pid_t Start(const std::vector<std::string>& args, int stdin_fd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Writes the whole text, then signals its end. A synthesiser that quits early only makes the
// write fail; MSG_NOSIGNAL keeps that from raising SIGPIPE in the controller.
void Feed(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
}

void Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::vector<std::string> EspeakArguments(const SpeechRequest& request) {
  // espeak-ng's amplitude 100 is its normal loudness, which stands for our full volume.
  std::vector<std::string> args = {kProgram, "-b", "1", "-a", std::to_string(ClampVolume(request.volume))};
  if (request.voice == SpeechVoice::kChinese) {
    args.push_back("-v");
    args.push_back(kMandarinVoice);
  }
  args.push_back("--stdin");
  return args;
}

void EspeakSpeechEngine::Say(const SpeechRequest& request) {
  // A socket pair rather than a pipe: it lets the write refuse SIGPIPE per call.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  pid_t pid = Start(EspeakArguments(request), fds[1]);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return;
  }
  if (SynthesizerStartHook hook = start_hook.load()) hook();
  Feed(fds[0], request.text);
  ::close(fds[0]);
  Reap(pid);
}

SpeechEngine& Speech() {
  static EspeakSpeechEngine* engine = new EspeakSpeechEngine;
  return *engine;
}

void SetSynthesizerStartHook(SynthesizerStartHook hook) { start_hook.store(hook); }

}  // namespace platform
