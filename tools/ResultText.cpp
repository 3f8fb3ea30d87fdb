// SPDX-License-Identifier: Apache-2.0
// ResultText: the code tables of the capture interface as text.
#include "tools/ResultText.h"

#include "plugin/KvCaptureBase.h"

namespace {

// Maps the plug-in's numeric codes to text for messages. Result codes go through one table: find
// scans it, resultName and resultMeaning each take a field of the entry or a fixed phrase when
// there is none, and describeResult joins both around the number. Event codes have their own
// switch in eventName.
struct Entry {
  int32_t code;
  const char* name;
  const char* meaning;
};

// A code without a row here is reported as unknown, so a new result code needs its row. If two
// rows shared a code, the first would win.
constexpr Entry kResults[] = {
    {0, "OK", "the operation was done"},
    {ERR_LIBRARY_LOAD, "ERR_LIBRARY_LOAD",
     "the scanner SDK library did not load"},
    {ERR_UNKNOWN_SENSOR, "ERR_UNKNOWN_SENSOR",
     "no sensor of that name is listed"},
    {ERR_NOT_SUPPORTED, "ERR_NOT_SUPPORTED",
     "the operation is not offered by this plug-in"},
    {ERR_ALREADY_INITIALIZED, "ERR_ALREADY_INITIALIZED",
     "the plug-in is initialized already"},
    {ERR_START_FAILED, "ERR_START_FAILED",
     "the scanner SDK did not initialize, or a thread did not start"},
    {ERR_NOT_INITIALIZED, "ERR_NOT_INITIALIZED",
     "the plug-in is not initialized"},
    {ERR_WRONG_THREAD, "ERR_WRONG_THREAD",
     "the call would make a plug-in thread wait for its own end"},
    {ERR_ALREADY_CAPTURING, "ERR_ALREADY_CAPTURING",
     "the sensor is capturing already"},
    {ERR_NOT_CAPTURING, "ERR_NOT_CAPTURING", "the sensor is not capturing"},
};

const Entry* find(int32_t code) {
  for (const Entry& e : kResults) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

}  // namespace

const char* resultName(int32_t code) {
  const Entry* e = find(code);
  return e ? e->name : "unknown result";
}

const char* resultMeaning(int32_t code) {
  const Entry* e = find(code);
  return e ? e->meaning : "a code this tool does not know";
}

// Code 0 gives "OK (0): the operation was done". For a code outside the table, the number is what
// still identifies it.
std::string describeResult(int32_t code) {
  return std::string(resultName(code)) + " (" + std::to_string(code) +
         "): " + resultMeaning(code);
}

std::string eventName(int32_t event) {
  switch (event) {
    case EVENT_SENSOR_PLUGGED:
      return "plugged";
    case EVENT_SENSOR_UNPLUGGED:
      return "unplugged";
    case EVENT_FINGER_PLACED:
      return "placed";
    case EVENT_FINGER_REMOVED:
      return "removed";
    default:
      return "event " + std::to_string(event);
  }
}
