// SPDX-License-Identifier: Apache-2.0
// Control: the ufsim_ functions of ufsim.h with C linkage, each forwarding to
// Simulator. Nothing throws out of them.
#include "scanner/UFScannerApi.h"
#include "simulator/Simulator.h"
#include "simulator/ufsim.h"

namespace {

// Carries calls from C into the one Simulator object and turns C++ exceptions into an error code.
// Each function that acts on the simulator hands guarded a lambda; guarded clears the last error,
// runs the lambda on Simulator::instance() and returns its result unchanged. An exception becomes
// UFSIM_ERR_BAD_ARGUMENT with "out of memory" as the message. ufsim_last_error and
// ufsim_entry_name stay outside guarded, so reading a message or a name does not clear the error
// of the call before. The return type is taken from the lambda, so int and long results share one
// template.
template <class Work>
auto guarded(Work work) -> decltype(work(Simulator::instance())) {
  try {
    // Cleared before the work, so a message found afterwards belongs to this call and not to an
    // earlier one.
    setLastError("");
    return work(Simulator::instance());
  } catch (...) {
    setLastError("out of memory");
    // Converted to the lambda's return type, so ufsim_call_count hands it back as a long.
    return UFSIM_ERR_BAD_ARGUMENT;
  }
}

}  // namespace

extern "C" {

int ufsim_reset(void) {
  return guarded([](Simulator& s) { return s.reset(); });
}
int ufsim_attach(const char* id, uint32_t* handle) {
  // [=] copies the pointers, not what they point to; the lambda has run by the time guarded
  // returns, so these copies do not outlive the call.
  return guarded([=](Simulator& s) { return s.attach(id, handle); });
}
int ufsim_detach(uint32_t handle) {
  return guarded([=](Simulator& s) { return s.detach(handle); });
}
int ufsim_set_image_size(uint32_t handle, int width, int height) {
  return guarded(
      [=](Simulator& s) { return s.setImageSize(handle, width, height); });
}
int ufsim_set_resolution(uint32_t handle, int dpi) {
  return guarded([=](Simulator& s) { return s.setResolution(handle, dpi); });
}
int ufsim_set_timing(uint32_t handle, int capture_ms, int finger_on_ms) {
  return guarded([=](Simulator& s) {
    return s.setTiming(handle, capture_ms, finger_on_ms);
  });
}
int ufsim_set_placement(uint32_t handle, const char* mode) {
  return guarded([=](Simulator& s) { return s.setPlacement(handle, mode); });
}
int ufsim_place_finger(uint32_t handle, int finger) {
  return guarded([=](Simulator& s) { return s.placeFinger(handle, finger); });
}
int ufsim_place_finger_seed(uint32_t handle, uint64_t seed) {
  return guarded([=](Simulator& s) { return s.placeFingerSeed(handle, seed); });
}
int ufsim_place_finger_class(uint32_t handle, uint64_t seed,
                             const char* fingerClass) {
  return guarded([=](Simulator& s) {
    return s.placeFingerClass(handle, seed, fingerClass);
  });
}
int ufsim_place_image_file(uint32_t handle, const char* path) {
  return guarded([=](Simulator& s) { return s.placeImageFile(handle, path); });
}
int ufsim_place_image(uint32_t handle, int width, int height,
                      const unsigned char* pixels) {
  return guarded([=](Simulator& s) {
    return s.placeImage(handle, width, height, pixels);
  });
}
int ufsim_lift_finger(uint32_t handle) {
  return guarded([=](Simulator& s) { return s.liftFinger(handle); });
}
int ufsim_set_tapping(uint32_t handle, int finger, int polls_on) {
  return guarded(
      [=](Simulator& s) { return s.setTapping(handle, finger, polls_on); });
}
int ufsim_fail(ufsim_entry entry, int code, int count) {
  return guarded([=](Simulator& s) { return s.fail(entry, code, count); });
}
int ufsim_set_buffer_info(int width, int height, int resolution, int count) {
  return guarded([=](Simulator& s) {
    return s.setBufferInfo(width, height, resolution, count);
  });
}
int ufsim_set_entry_delay(ufsim_entry entry, int ms) {
  return guarded([=](Simulator& s) { return s.setEntryDelay(entry, ms); });
}
int ufsim_hold_scenario(int hold) {
  return guarded([=](Simulator& s) { return s.holdScenario(hold); });
}
int ufsim_waiting(uint32_t handle) {
  return guarded([=](Simulator& s) { return s.waiting(handle); });
}
long ufsim_call_count(ufsim_entry entry) {
  return guarded([=](Simulator& s) { return s.callCount(entry); });
}
int ufsim_call_log(ufsim_call* out, int max) {
  return guarded([=](Simulator& s) { return s.callLog(out, max); });
}
int ufsim_last_image(uint32_t handle, unsigned char* out, int capacity,
                     int* width, int* height) {
  return guarded([=](Simulator& s) {
    return s.lastImage(handle, out, capacity, width, height);
  });
}
const char* ufsim_last_error(void) { return lastError(); }

const char* ufsim_entry_name(ufsim_entry entry) {
  // kUfsEntryNames is indexed with a ufsim_entry, so both enumerations must number alike; a
  // different count or a moved UFSIM_IS_FINGER_ON stops the build here.
  static_assert(int(UFSIM_ENTRY_COUNT) == int(kUfsEntryCount) &&
                    int(UFSIM_IS_FINGER_ON) == int(kUfsIsFingerOn),
                "the call log numbers the entry points as the SDK table does");
  // The cast turns a negative value into a huge one, so a single comparison rejects both ends: -1
  // becomes 4294967295 and gives "?", as does UFSIM_ENTRY_COUNT itself.
  return unsigned(entry) < UFSIM_ENTRY_COUNT ? kUfsEntryNames[entry] : "?";
}

}  // extern "C"
