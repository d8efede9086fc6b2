// Writing a session file that live_room can play back later: each message on a line of its own
// after the milliseconds since the recording began. Used by the proxy (and the plain recorder)
// on the tool connection's strand, one message at a time; owns the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace live_room {

class SessionWriter {
 public:
  // Opens `path` for appending; nullptr with `error` set when it cannot be written. A file that
  // already holds a session is continued: the new messages' times follow its last one (else an
  // appended recording would start again at 0 and replay all at once).
  static std::unique_ptr<SessionWriter> Open(const std::string& path, std::string* error);
  ~SessionWriter();
  SessionWriter(const SessionWriter&) = delete;
  SessionWriter& operator=(const SessionWriter&) = delete;

  // Appends `message` as a line stamped with its arrival time, flushed at once so that a
  // recording stopped with Ctrl-C keeps every line; prints progress every 1,000 messages.
  // One caller at a time.
  void Write(const std::string& message);
  std::uint64_t written() const { return written_; }

 private:
  SessionWriter(std::FILE* out, double first_ms) : out_(out), first_ms_(first_ms) {}

  std::FILE* const out_;
  const double first_ms_;  // the time of this recording's start in the session
  const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
  std::uint64_t written_ = 0;  // the caller's strand only
};

// A message as one session line's text: line breaks become spaces, which leaves a JSON text's
// meaning unchanged (raw line breaks are not allowed inside JSON strings).
std::string OneLine(std::string message);

}  // namespace live_room
