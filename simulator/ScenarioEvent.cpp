// SPDX-License-Identifier: Apache-2.0
#include "simulator/ScenarioEvent.h"

namespace {

// Maps scenario call names to entries and back: both lookups scan this one table, so a new row
// serves both directions.
const struct {
  const char* name;
  ufsim_entry entry;
} kCallNames[] = {
    {"capture", UFSIM_CAPTURE_SINGLE_IMAGE},
    {"info", UFSIM_GET_CAPTURE_IMAGE_BUFFER_INFO},
    {"fetch", UFSIM_GET_CAPTURE_IMAGE_BUFFER},
    {"id", UFSIM_GET_SCANNER_ID},
    {"fingeron", UFSIM_IS_FINGER_ON},
    {"count", UFSIM_GET_SCANNER_NUMBER},
};

}  // namespace

bool scenarioCallEntry(const std::string& name, ufsim_entry& entry) {
  for (const auto& c : kCallNames) {
    if (name == c.name) {
      entry = c.entry;
      return true;
    }
  }
  // `entry` keeps the caller's value here.
  return false;
}

const char* scenarioCallName(ufsim_entry entry) {
  for (const auto& c : kCallNames) {
    if (entry == c.entry) return c.name;
  }
  // Not null, so it can be printed, but scenarioCallEntry() rejects "?".
  return "?";
}
