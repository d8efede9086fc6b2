// Sound playback. Stand-in until the audio layer lands.
#pragma once

// Plays the effect sounds put on app::ChanYinXiao, one after another, forever.
void EffectSoundTask();
