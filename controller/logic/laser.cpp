#include "controller/logic/laser.h"

#include <cstdio>
#include <string>

#include "common/clock.h"
#include "common/task.h"
#include "controller/PubCode/ModbusCRC.h"
#include "controller/app/state.h"
#include "controller/logic/PS.h"

namespace logic {
namespace {

constexpr std::int64_t kLaserPort = 0;

// Switches the beam off if it was left on for the next fire key.
void BeamOff(bool& beam_on) {
  if (!beam_on) return;
  CloseJGRelay(kLaserBeamRelay);
  beam_on = false;
}

}  // namespace

SerialFrame JGRelayFrame(std::int64_t n, bool on) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0106%04x000%d", static_cast<unsigned>((n - 1) & 0xFFFF), on ? 1 : 0);
  return pubcode::HexToBytes(std::string(hex) + pubcode::ModbusCRC(hex));
}

void OpenJGRelay(std::int64_t n) { Serial_WriteData(kLaserPort, JGRelayFrame(n, true)); }
void CloseJGRelay(std::int64_t n) { Serial_WriteData(kLaserPort, JGRelayFrame(n, false)); }

void LaserFireTask(common::Chan<std::string>& fire) {
  bool beam_on = false;  // the beam was left on because fire keys were waiting
  while (fire.take()) {
    common::spawn([] { PalySoud(kLaserSound); });  // a refused task is logged; the shot goes without sound
    if (app::JGDJStatus.load() == 0) {
      BeamOff(beam_on);  // the level ended while this key waited
      OpenJGRelay(kLaserShotRelay);
      common::Clock::sleep_for(kLaserPulse);
      CloseJGRelay(kLaserShotRelay);
      common::Clock::sleep_for(kLaserShotGap);
    }
    // Read again: a level that started during the shot counts.
    if (app::JGDJStatus.load() != 1) {
      BeamOff(beam_on);
      continue;
    }
    OpenJGRelay(kLaserBeamRelay);
    beam_on = true;
    common::Clock::sleep_for(kLaserPulse);
    if (fire.size() == 0) BeamOff(beam_on);
  }
}

void LaserLevelTask(common::Chan<std::string>& level) {
  while (level.take()) {
    app::JGDJStatus.store(1);
    OpenJGRelay(kLaserLevelRelay);
    common::Clock::sleep_for(kLaserLevelTime);
    if (level.size() != 0) continue;  // the next key extends the level
    CloseJGRelay(kLaserLevelRelay);
    app::JGDJStatus.store(0);
  }
}

}  // namespace logic
