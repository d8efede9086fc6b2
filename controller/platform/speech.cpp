// Speech(): the platform's synthesiser unless a test installed a stand-in.
#include "controller/platform/speech.h"

#include <atomic>

namespace platform {
namespace {
std::atomic<SpeechEngine*> stand_in{nullptr};  // set and cleared only by ScopedSpeechOverride
}  // namespace

SpeechEngine& Speech() {
  SpeechEngine* engine = stand_in.load(std::memory_order_acquire);
  return engine ? *engine : PlatformSpeech();
}

ScopedSpeechOverride::ScopedSpeechOverride(SpeechEngine& engine)
    : previous_(stand_in.exchange(&engine, std::memory_order_acq_rel)) {}

ScopedSpeechOverride::~ScopedSpeechOverride() { stand_in.store(previous_, std::memory_order_release); }

}  // namespace platform
