// The configuration file liveData.json, decoded into the controller's settings record as the
// start-up does (one read of at most the file limit), and every record read back after writing.
#include <cstddef>
#include <cstdint>

#include "common/config_limits.h"
#include "controller/model/setting_model.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > common::kConfigReadLimit) return -1;  // the start-up never reads more
  model::SettingModel setting;
  (void)common::DecodeJson(fuzz::AsText(data, size), setting);
  fuzz::CheckRoundTrip(setting);
  return 0;
}
