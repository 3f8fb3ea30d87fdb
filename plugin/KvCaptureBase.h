// SPDX-License-Identifier: Apache-2.0
// KvCaptureBase: the capture interface a host library calls on a scanner
// plug-in, the two host callback types, and the event and result codes.
//
// A host obtains plug-in objects from the exported getVesks / getVesksEx,
// calls the operations below, and destroys an object through its virtual
// destructor. Callbacks arrive on the plug-in's own threads, never while the
// plug-in holds a lock, so a callback may call back into the plug-in. A call
// that would make a plug-in thread wait for its own end answers
// ERR_WRONG_THREAD; initialize from a callback answers
// ERR_ALREADY_INITIALIZED. initialize and finalize made on two host threads
// at once are serialized: one does the work, the other answers as it would
// after it. The order of the virtual operations is part of the binary
// interface: never reorder, insert or remove one.
//
// Destroying the object from inside one of its callbacks is allowed; the
// thread of that callback ends some time after the callback returns. Each
// plug-in thread keeps the library's code in place until it has ended (on
// Windows it holds a reference to the DLL; on Linux the library is never
// unmapped), so a host may unload the library after such a destroy, or even
// from inside a callback. A host that unloads while capturing leaves the
// threads running; on Windows it must not call the object after that.
//
// A call made on a thread that is already inside a call of the same object
// (code that the outer call runs on its thread: a window procedure, see
// below, a signal handler, a replacement operator new) answers
// ERR_WRONG_THREAD at once and changes nothing; getName answers as always.
// Destroying the object there returns at once, and the call under way
// finishes the destruction as it returns. Calls of other objects from there
// work as usual.
//
// Windows hosts whose UI thread calls the plug-in: stopCapture, finalize
// and the destructor wait for plug-in threads, and on a thread with a
// message queue those waits let messages sent to it (SendMessage) through,
// so a callback that hands its data to a window with SendMessage completes
// and the stop ends. One case cannot end: a stop made inside the window
// procedure while it handles a message sent by that sensor's own capture
// thread. That thread waits for the window procedure to return, which waits
// for that thread to end, and the host hangs. From such a handler, post the
// stop to the window instead (PostMessage) and make it when the message
// arrives. Any sent message (from another thread or program, or Windows'
// own, such as WM_ENDSESSION) may run a window procedure inside these waits
// and inside initialize; calls it makes of the waiting object are answered
// as said above.
//
// This header is self-contained: a host builds against it alone.
#pragma once

#include <stdint.h>

// Event codes, the second argument of an EventCallback.
enum : int32_t {
  EVENT_FINGER_REMOVED = 10,    // capture thread: the finger left the scanner
  EVENT_FINGER_PLACED = 11,     // capture thread: an image was captured
  EVENT_SENSOR_UNPLUGGED = 20,  // monitor thread: the scanner is gone
  EVENT_SENSOR_PLUGGED = 21,    // monitor thread: a new scanner is listed
};

// Result codes. 0 is success; no operation returns -2, -3 or -5.
enum : int32_t {
  ERR_LIBRARY_LOAD = -1,         // the scanner SDK library did not load
  ERR_UNKNOWN_SENSOR = -4,       // no sensor of that name is listed
  ERR_NOT_SUPPORTED = -6,        // not offered by this plug-in
  ERR_ALREADY_INITIALIZED = -7,  // initialize on an initialized plug-in
  ERR_START_FAILED = -8,         // the SDK or a thread did not start
  ERR_NOT_INITIALIZED = -9,      // finalize on a plug-in not initialized
  ERR_WRONG_THREAD = -10,        // would make a plug-in thread wait for itself
  ERR_ALREADY_CAPTURING = -11,   // startCapture on a capturing sensor
  ERR_NOT_CAPTURING = -12,       // stopCapture on an idle sensor
};

// The pair a host presents to getVesksEx, besides (-1, -1).
enum : int32_t {
  KV_HANDSHAKE_FIRST = 0x4B764341,
  KV_HANDSHAKE_SECOND = 0x53555052,
};

// Both may be null; what a null callback would carry is not delivered.
// sensorName points at text the plug-in owns, valid until the callback
// returns, also when the callback destroyed the plug-in. Names are not made
// unique: scanners whose IDs end in the same six characters share one, and
// calls by it reach the one listed last. A scanner plugged back in under a
// name in use gets EVENT_SENSOR_UNPLUGGED for the old sensor first. A finger
// in progress when its scanner is pulled ends with EVENT_FINGER_REMOVED after
// EVENT_SENSOR_UNPLUGGED. pixels (width x height bytes, a byte a pixel) stay
// valid until the EVENT_FINGER_REMOVED callback of the same finger returns;
// copy what you keep.
typedef void (*EventCallback)(const char* sensorName, int32_t event);
typedef void (*ImageCallback)(const char* sensorName, int32_t width,
                              int32_t height, const unsigned char* pixels,
                              int32_t xResolution, int32_t yResolution);

