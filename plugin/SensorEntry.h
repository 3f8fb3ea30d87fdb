// SPDX-License-Identifier: Apache-2.0
// SensorEntry: a node of the capture manager's sensor list, one per attached
// scanner the device monitor knows. The manager owns the node and its sensor.
#pragma once

#include <stdint.h>

class KvSensorSuprema;

struct SensorEntry {
  char name[12];            // "Supr" + the ID's last six characters
  uint32_t scannerHandle;   // the SDK's handle; sensors are matched by it alone
  KvSensorSuprema* sensor;  // every linked entry has one
  SensorEntry* next;        // toward older entries
};
