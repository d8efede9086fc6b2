#include "controller/platform/speech_espeak.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace platform {
namespace {

constexpr const char* kProgram = "espeak-ng";
constexpr const char* kMandarinVoice = "cmn";
// What is kept of the synthesiser's standard error: its tail, enough for the last few lines. On a
// machine without a sound card it writes a screen of audio-library errors per utterance.
constexpr std::size_t kErrorTailBytes = 4096;
constexpr int kErrorLinesReported = 3;
constexpr std::size_t kErrorLineBytes = 240;

std::atomic<SynthesizerStartHook> start_hook{nullptr};

// The synthesiser's two pipes as seen from our side, closed on destruction.
struct Pipes {
  int input = -1;   // its standard input (one end of a socket pair)
  int errors = -1;  // the read end of its standard error
  ~Pipes() {
    if (input >= 0) ::close(input);
    if (errors >= 0) ::close(errors);
  }
};

// Starts the synthesiser with `stdin_fd` and `stderr_fd` as its standard input and error and
// nothing else of ours: every other descriptor above stderr is closed in the child. Returns 0 and
// the pid, or the error number.
int Start(const std::vector<std::string>& args, int stdin_fd, int stderr_fd, pid_t& pid) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// Opens both pipes; the child's ends go to `child_in` and `child_err`. All close-on-exec: the
// child gets its ends through the spawn's dup2, other programs never.
bool OpenPipes(Pipes& ours, int& child_in, int& child_err) {
  int in[2];
  // A socket pair rather than a pipe for the input: it lets each write refuse SIGPIPE.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return false;
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  ours.input = in[0];
  child_in = in[1];
  ours.errors = err[0];
  child_err = err[1];
  return true;
}

void KeepTail(std::string& tail, const char* data, std::size_t n) {
  tail.append(data, n);
  if (tail.size() > 2 * kErrorTailBytes) tail.erase(0, tail.size() - kErrorTailBytes);
}

// Writes the whole text to the synthesiser, then signals its end, while draining what it writes to
// standard error, until it closes that. Both at once: a synthesiser blocked on a full error pipe
// would never read the rest of a long text. MSG_NOSIGNAL keeps a synthesiser that quits early
// from raising SIGPIPE in the controller. No thread of its own: the speaking task does it all.
void Exchange(Pipes& pipes, const std::string& text, std::string& error_tail) {
  std::size_t sent = 0;
  bool feeding = true;
  auto end_input = [&] {
    ::shutdown(pipes.input, SHUT_WR);
    feeding = false;
  };
  if (text.empty()) end_input();
  while (feeding || pipes.errors >= 0) {
    pollfd fds[2];
    nfds_t count = 0;
    if (feeding) fds[count++] = {pipes.input, POLLOUT, 0};
    if (pipes.errors >= 0) fds[count++] = {pipes.errors, POLLIN, 0};
    int ready = ::poll(fds, count, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == pipes.input) {
        ssize_t n = ::send(pipes.input, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<std::size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == text.size()) end_input();
        continue;
      }
      char buffer[4096];
      ssize_t n = ::read(pipes.errors, buffer, sizeof buffer);
      if (n > 0) KeepTail(error_tail, buffer, static_cast<std::size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(pipes.errors);
        pipes.errors = -1;
      }
    }
  }
}

int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The last few non-empty lines of the synthesiser's standard error, joined by " | ".
std::string LastLines(const std::string& tail) {
  std::vector<std::string> lines;
  std::size_t end = tail.size();
  while (end > 0 && static_cast<int>(lines.size()) < kErrorLinesReported) {
    std::size_t start = tail.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = tail.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.size() > kErrorLineBytes) line.resize(kErrorLineBytes);
    if (!line.empty()) lines.insert(lines.begin(), line);
    end = start == 0 ? 0 : start - 1;
  }
  std::string joined;
  for (const auto& line : lines) joined += (joined.empty() ? "" : " | ") + line;
  return joined;
}

// What one run amounted to: ok when the synthesiser exited normally and said nothing.
common::Status Outcome(int status, const std::string& error_tail) {
  std::string said = LastLines(error_tail);
  std::string what;
  if (WIFSIGNALED(status)) {
    what = std::string(kProgram) + " ended by signal " + std::to_string(WTERMSIG(status));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    what = std::string(kProgram) + " exited with status " + std::to_string(WEXITSTATUS(status));
  } else if (!said.empty()) {
    what = std::string(kProgram) + " reported";  // it exits 0 even when it found no audio output
  } else {
    return common::Status::OK();
  }
  return common::Status::Error(said.empty() ? what : what + ": " + said);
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

common::Status EspeakSpeechEngine::Say(const SpeechRequest& request) {
  Pipes pipes;
  int child_in = -1, child_err = -1;
  if (!OpenPipes(pipes, child_in, child_err)) {
    return common::Status::Error(std::string("no pipe for ") + kProgram + ": " + std::strerror(errno));
  }
  pid_t pid = -1;
  int started = Start(EspeakArguments(request), child_in, child_err, pid);
  ::close(child_in);
  ::close(child_err);
  if (started != 0) {
    return common::Status::Error(std::string(kProgram) + " could not be started: " + std::strerror(started));
  }
  if (SynthesizerStartHook hook = start_hook.load()) hook();
  std::string error_tail;
  Exchange(pipes, request.text, error_tail);
  return Outcome(Reap(pid), error_tail);
}

SpeechEngine& PlatformSpeech() {
  static EspeakSpeechEngine* engine = new EspeakSpeechEngine;
  return *engine;
}

void SetSynthesizerStartHook(SynthesizerStartHook hook) { start_hook.store(hook); }

}  // namespace platform