// On Windows the vtable has the layout that MSVC, which Windows hosts are
// built with, gives it: one slot for the virtual destructor (the scalar
// deleting destructor, which frees the object when bit 0 of its flags is
// set), then the 21 operations in their order. A Windows compiler with the
// Itanium C++ ABI (mingw-w64's g++) would give the destructor two slots and
// shift every operation by one, so there this header declares slot 0 itself
// and the destructor after the operations, where MSVC-built hosts never look.
#if defined(_WIN32) && !defined(_MSC_VER)
#define KV_CAPTURE_MSVC_SLOT_ZERO 1
#endif

class KvCaptureBase {
#ifdef KV_CAPTURE_MSVC_SLOT_ZERO
  // Slot 0, called by MSVC-built hosts for `delete` (flags 1) and for a
  // plain destructor call (flags 0). Returns the object's address, as MSVC's
  // deleting destructor does.
  virtual void* deletingDestructor(unsigned int flags) {
    if ((flags & 1u) != 0) {
      delete this;
    } else {
      this->~KvCaptureBase();
    }
    return this;
  }
#endif

 public:
#ifndef KV_CAPTURE_MSVC_SLOT_ZERO
  virtual ~KvCaptureBase() {}
#endif

  // Per-sensor operations name the sensor by the name given with
  // EVENT_SENSOR_PLUGGED; an unknown name answers ERR_UNKNOWN_SENSOR.
  virtual int32_t startCapture(const char* sensorName,
                               EventCallback eventCallback,
                               ImageCallback imageCallback,
                               int32_t hostValue) = 0;
  virtual int32_t stopCapture(const char* sensorName) = 0;
  virtual int32_t initialize(EventCallback callback) = 0;
  virtual int32_t finalize() = 0;
  virtual const char* getName() = 0;
  // Stores the address of the sensor's scanner ID text, valid while the
  // sensor is listed.
  virtual int32_t getScannerId(const char* sensorName,
                               const char** scannerId) = 0;
  // Not offered: ERR_NOT_SUPPORTED for a listed sensor.
  virtual int32_t reserved7(const char* sensorName) = 0;
  virtual int32_t reserved8(const char* sensorName, int32_t value) = 0;
  virtual int32_t reserved9(const char* sensorName, int32_t value) = 0;
  virtual int32_t reserved10(const char* sensorName, int32_t value) = 0;
  virtual int32_t reserved11(const char* sensorName, int32_t value) = 0;
  virtual int32_t reserved12(const char* sensorName, int32_t value) = 0;
  virtual int32_t reserved13(const char* sensorName, int32_t value) = 0;
  virtual int32_t reserved14(const char* sensorName, int32_t value) = 0;
  virtual int32_t reserved15(const char* sensorName, int32_t value) = 0;
  virtual int32_t reserved16(const char* sensorName, int32_t value) = 0;
  virtual int32_t reserved17(const char* sensorName, int32_t value) = 0;
  virtual int32_t reserved18(const char* sensorName, int32_t value) = 0;
  virtual int32_t reserved19(const char* sensorName, int32_t value) = 0;
  virtual int32_t reserved20(const char* sensorName, int32_t first,
                             int32_t second) = 0;
  virtual int32_t reserved21(const char* sensorName, int32_t first,
                             int32_t second) = 0;
#ifdef KV_CAPTURE_MSVC_SLOT_ZERO
  // For hosts built with the same ABI as the plug-in: `delete` works as
  // everywhere else, through these slots after the operations.
  virtual ~KvCaptureBase() {}
#endif
};

// Marks the two entry points for export from the plug-in; a host's
// declaration of them is unaffected. On Windows the plug-in's own build
// defines KV_BUILDING_PLUGIN.
#if defined(_WIN32)
#if defined(KV_BUILDING_PLUGIN)
#define KV_EXPORT __declspec(dllexport)
#else
#define KV_EXPORT
#endif
#elif defined(__GNUC__)
#define KV_EXPORT __attribute__((visibility("default")))
#else
#define KV_EXPORT
#endif

extern "C" {
// Each accepted call creates a new plug-in object and returns the address of
// the library's two-element list {object, null}; the host owns the object.
KV_EXPORT KvCaptureBase** getVesks(void);
// Accepts (-1, -1) and (KV_HANDSHAKE_FIRST, KV_HANDSHAKE_SECOND); any other
// pair creates nothing and returns the list emptied.
KV_EXPORT KvCaptureBase** getVesksEx(int32_t first, int32_t second);
}
