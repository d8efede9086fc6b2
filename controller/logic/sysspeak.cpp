#include "controller/logic/sysspeak.h"

#include "common/console.h"

common::Status TTS::Speak(const std::string& text) {
  common::LogLine("speak: " + text);
  return common::Status::OK();
}
