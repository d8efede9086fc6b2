#include "tools/live_room/script.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace live_room {

namespace {

// The number at the start of `line` and where the message begins; false when there is none.
bool SplitLine(const std::string& line, double* number, std::string* message) {
  const char* begin = line.c_str();
  char* end = nullptr;
  *number = std::strtod(begin, &end);
  if (end == begin || !std::isfinite(*number) || *number < 0) return false;
  std::size_t rest = static_cast<std::size_t>(end - begin);
  if (rest < line.size() && line[rest] != ' ' && line[rest] != '\t') return false;
  while (rest < line.size() && (line[rest] == ' ' || line[rest] == '\t')) ++rest;
  *message = line.substr(rest);
  return true;
}

}  // namespace

bool ParseScript(const std::string& text, TimeBase base, std::vector<ScriptEvent>* events, std::string* error) {
  std::istringstream in(text);
  std::string line;
  Millis clock{0};
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] == '#') continue;
    double ms = 0;
    std::string message;
    if (!SplitLine(line, &ms, &message)) {
      *error = "line " + std::to_string(number) + ": expected \"<milliseconds> <message>\"";
      return false;
    }
    clock = base == TimeBase::kDelays ? clock + Millis(ms) : std::max(clock, Millis(ms));
    events->push_back(ScriptEvent{clock, std::move(message)});
  }
  return true;
}

}  // namespace live_room
