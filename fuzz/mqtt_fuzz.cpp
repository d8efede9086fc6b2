// One MQTT payload as the link's receive loop decodes it for the games, avatar rewrite included.
#include <cstddef>
#include <cstdint>

#include "controller/logic/mqtt_msg_decode.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const model::MqttMsgModel msg = logic::DecodeMqttMsg(fuzz::AsText(data, size));
  // Every small avatar was rewritten, and the rewrite cannot have formed a new one.
  FUZZ_CHECK(msg.Avatar.find("100x100") == std::string::npos);
  fuzz::CheckRoundTrip(msg);
  return 0;
}
