// What an input module sends a listener, through every reader of its replies and reports: the
// reply to the register poll, feedback pulses, input-bit reports and buffers of state reports.
// The first byte says which module addresses the listener knows; the rest is the port's bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "controller/logic/serial_input_frames.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t knownMask = data[0];
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);

  if (auto levels = logic::RegisterLevels(bytes)) FUZZ_CHECK(bytes.size() == logic::kRegisterReplySize);
  if (auto states = logic::PolledInputStates(bytes)) {
    FUZZ_CHECK(bytes.size() >= logic::kRegisterReplySize);
    for (std::int64_t state : *states) FUZZ_CHECK(state == 0 || state == 1);
  }
  if (logic::FeedbackActive(bytes)) FUZZ_CHECK(bytes.size() == logic::kShortReplySize);
  if (auto bits = logic::ReportedInputBits(bytes)) FUZZ_CHECK(bits->address == bytes[0]);

  auto known = [knownMask](std::uint8_t address) { return (knownMask >> (address % 8)) & 1; };
  const auto reports = logic::SplitStateReports(bytes, known);
  FUZZ_CHECK(reports.size() * logic::kShortReplySize <= bytes.size());
  for (const auto& report : reports) FUZZ_CHECK(known(report.address));
  return 0;
}
