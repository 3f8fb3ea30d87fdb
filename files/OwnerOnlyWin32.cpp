// SPDX-License-Identifier: Apache-2.0
#include "files/OwnerOnlyWin32.h"

#include "files/FilePath.h"

// After windows.h.
#include <sddl.h>

#include <vector>

// Wraps two Windows services for the private-file code: the text of an error code, and a security
// descriptor for the user running the process. Each copies what the system allocated into a
// std::string and frees it; only the finished descriptor passes to the caller.
std::string systemMessage(DWORD code) {
  // Wide, then UTF-8: the text is in the system's language.
  wchar_t* text = nullptr;
  // No arguments are passed, so inserts such as %1 must stay as text.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = n ? utf8Text(text, n) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' ||
          message.back() == '.')) {
    message.pop_back();
  }
  return message;
}

PSECURITY_DESCRIPTOR ownerOnlyDescriptor(const char* inherit,
                                         const char* rights) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return nullptr;
  }
  DWORD size = 0;
  // Expected to fail: it only reports the size that the user's SID needs.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size ? size : 1);
  char* sid = nullptr;
  if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    const TOKEN_USER* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
    ConvertSidToStringSidA(user->User.Sid, &sid);
  }
  CloseHandle(token);
  // Still null if either the query or the conversion failed.
  if (!sid) return nullptr;
  // "OICI" and "FA" give "D:P(A;OICI;FA;;;SID)": one allow entry, its two object fields empty.
  const std::string sddl =
      std::string("D:P(A;") + inherit + ";" + rights + ";;;" + sid + ")";
  LocalFree(sid);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(
          sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return nullptr;
  }
  return descriptor;
}
