// SPDX-License-Identifier: Apache-2.0
// Callbacks: the functions the plug-in calls on its own threads (the monitor
// and each capture thread). They have no context argument, so they reach the
// tool through the globals below, and they only copy what they were given
// into a Message for the inbox. The one call back into the plug-in is
// getScannerId from the plug event (the sensor cannot go away during that
// callback).
#pragma once

#include <stdint.h>

#include <atomic>

#include "plugin/KvCaptureBase.h"
#include "tools/Inbox.h"

// g_start is set before any thread starts. g_plugin is set before initialize
// and cleared once the plug-in object is destroyed, when no plug-in thread is
// left.
extern Inbox g_inbox;
extern Clock::time_point g_start;
extern std::atomic<KvCaptureBase*> g_plugin;
extern std::atomic<unsigned> g_lostMessages;  // a message that could not be
                                              // made (out of memory)

double secondsSinceStart();
// Posts to g_inbox; counts the message as lost instead of throwing.
void postFromCallback(Message&& m) noexcept;

// initialize's callback, on the monitor thread.
void onSensorEvent(const char* sensorName, int32_t event) noexcept;
// startCapture's event callback, on the sensor's capture thread.
void onFingerEvent(const char* sensorName, int32_t event) noexcept;
// The image callback, on the capture thread. The pixels are the plug-in's
// and valid only until its finger-removed callback returns: copied at once.
void onImage(const char* sensorName, int32_t width, int32_t height,
             const unsigned char* pixels, int32_t xResolution,
             int32_t yResolution) noexcept;
