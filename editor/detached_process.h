// Starts programs that outlive the request that started them (the controller, a browser): in a
// session of their own, standard streams on the null device, no other descriptor of the editor
// inherited, not waited for. A task reaps each one when it ends, so none lingers as a zombie.
// Any task may call it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/status.h"

namespace editor {

struct DetachedCommand {
  std::string program;             // a path, or a bare name looked up on PATH when search_path is set
  std::vector<std::string> args;   // without the program name
  std::string working_folder;      // empty: the editor's own
  bool search_path = false;
};

// Starts the command and returns its process id in `pid`. The error message is the system's
// reason, for example "No such file or directory".
common::Status StartDetached(const DetachedCommand& command, pid_t& pid);

}  // namespace editor
