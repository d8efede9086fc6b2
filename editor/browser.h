// Opening the page for the operator: as a chromeless application window of a Chromium-family
// browser when one is installed, else in the default browser. main starts OpenBrowserIfNoPage in
// a task of its own; every step says on the log what it did.
#pragma once

#include <string>
#include <vector>

#include "editor/detached_process.h"
#include "editor/heartbeat.h"

namespace editor {

// Waits up to 1.5 s for a page left open from an earlier run to ping; opens the page only when
// none does, so a restart of the editor does not pile up windows.
void OpenBrowserIfNoPage(const std::string& url, bool app_window, const Heartbeat& heartbeat);

// Opens `url`: with `app_window`, in the first browser of AppWindowBrowsers() that exists, as an
// application window; otherwise, or when that fails, with OpenBrowser.
void OpenUI(const std::string& url, bool app_window);

// Tries DefaultBrowserCommands(url) in order until one starts.
void OpenBrowser(const std::string& url);

// Platform layer: the browsers that can open an application window, in order of preference, as
// paths that exist; and the commands that open a url in the default browser.
std::vector<std::string> AppWindowBrowsers();
std::vector<DetachedCommand> DefaultBrowserCommands(const std::string& url);

}  // namespace editor
