// Keeps the audio library's own error messages off the console. On Linux, ALSA prints a screen of
// configuration errors to standard error for every failed open on a machine without a sound
// card (and SDL logs its own notices there); their messages are caught here instead, and the audio output puts the last few into one log
// line. Called by the audio output under its device lock; ALSA calls the handler on whichever
// thread is inside it.
#pragma once

#include <string>

namespace platform {

// Routes the audio library's messages here from now on. Idempotent; does nothing where the
// library is not present.
void CatchAudioLibraryMessages();

// Keeps one message of the audio library (for libraries that hand their messages to a callback we
// install ourselves, such as SDL's log).
void KeepAudioLibraryMessage(std::string message);

// The first and the last two messages caught since the previous call, joined by " | ", and
// forgets them all.
std::string TakeAudioLibraryMessages();

}  // namespace platform
