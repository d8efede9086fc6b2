#include "tools/live_room/record.h"

#include <cstdio>

#include "common/console.h"

namespace live_room {

std::string OneLine(std::string message) {
  for (char& c : message)
    if (c == '\n' || c == '\r') c = ' ';
  return message;
}

std::unique_ptr<SessionWriter> SessionWriter::Open(const std::string& path, std::string* error) {
  std::FILE* out = std::fopen(path.c_str(), "a");
  if (!out) {
    *error = "cannot write " + path;
    return nullptr;
  }
  return std::unique_ptr<SessionWriter>(new SessionWriter(out));
}

SessionWriter::~SessionWriter() { std::fclose(out_); }

void SessionWriter::Write(const std::string& message) {
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began_).count();
  char stamp[32];
  const int n = std::snprintf(stamp, sizeof stamp, "%.1f ", ms);
  // fwrite, not a format: a binary message may hold NUL bytes.
  const std::string line = OneLine(message);
  std::fwrite(stamp, 1, static_cast<std::size_t>(n), out_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
  if (++written_ % 1000 == 0) common::Print("recorded " + std::to_string(written_) + " messages");
}

}  // namespace live_room
