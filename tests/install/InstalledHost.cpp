// SPDX-License-Identifier: Apache-2.0
// A host built against the installed headers alone, with the include flags
// that find_package(KvCapture) or pkg-config gives: it loads the installed
// plug-in with dlopen and checks what a host relies on before any scanner is
// known. KV_EXPECTED_VERSION is the version that the CMake package or the
// .pc file reported. Exits 0 when all holds; prints what failed otherwise.
#include <dlfcn.h>
#include <kvcapture/KvCaptureBase.h>
#include <kvcapture/KvCaptureVersion.h>
#include <stdio.h>
#include <string.h>

static int failures = 0;
static void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  check(strcmp(KV_CAPTURE_VERSION_STRING, KV_EXPECTED_VERSION) == 0,
        "the header's version is the package's");
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  typedef KvCaptureBase** (*GetVesksEx)(int32_t, int32_t);
  GetVesksEx getVesksEx = (GetVesksEx)dlsym(library, "getVesksEx");
  check(getVesksEx != nullptr, "getVesksEx exported");
  if (!getVesksEx) return 1;

  const int32_t pairs[][2] = {{-1, -1},
                              {KV_HANDSHAKE_FIRST, KV_HANDSHAKE_SECOND}};
  for (const auto& pair : pairs) {
    KvCaptureBase** list = getVesksEx(pair[0], pair[1]);
    check(list[0] != nullptr && list[1] == nullptr,
          "accepted pair: one plug-in");
    KvCaptureBase* plugin = list[0];
    if (!plugin) continue;
    check(strcmp(plugin->getName(), "Supr") == 0, "getName is Supr");
    const char* id = nullptr;
    const char* name = "Supr123456";
    const int32_t unknown[] = {plugin->startCapture(name, nullptr, nullptr, 0),
                               plugin->stopCapture(name),
                               plugin->getScannerId(name, &id),
                               plugin->reserved7(name),
                               plugin->reserved8(name, 0),
                               plugin->reserved9(name, 0),
                               plugin->reserved10(name, 0),
                               plugin->reserved11(name, 0),
                               plugin->reserved12(name, 0),
                               plugin->reserved13(name, 0),
                               plugin->reserved14(name, 0),
                               plugin->reserved15(name, 0),
                               plugin->reserved16(name, 0),
                               plugin->reserved17(name, 0),
                               plugin->reserved18(name, 0),
                               plugin->reserved19(name, 0),
                               plugin->reserved20(name, 0, 0),
                               plugin->reserved21(name, 0, 0)};
    for (int32_t result : unknown)
      check(result == ERR_UNKNOWN_SENSOR, "per-sensor call: unknown sensor");
    check(id == nullptr, "getScannerId leaves the out location");
    delete plugin;
  }
  KvCaptureBase** empty = getVesksEx(-1, 0);
  check(empty[0] == nullptr && empty[1] == nullptr, "other pair: empty list");
  dlclose(library);
  return failures == 0 ? 0 : 1;
}
