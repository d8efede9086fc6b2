#include "controller/logic/repeated_failure.h"

#include "common/console.h"

namespace logic {

RepeatedFailureLog::RepeatedFailureLog(std::string subject, Sink sink)
    : subject_(std::move(subject)),
      sink_(sink ? std::move(sink) : Sink([](std::string_view line) { common::LogLine(line); })) {}

void RepeatedFailureLog::Record(const common::Status& outcome, const std::string& detail) {
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mu_);
    line = NextLine(outcome, detail);
  }
  if (!line.empty()) sink_(line);  // no lock across the log's I/O
}

std::string RepeatedFailureLog::NextLine(const common::Status& outcome, const std::string& detail) {
  const std::string said = detail.empty() ? "" : " (" + detail + ")";
  if (outcome.ok()) {
    if (in_a_row_ == 0) return {};
    std::string line = subject_ + " works again after " + std::to_string(in_a_row_) + " failure" +
                       (in_a_row_ == 1 ? "" : "s");
    reason_.clear();
    in_a_row_ = unreported_ = 0;
    return line;
  }
  ++in_a_row_;
  if (in_a_row_ > 1 && outcome.message() == reason_) {
    if (++unreported_ < kSummaryEvery) return {};
    unreported_ = 0;
    return subject_ + " failed " + std::to_string(kSummaryEvery) + " more times (" + std::to_string(in_a_row_) +
           " in a row): " + reason_ + said;
  }
  std::string line = subject_ + " failed: " + outcome.message() + said;
  if (unreported_ > 0) line += " (the previous failure repeated " + std::to_string(unreported_) + " more times)";
  reason_ = outcome.message();
  unreported_ = 0;
  return line;
}

}  // namespace logic
