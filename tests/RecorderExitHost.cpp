// SPDX-License-Identifier: Apache-2.0
// A host that returns from main while its threads still call the recording
// SDK, with no UFS_Uninit: the library's teardown runs under those calls.
//   RecorderExitHost <recorder> <simulator>   (UFSREC_SDK, UFSREC_DIR set)
// Exits 0; a sanitizer reports (and fails the run on) any use of freed state.
#include <dlfcn.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "scanner/UFScannerApi.h"

template <class Fn>
Fn get(void* lib, const char* name) {
  void* p = ::dlsym(lib, name);
  Fn fn;
  std::memcpy(&fn, &p, sizeof fn);
  return fn;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  void* sim = ::dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
  void* rec = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!sim || !rec) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 2;
  }
  using Attach = int (*)(const char*, uint32_t*);
  get<Attach>(sim, "ufsim_attach")("SIM-00012345", nullptr);
  if (get<UFS_InitFn>(rec, "UFS_Init")() != 0) return 3;
  auto number = get<UFS_GetScannerNumberFn>(rec, "UFS_GetScannerNumber");
  auto handle = get<UFS_GetScannerHandleFn>(rec, "UFS_GetScannerHandle");
  auto id = get<UFS_GetScannerIDFn>(rec, "UFS_GetScannerID");
  static std::atomic<int> calls{0};
  for (int k = 0; k < 4; ++k) {
    // Never joined: they are still calling when main returns.
    std::thread([=] {
      for (;;) {
        int count = 0;
        uint32_t h = 0;
        char text[40];
        number(&count);
        if (handle(0, &h) == 0) id(h, text);
        calls.fetch_add(1, std::memory_order_relaxed);
      }
    }).detach();
  }
  while (calls.load() < 1000)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}
