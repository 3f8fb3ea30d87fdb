// SPDX-License-Identifier: Apache-2.0
// Simulator: the scanner bank (attach, detach, lookup), init and reset, the
// faults and delays injected into calls, and each call's bookkeeping.
#include "simulator/Simulator.h"

#if defined(__SANITIZE_ADDRESS__)
#define KV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_ASAN 1
#endif
#endif
#ifdef KV_ASAN
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <type_traits>

#include "files/FilePath.h"
#include "simulator/Scenario.h"
#include "simulator/ScenarioRunner.h"
#include "threads/ThreadLocal.h"

namespace {

thread_local std::string tlsError KV_DYNAMIC_TLS;  // see ThreadLocal.h

// The call log, the bulk of the simulator's memory, in the library's own
// zero-filled data rather than in the Simulator on the heap: it goes with
// the library when that is unloaded, and it is never torn down at exit
// (constant-initialised and trivially destructible), so a thread still in
// a call then finds it whole.
static_assert(std::is_trivially_destructible<CallLog>::value,
              "the call log must need no destructor");
CallLog callLogStorage;

}  // namespace

// Copying the text can itself run out of memory. The message is then emptied, so that an older
// failure's text is not taken for this one's.
void setLastError(const std::string& text) {
  try {
    tlsError = text;
  } catch (...) {
    tlsError.clear();
  }
}

// The pointer refers to the calling thread's own string and holds only until that thread's next
// setLastError().
const char* lastError() { return tlsError.c_str(); }

Simulator& Simulator::instance() {
  static Simulator* sim = [] {
    Simulator* made = new Simulator;  // never destroyed, see header
#ifdef KV_ASAN
    // Unloaded, the library takes the only pointer to it along: the leak
    // check would count it, though it is kept on purpose. What it keeps is
    // this object (a few kB) and what the bank holds at the unload; the
    // call log is not in it (callLogStorage).
    __lsan_ignore_object(made);
#endif
    return made;
  }();
  return *sim;
}

Simulator::Simulator() : calls(callLogStorage) {}

// Returns the code as well as recording the text, so that a check can refuse and report in one
// return statement.
int Simulator::argError(const char* what) {
  setLastError(what);
  return UFSIM_ERR_BAD_ARGUMENT;
}

Simulator::ScannerPtr Simulator::find(uint32_t handle) {
  std::shared_lock<BankLock> g(bankLock);
  for (auto& s : scanners) {
    if (s->handle == handle) return s;
  }
  return nullptr;
}

Simulator::Locked Simulator::locked(uint32_t handle) {
  Locked l;
  ScannerPtr s = find(handle);
  if (!s) return l;
  l.guard = std::unique_lock<std::mutex>(s->lock);
  if (!s->attached) {
    l.guard.unlock();
    return l;
  }
  l.s = std::move(s);
  return l;
}

int Simulator::lookup(uint32_t handle, Locked& s) {
  s = locked(handle);
  if (s.ok()) return UFSIM_OK;
  setLastError("no scanner with handle " + std::to_string(handle));
  return UFSIM_ERR_INVALID_HANDLE;
}

// ---- call bookkeeping -------------------------------------------------------

