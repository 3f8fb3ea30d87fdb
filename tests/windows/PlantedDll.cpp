// SPDX-License-Identifier: Apache-2.0
// A DLL planted in the current folder under the SDK's name. Should it ever
// be loaded, its DllMain leaves a file named "planted-ran" in the current
// folder, so the test sees that it ran even if it was unloaded again.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    HANDLE marker = CreateFileW(L"planted-ran", GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
  }
  return TRUE;
}

extern "C" __declspec(dllexport) int UFS_Init(void) { return 0; }
