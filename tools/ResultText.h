// SPDX-License-Identifier: Apache-2.0
// ResultText: names and one-line meanings of the plug-in's result and event
// codes, for messages a person reads. Pure functions; any thread.
#pragma once

#include <stdint.h>

#include <string>

// "ERR_LIBRARY_LOAD" for -1, "OK" for 0, "unknown result" for any other code.
const char* resultName(int32_t code);
// One line: what the code means ("the scanner SDK library did not load").
const char* resultMeaning(int32_t code);
// "ERR_START_FAILED (-8): the scanner SDK did not initialize, or ..."
std::string describeResult(int32_t code);
// "plugged", "unplugged", "placed", "removed", or "event N".
std::string eventName(int32_t event);
