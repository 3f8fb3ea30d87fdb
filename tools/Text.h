// SPDX-License-Identifier: Apache-2.0
// Text: escaping for the tool's terminal output and HTML page, and file names
// made from sensor names. The sensor name and scanner ID come from the scanner
// SDK, so they are escaped or cleaned before they reach a file or a page. Pure
// functions; any thread.
#pragma once

#include <string>

// Text safe to print on a terminal: control characters other than the line
// feed (escape sequences among them), and bytes that are not valid UTF-8,
// shown as \xNN instead of reaching the terminal.
std::string terminalText(const std::string& text);
// Text safe inside HTML elements and double-quoted attributes.
std::string htmlEscape(const std::string& text);
// A file name stem: letters, digits, '-' and '_' kept, everything else '_';
// never empty, never starting with '.'.
std::string safeFileStem(const std::string& text);
