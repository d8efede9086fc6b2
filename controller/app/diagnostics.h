// The diagnostic pages under "/debug/pprof/" of the controller's diagnostic listener: the process
// id (so a test or an operator can tell which controller answers), live task and thread counts,
// the depth of every process-wide queue, resident memory and uptime.
// Registered once on the default route table at start-up; served from any listener task.
#pragma once

#include <cstdint>

namespace app {

inline constexpr std::uint16_t kDiagnosticPort = 10888;

void RegisterDiagnostics();

// Figures read from /proc/self/status (0 when unavailable).
std::int64_t ResidentKiB();
std::int64_t PeakResidentKiB();
std::int64_t ThreadCount();

}  // namespace app
