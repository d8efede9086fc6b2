#include "editor/detached_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "common/task.h"

extern char** environ;

namespace editor {
namespace {

// Owns the posix_spawn attribute objects for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

int Prepare(SpawnSetup& setup, const DetachedCommand& command) {
  int err = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  for (int fd : {1, 2})
    if (!err) err = posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", O_WRONLY, 0);
  // Whatever the editor holds (its listening socket, open connections, files of other requests)
  // stays with the editor: a started controller that inherited the listening socket would keep the
  // editor's address taken after the editor ends.
  if (!err) err = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (!err && !command.working_folder.empty())
    err = posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_folder.c_str());
  // A new session keeps the child out of the editor's terminal signals (Ctrl+C in its console);
  // every signal starts with its default action and none blocked, whatever the editor set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (!err) err = posix_spawnattr_setsigmask(&setup.attributes, &none);
  if (!err) err = posix_spawnattr_setsigdefault(&setup.attributes, &all);
  if (!err) err = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  return err;
}

}  // namespace

common::Status StartDetached(const DetachedCommand& command, pid_t& pid) {
  SpawnSetup setup;
  if (int err = Prepare(setup, command)) return common::Status::Error(std::strerror(err));
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  auto start = command.search_path ? posix_spawnp : posix_spawn;
  if (int err = start(&pid, command.program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ))
    return common::Status::Error(std::strerror(err));
  pid_t child = pid;
  common::spawn([child] {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  });
  return common::Status::OK();
}

}  // namespace editor
