// Recognises an editor already serving an address, so a second start opens that one's page instead
// of failing. Called once by main when the address is taken.
#pragma once

#include <string>

namespace editor {

// GET http://<addr>/ within 800 ms; true when the first 8192 bytes of the body contain "Quvanta"
// (the page's title). Any error gives false.
bool IsOurServer(const std::string& addr);

}  // namespace editor
