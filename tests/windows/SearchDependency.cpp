// SPDX-License-Identifier: Apache-2.0
// KvSearchDep.dll: a DLL that a stand-in SDK imports, for the test of where
// the SDK's own dependencies are found. Compiled again as KvSearchNeedsDep.dll
// (KV_NEEDS_DEP), the stand-in SDK that imports it.
#ifdef KV_NEEDS_DEP
extern "C" __declspec(dllimport) int kvSearchDep(void);
extern "C" __declspec(dllexport) int UFS_Init(void) { return kvSearchDep(); }
#else
extern "C" __declspec(dllexport) int kvSearchDep(void) { return 0; }
#endif
