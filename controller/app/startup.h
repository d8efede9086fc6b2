// Start-up of the controller: InitProcess creates the process-wide state and the long-lived
// consumer tasks; RunStartup then brings the services up in their fixed order on the main task
// and keeps that task for the rest of the process. Both are called once, by main().
#pragma once

namespace app {

void InitProcess();
[[noreturn]] void RunStartup();

}  // namespace app