bool Simulator::enter(ufsim_entry entry, uint32_t handle, Call& call,
                      int& code) {
  call.entry = entry;
  call.seq = calls.begin(entry, handle);
  if (int delay = delays[entry].load(std::memory_order_relaxed))
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  if (handle && scannerFaults.load(std::memory_order_acquire) > 0) {
    if (Locked s = locked(handle); s.ok()) {
      if (int& injected = s->injected[entry]) {
        code = injected;
        injected = 0;
        scannerFaults.fetch_sub(1, std::memory_order_acq_rel);
        return true;
      }
    }
  }
  if (!faultsSet.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> g(configLock);
  Fault& f = faults[entry];
  if (f.count == 0) return false;
  if (f.count > 0 && --f.count == 0) {
    faultsSet.store(std::any_of(std::begin(faults), std::end(faults),
                                [](const Fault& x) { return x.count != 0; }),
                    std::memory_order_release);
  }
  code = f.code;
  return true;
}

int Simulator::leave(const Call& call, int result) {
  calls.end(call.seq, result);
  return result;
}

// ---- init and uninit --------------------------------------------------------

int Simulator::init() {
  std::lock_guard<std::mutex> ig(initLock);
  if (initCount.load() > 0) {
    ++initCount;
    return UFSIM_OK;
  }
  // First init: read the scenario, if one is named, before counting.
  const std::string named = environmentText("UFSIM_SCENARIO");
  const char* path = named.c_str();
  std::unique_ptr<ScenarioRunner> runner;
  if (path && *path) {
    std::vector<ScenarioEvent> events;
    std::string error;
    if (!parseScenario(path, events, error)) {
      std::fprintf(stderr, "ufsim: %s\n", error.c_str());
      setLastError(error);
      return UFSIM_ERR_SCENARIO;
    }
    try {
      // UFSIM_TIMELINE=absolute: events keep their planned times.
      const char* timeline = std::getenv("UFSIM_TIMELINE");
      const bool absolute = timeline && std::strcmp(timeline, "absolute") == 0;
      runner.reset(
          new ScenarioRunner(*this, std::move(events), path, absolute));
    } catch (const std::bad_alloc&) {
      setLastError(std::string(path) + ": out of memory");
      return UFSIM_ERR_SCENARIO;
    }
  }
  initCount.store(1, std::memory_order_release);
  if (runner) {
    runner->hold(holdScenarioOn ? 1 : 0);
    if (!runner->start()) {
      initCount.store(0, std::memory_order_release);
      setLastError(std::string(path) + ": cannot start the scenario thread");
      return UFSIM_ERR_SCENARIO;
    }
    scenario = std::move(runner);
  }
  return UFSIM_OK;
}

void Simulator::ensureInitialized() {
  if (!initialized()) init();
}

int Simulator::uninit() {
  std::lock_guard<std::mutex> ig(initLock);
  if (initCount.load() == 0) return UFSIM_ERR_NOT_INITIALIZED;
  if (--initCount > 0) return UFSIM_OK;
  {
    // Waiters look at initCount under their scanner's lock: taking it here
    // means none of them misses the change.
    std::shared_lock<BankLock> g(bankLock);
    for (auto& s : scanners) {
      std::lock_guard<std::mutex> sg(s->lock);
      s->changed.notify_all();
    }
  }
  if (scenario) {
    scenario->stop();
    scenario.reset();
  }
  return UFSIM_OK;
}

// ---- the bank ---------------------------------------------------------------

int Simulator::reset() {
  std::lock_guard<std::mutex> ig(initLock);
  holdScenarioOn = false;
  if (scenario) {
    scenario->stop();
    scenario.reset();
  }
  {
    std::unique_lock<BankLock> g(bankLock);
    while (!scanners.empty()) {
      ScannerPtr s = scanners.back();  // a copy: detachLocked erases it
      std::lock_guard<std::mutex> sg(s->lock);
      detachLocked(*s);
    }
    gone.clear();
    initCount.store(0, std::memory_order_release);
    scannerFaults.store(0, std::memory_order_release);
  }
  {
    std::lock_guard<std::mutex> g(configLock);
    for (auto& f : faults) f = Fault{};
    bufferInfo = BufferInfo{};
    faultsSet.store(false, std::memory_order_release);
    bufferInfoSet.store(false, std::memory_order_release);
  }
  for (auto& d : delays) d.store(0, std::memory_order_relaxed);
  calls.restart();
  return UFSIM_OK;
}

int Simulator::attach(const char* id, uint32_t* handle) {
  if (!id || !*id || std::strlen(id) > UFSIM_MAX_ID_LENGTH) {
    return argError("scanner ID must have 1 to 39 characters");
  }
  try {
    auto s = std::make_shared<Scanner>();
    s->id = id;
    std::unique_lock<BankLock> g(bankLock);
    s->handle = nextHandle++;
    if (nextHandle == 0) nextHandle = 1;
    scanners.push_back(s);
    if (handle) *handle = s->handle;
    return UFSIM_OK;
  } catch (const std::bad_alloc&) {
    return argError("out of memory");
  }
}

void Simulator::detachLocked(Scanner& s) {
  s.attached = false;
  s.holding = false;
  // Injected codes stay: a capture waiting right now answers its code before
  // it sees the detach (scannerFaults keeps counting them until reset, which
  // only keeps calls looking).
  s.changed.notify_all();
  scanners.erase(
      std::remove_if(scanners.begin(), scanners.end(),
                     [&](const ScannerPtr& p) { return p.get() == &s; }),
      scanners.end());
  gone[s.handle] = true;
}

int Simulator::detach(uint32_t handle) {
  std::unique_lock<BankLock> g(bankLock);
  for (auto& p : scanners) {
    if (p->handle != handle) continue;
    ScannerPtr s = p;  // detachLocked erases the element
    std::lock_guard<std::mutex> sg(s->lock);
    detachLocked(*s);
    return UFSIM_OK;
  }
  setLastError("no scanner with handle " + std::to_string(handle));
  return UFSIM_ERR_INVALID_HANDLE;
}

// ---- faults, delays, the log ------------------------------------------------

int Simulator::fail(ufsim_entry entry, int code, int count) {
  if (unsigned(entry) >= UFSIM_ENTRY_COUNT)
    return argError("no such entry point");
  if (count < -1) return argError("count must be -1, 0 or more");
  std::lock_guard<std::mutex> g(configLock);
  faults[entry] = Fault{code, count};
  faultsSet.store(std::any_of(std::begin(faults), std::end(faults),
                              [](const Fault& x) { return x.count != 0; }),
                  std::memory_order_release);
  return UFSIM_OK;
}

int Simulator::failScanner(uint32_t handle, ufsim_entry entry, int code) {
  if (unsigned(entry) >= UFSIM_ENTRY_COUNT)
    return argError("no such entry point");
  Locked s;
  if (int rc = lookup(handle, s)) return rc;
  int& injected = s->injected[entry];
  if (!injected && code) scannerFaults.fetch_add(1, std::memory_order_acq_rel);
  if (injected && !code) scannerFaults.fetch_sub(1, std::memory_order_acq_rel);
  injected = code;
  s->changed.notify_all();
  return UFSIM_OK;
}

int Simulator::setBufferInfo(int width, int height, int resolution, int count) {
  if (count < -1) return argError("count must be -1, 0 or more");
  std::lock_guard<std::mutex> g(configLock);
  bufferInfo = BufferInfo{width, height, resolution, count};
  bufferInfoSet.store(count != 0, std::memory_order_release);
  return UFSIM_OK;
}

int Simulator::setEntryDelay(ufsim_entry entry, int ms) {
  if (unsigned(entry) >= UFSIM_ENTRY_COUNT)
    return argError("no such entry point");
  if (ms < 0) return argError("negative delay");
  delays[entry].store(ms, std::memory_order_relaxed);
  return UFSIM_OK;
}

int Simulator::holdScenario(int hold) {
  if (hold < -1 || hold > 1) return argError("hold must be -1, 0 or 1");
  std::lock_guard<std::mutex> ig(initLock);
  if (hold >= 0) holdScenarioOn = hold == 1;
  return scenario && scenario->hold(hold) ? 1 : 0;
}

long Simulator::callCount(ufsim_entry entry) {
  if (unsigned(entry) >= UFSIM_ENTRY_COUNT) {
    argError("no such entry point");
    return UFSIM_ERR_BAD_ARGUMENT;
  }
  return calls.count(entry);
}

int Simulator::callLog(ufsim_call* out, int max) {
  if (max < 0 || (max > 0 && !out))
    return argError("null buffer or negative max");
  return calls.read(out, max);
}
