// SPDX-License-Identifier: Apache-2.0
// Text: escaping and file-name cleaning.
#include "tools/Text.h"

#include <cstdio>

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8Length(const std::string& s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  // The smallest code point that needs n bytes, so the check after the loop can reject overlong
  // forms: C0 AF decodes to 0x2F, below 0x80.
  unsigned min = 0;
  unsigned cp = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  // Must precede the loop, which reads up to s[i + n - 1]; a sequence cut off by the end of the
  // string counts as invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// U+0080 to U+009F: control codes that some terminals obey like ESC ones.
bool isC1Control(const std::string& s, size_t i, size_t n) {
  return n == 2 && static_cast<unsigned char>(s[i]) == 0xC2 &&
         static_cast<unsigned char>(s[i + 1]) < 0xA0;
}

}  // namespace

std::string terminalText(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // utf8Length accepts every byte below 0x80, so control bytes and DEL are forced to 0 here.
    const size_t n =
        c == '\n' || (c >= 0x20 && c != 0x7F) ? utf8Length(text, i) : 0;
    if (n == 0 || isC1Control(text, i, n)) {
      // Shown, not obeyed: ESC as \x1b, and so on.
      const size_t bytes = n == 0 ? 1 : n;
      for (size_t k = 0; k < bytes; ++k) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x",
                      static_cast<unsigned char>(text[i + k]));
        out += buf;
      }
      i += bytes;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

std::string htmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Without the cast, UTF-8 bytes would be negative where char is signed and turn into '?'.
        // Line feeds and tabs are replaced too.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += '?';
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string safeFileStem(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Works per byte, so a two-byte letter becomes two underscores, and different names can share
    // a stem: "a b" and "a.b" both give a_b.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '-' || c == '_';
    out += keep ? c : '_';
  }
  // Only empty input gets here, since each byte adds one character.
  if (out.empty()) out = "sensor";
  return out;
}
