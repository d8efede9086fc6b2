// A look at the running processes, for stopping the controller: which processes run a given
// program file, and their descendants. Linux reads /proc; processes of other users that cannot be
// inspected are passed over. Any task may call these; they keep no state.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace editor {

// Processes whose executable is the file at `program` (also when that file has been replaced or
// deleted since the process started). Zombies have no executable and are not listed.
std::vector<pid_t> ProcessesRunning(const std::string& program);

// `roots` and every process descended from them.
std::vector<pid_t> WithDescendants(const std::vector<pid_t>& roots);

// True once `pid` has ended: no such process, or only its zombie is left (which holds no files
// or ports any more). A process that was killed stays listed here until its exit has finished.
bool ProcessEnded(pid_t pid);

// Paths of the files other processes hold open, among `paths` (compared after resolving links).
std::vector<std::string> HeldByOtherProcesses(const std::vector<std::string>& paths);

}  // namespace editor
