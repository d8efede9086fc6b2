// The slot through which a test replaces one platform service (the audio output, the speech
// engine) with a stand-in: while a ScopedStandIn<Service> lives, the service's accessor returns
// the stand-in. Install and remove it while nothing uses the service; the stand-in must outlive
// the scope. Any task may read the slot.
#pragma once

#include <atomic>

namespace platform {

template <class Service>
class ScopedStandIn {
 public:
  explicit ScopedStandIn(Service& stand_in) : previous_(Slot().exchange(&stand_in, std::memory_order_acq_rel)) {}
  ~ScopedStandIn() { Slot().store(previous_, std::memory_order_release); }
  ScopedStandIn(const ScopedStandIn&) = delete;
  ScopedStandIn& operator=(const ScopedStandIn&) = delete;

  // The stand-in installed now, or `platform_service` when there is none.
  static Service& CurrentOr(Service& platform_service) {
    Service* stand_in = Slot().load(std::memory_order_acquire);
    return stand_in ? *stand_in : platform_service;
  }

 private:
  // One slot per service for the whole process (an inline function's static).
  static std::atomic<Service*>& Slot() {
    static std::atomic<Service*> slot{nullptr};
    return slot;
  }

  Service* const previous_;
};

}  // namespace platform
