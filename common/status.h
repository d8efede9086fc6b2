// Result of an operation that can fail: ok, or an error with a message for the console.
// Any task may create, copy and read one; it owns only its message.
#pragma once

#include <string>
#include <utility>

namespace common {

class Status {
 public:
  Status() = default;
  static Status OK() { return Status(); }
  static Status Error(std::string message) { return Status(std::move(message), true); }

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

 private:
  Status(std::string message, bool failed) : message_(std::move(message)), failed_(failed) {}

  std::string message_;
  bool failed_ = false;
};

}  // namespace common
