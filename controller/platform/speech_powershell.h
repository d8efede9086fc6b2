// Speech on Windows: the PowerShell script that speaks one text through System.Speech, and the
// command line that runs it. Pure text building, so it is compiled and checked on every platform;
// the Windows speech engine runs the command and waits for it.
#pragma once

#include <string>
#include <vector>

#include "controller/platform/speech.h"

namespace platform {

// `text` as a single-quoted PowerShell literal: nothing inside is expanded or run. PowerShell
// takes the typographic single quotes (U+2018 to U+201B) as quotes too; each quote is doubled.
std::string PowerShellQuote(const std::string& text);

// Selects the voice (with its coloured console messages), sets rate 0 and the volume, and speaks
// the text synchronously.
std::string PowerShellSpeechScript(const SpeechRequest& request);

// {"powershell", "-Command", script}.
std::vector<std::string> PowerShellSpeechCommand(const SpeechRequest& request);

}  // namespace platform
