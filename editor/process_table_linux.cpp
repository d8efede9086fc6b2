#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include "editor/process_table.h"
#include "editor/regular_file.h"

namespace editor {
namespace {

namespace fs = std::filesystem;

std::vector<pid_t> AllProcessIds() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) pids.push_back(std::atoi(name.c_str()));
  }
  return pids;
}

std::string ProcPath(pid_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

struct StatFields {
  char state = 0;  // 0 when the process is gone
  pid_t parent = 0;
};

// State and parent of `pid` from /proc/<pid>/stat. The command name in parentheses may itself
// hold spaces and parentheses, so the fields are read after the last ')'.
StatFields StatOf(pid_t pid) {
  std::string line;
  if (!ReadRegularFile(ProcPath(pid, "stat"), line).ok()) return {};
  size_t close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(line.substr(close + 1));
  std::string state;
  StatFields result;
  fields >> state >> result.parent;
  result.state = state.empty() ? 0 : state[0];
  return result;
}

pid_t ParentOf(pid_t pid) { return StatOf(pid).parent; }

std::string Resolved(const std::string& path) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(path, ec);
  return ec ? path : canonical.string();
}

}  // namespace

std::vector<pid_t> ProcessesRunning(const std::string& program) {
  const std::string target = Resolved(program);
  struct stat program_stat {};
  bool have_inode = ::stat(target.c_str(), &program_stat) == 0;
  std::vector<pid_t> found;
  for (pid_t pid : AllProcessIds()) {
    std::error_code ec;
    std::string exe = fs::read_symlink(ProcPath(pid, "exe"), ec).string();
    if (ec) continue;  // a zombie, a kernel thread or another user's process
    bool same_path = exe == target || exe == target + " (deleted)";
    struct stat exe_stat {};
    bool same_inode = have_inode && ::stat(ProcPath(pid, "exe").c_str(), &exe_stat) == 0 &&
                      exe_stat.st_dev == program_stat.st_dev && exe_stat.st_ino == program_stat.st_ino;
    if (same_path || same_inode) found.push_back(pid);
  }
  return found;
}

bool ProcessEnded(pid_t pid) {
  char state = StatOf(pid).state;
  return state == 0 || state == 'Z' || state == 'X';
}

std::vector<pid_t> WithDescendants(const std::vector<pid_t>& roots) {
  std::multimap<pid_t, pid_t> children;
  for (pid_t pid : AllProcessIds()) children.emplace(ParentOf(pid), pid);
  std::set<pid_t> tree(roots.begin(), roots.end());
  std::vector<pid_t> pending(roots.begin(), roots.end());
  while (!pending.empty()) {
    pid_t parent = pending.back();
    pending.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it)
      if (tree.insert(it->second).second) pending.push_back(it->second);
  }
  return {tree.begin(), tree.end()};
}

std::vector<std::string> HeldByOtherProcesses(const std::vector<std::string>& paths) {
  std::map<std::string, std::string> wanted;  // resolved path -> path as asked
  for (const auto& path : paths) wanted.emplace(Resolved(path), path);
  std::set<std::string> held;
  const pid_t self = ::getpid();
  for (pid_t pid : AllProcessIds()) {
    if (pid == self) continue;
    std::error_code ec;
    for (fs::directory_iterator it(ProcPath(pid, "fd"), ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code link_ec;
      auto found = wanted.find(fs::read_symlink(it->path(), link_ec).string());
      if (!link_ec && found != wanted.end()) held.insert(found->second);
    }
  }
  return {held.begin(), held.end()};
}

}  // namespace editor
