#include "controller/logic/PS.h"

#include "common/console.h"
#include "controller/app/state.h"

void EffectSoundTask() {
  while (auto name = app::ChanYinXiao.take()) common::LogLine("effect sound: " + *name);
}
