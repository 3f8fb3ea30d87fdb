// SPDX-License-Identifier: Apache-2.0
// A host's own test against the installed tree: linked to the installed
// simulator (KvCapture::simulator), so that the plug-in's
// dlopen("UFScannerC.dll") gets it. It attaches one scanner and waits, for a
// bounded time, for the plug-in to report it. Exits 0 when the plug-in did.
#include <dlfcn.h>
#include <kvcapture/KvCaptureBase.h>
#include <kvcapture/ufsim.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

static std::atomic<int> plugged{0};

static void onSensor(const char* name, int32_t event) {
  if (event == EVENT_SENSOR_PLUGGED && strcmp(name, "Supr123456") == 0)
    ++plugged;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  uint32_t handle = 0;
  if (ufsim_attach("SIM-00123456", &handle) != UFSIM_OK) {
    fprintf(stderr, "ufsim_attach: %s\n", ufsim_last_error());
    return 1;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  typedef KvCaptureBase** (*GetVesksEx)(int32_t, int32_t);
  GetVesksEx getVesksEx = (GetVesksEx)dlsym(library, "getVesksEx");
  KvCaptureBase* plugin =
      getVesksEx ? getVesksEx(KV_HANDSHAKE_FIRST, KV_HANDSHAKE_SECOND)[0]
                 : nullptr;
  if (!plugin || plugin->initialize(onSensor) != 0) {
    fprintf(stderr, "the plug-in did not initialize on the simulator\n");
    return 1;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (plugged == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  plugin->finalize();
  delete plugin;
  dlclose(library);
  if (plugged != 1) {
    fprintf(stderr, "Supr123456 plugged %d times, not once\n", plugged.load());
    return 1;
  }
  return 0;
}
