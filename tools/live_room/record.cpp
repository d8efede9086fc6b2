#include "tools/live_room/record.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/console.h"

namespace live_room {

std::string OneLine(std::string message) {
  for (char& c : message)
    if (c == '\n' || c == '\r') c = ' ';
  return message;
}

namespace {

// How much of an existing session's end is read to find its last time.
constexpr long kTailBytes = 1 << 20;

// The time of the last event line in the end of `in`'s file (0 when there is none), and whether
// the file ends in the middle of a line (a recording cut off while writing).
double LastTime(std::FILE* in, bool* cut_line) {
  std::fseek(in, 0, SEEK_END);
  const long size = std::ftell(in);
  const long from = std::max(0L, size - kTailBytes);
  std::string tail(static_cast<std::size_t>(size - from), '\0');
  std::fseek(in, from, SEEK_SET);
  tail.resize(std::fread(tail.data(), 1, tail.size(), in));
  *cut_line = !tail.empty() && tail.back() != '\n';
  for (std::size_t end = tail.size(); end > 0;) {
    std::size_t begin = tail.rfind('\n', end - 1);
    begin = begin == std::string::npos ? 0 : begin + 1;
    const std::string line = tail.substr(begin, end - begin);
    char* after = nullptr;
    const double ms = std::strtod(line.c_str(), &after);
    if (after != line.c_str() && std::isfinite(ms) && ms >= 0) return ms;
    end = begin == 0 ? 0 : begin - 1;
  }
  return 0;
}

}  // namespace

std::unique_ptr<SessionWriter> SessionWriter::Open(const std::string& path, std::string* error) {
  std::FILE* out = std::fopen(path.c_str(), "a+");
  if (!out) {
    *error = "cannot write " + path;
    return nullptr;
  }
  bool cut_line = false;
  const double last = LastTime(out, &cut_line);
  if (cut_line) std::fputc('\n', out);  // the cut message keeps a line of its own
  return std::unique_ptr<SessionWriter>(new SessionWriter(out, last));
}

SessionWriter::~SessionWriter() { std::fclose(out_); }

void SessionWriter::Write(const std::string& message) {
  const double ms =
      first_ms_ + std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began_).count();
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
