// The controller's two console streams. "Print" is a plain line on standard output; "log" is a
// line on standard error prefixed with the local date and time ("2006/01/02 15:04:05 ").
// Any task may call these; each call writes its whole text at once and flushes.
#pragma once

#include <string>
#include <string_view>

namespace common {

void Print(std::string_view line);    // line + "\n" on standard output
void PrintRaw(std::string_view text);  // text as it is, no line break
void LogLine(std::string_view message);

// "YYYY/MM/DD hh:mm:ss" of the local time now.
std::string LocalTimestamp();

}  // namespace common
