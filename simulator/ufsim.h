// SPDX-License-Identifier: Apache-2.0
/* ufsim.h: result codes and control API of the scanner simulator, the stand-in
 * for the scanner SDK library UFScannerC.dll. The same shared object exports
 * the twelve SDK entry points (declared at the end) and the ufsim_ functions
 * below.
 *
 * Rules for callers:
 * - Every function is safe to call from any thread at any time, also while
 *   other threads wait inside UFS_CaptureSingleImage or UFS_IsFingerOn.
 * - The control functions work whether or not UFS_Init has been called, so a
 *   test can attach scanners before the code under test initialises the SDK.
 * - Handles are never reused while the library stays loaded, not even across
 *   ufsim_reset.
 * - A failing ufsim_ call returns a negative code and leaves a message for the
 *   calling thread in ufsim_last_error(); it changes nothing.
 * - Reach the loaded instance with dlopen("UFScannerC.dll") (satisfied by the
 *   soname when the file is already loaded by path) or by linking to it.
 */
#ifndef UFSIM_H
#define UFSIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#if defined(UFSIM_BUILDING)
#define UFSIM_API __declspec(dllexport)
#else
#define UFSIM_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define UFSIM_API __attribute__((visibility("default")))
#else
#define UFSIM_API
#endif

/* Results of the entry points and of the control API. */
#define UFSIM_OK 0
/* before UFS_Init / after UFS_Uninit */
#define UFSIM_ERR_NOT_INITIALIZED (-101)
/* unknown or detached handle */
#define UFSIM_ERR_INVALID_HANDLE (-102)
/* detached during a wait; IsFingerOn after detach */
#define UFSIM_ERR_SCANNER_GONE (-103)
/* UFS_AbortCapturing released the capture */
#define UFSIM_ERR_CAPTURE_ABORTED (-104)
/* parameter 201 ran out */
#define UFSIM_ERR_CAPTURE_TIMEOUT (-105)
/* no captured image is held */
#define UFSIM_ERR_NO_IMAGE (-106)
/* null pointer, index or value out of range */
#define UFSIM_ERR_BAD_ARGUMENT (-107)
/* image file unreadable or not 8-bit grey */
#define UFSIM_ERR_FILE (-108)
/* UFS_Init: the scenario file is malformed */
#define UFSIM_ERR_SCENARIO (-109)

/* Result recorded in the call log for a call that has not returned yet. */
#define UFSIM_CALL_PENDING (-2147483647 - 1)

/* SDK parameter number of the capture timeout in ms (0: no limit). */
#define UFSIM_PARAM_CAPTURE_TIMEOUT 201

/* Defaults of a freshly attached scanner. */
#define UFSIM_DEFAULT_WIDTH 320
#define UFSIM_DEFAULT_HEIGHT 480
#define UFSIM_DEFAULT_DPI 500
#define UFSIM_DEFAULT_CAPTURE_MS 40
#define UFSIM_DEFAULT_FINGER_ON_MS 1

/* Longest scanner ID, terminator not counted. */
#define UFSIM_MAX_ID_LENGTH 39

typedef enum {
  UFSIM_INIT,
  UFSIM_UNINIT,
  UFSIM_GET_SCANNER_NUMBER,
  UFSIM_GET_SCANNER_HANDLE,
  UFSIM_GET_SCANNER_ID,
  UFSIM_ABORT_CAPTURING,
  UFSIM_SET_PARAMETER,
  UFSIM_CAPTURE_SINGLE_IMAGE,
  UFSIM_GET_CAPTURE_IMAGE_BUFFER_INFO,
  UFSIM_GET_CAPTURE_IMAGE_BUFFER,
  UFSIM_IS_FINGER_ON,
  UFSIM_CLEAR_CAPTURE_IMAGE_BUFFER,
  UFSIM_ENTRY_COUNT
} ufsim_entry;

/* One entry point call. thread is the caller's pthread_self(); time_ns is
 * CLOCK_MONOTONIC at entry; handle is 0 for calls that take none;
 * result is UFSIM_CALL_PENDING while the call is still running. */
typedef struct {
  ufsim_entry entry;
  uint32_t handle;
  uint64_t thread;
  uint64_t time_ns;
  int result;
} ufsim_call;

/* Number of calls the log keeps at most; older ones are dropped. Each
 * thread takes places in it 64 at a time: once the log has come round, the
 * places a thread took and did not use (it stopped calling) hold no call. */
#define UFSIM_CALL_LOG_CAPACITY 65536

/* Back to the initial state: scanners detached (waiting calls released with
 * SCANNER_GONE), a running scenario stopped, faults, delays and buffer info
 * cleared, counters and log cleared, init count 0. */
UFSIM_API int ufsim_reset(void);

/* Attaches a scanner at the end of the index order with the defaults above.
 * id: 1 to 39 characters. handle (may be null) receives the new handle. */
UFSIM_API int ufsim_attach(const char* id, uint32_t* handle);
/* Unplugs it: later indexes shift down, a waiting capture or finger-on call
 * returns SCANNER_GONE, the held image is dropped. */
UFSIM_API int ufsim_detach(uint32_t handle);

/* Size (1..8192 each way) and resolution (50..5000 dpi) of the images
 * generated for later placements; image files keep their own size. */
UFSIM_API int ufsim_set_image_size(uint32_t handle, int width, int height);
UFSIM_API int ufsim_set_resolution(uint32_t handle, int dpi);
/* capture_ms: from placement until a capture can return the image;
 * finger_on_ms: duration of one UFS_IsFingerOn call. 0 = instant. */
UFSIM_API int ufsim_set_timing(uint32_t handle, int capture_ms,
                               int finger_on_ms);
/* How later generated fingers (place_finger*, tapping) are put down:
 * "normal" (the default: a few millimetres and degrees apart) or "hard"
 * (carelessly: partly off the window, turned up to 45 degrees, strongly
 * distorted, smeared, pressed too lightly or too hard), for testing a
 * pipeline's worst cases. BAD_ARGUMENT for anything else. */
UFSIM_API int ufsim_set_placement(uint32_t handle, const char* mode);

/* Puts a finger on the scanner; the next capture returns its image once the
 * capture time has passed. Each placement is captured at most once: a second
 * image needs another placement. The image is made here, not during capture.
 * place_finger: the next impression of finger `finger` (>= 0) of this
 * scanner, seeded from the scanner ID and the finger number.
 * place_finger_seed: the next impression of the finger with that seed.
 * place_finger_class: the same with the fingerprint class named: "arch",
 * "tented-arch", "left-loop", "right-loop" or "whorl" (null or "": the class
 * the seed picks, as place_finger_seed). A seed with a named class is a
 * finger of its own, with its own impressions; BAD_ARGUMENT for another name.
 * place_image_file: a PNG or binary PGM (P5, maxval 255) 8-bit grey image.
 * place_image: exactly these width*height bytes. */
UFSIM_API int ufsim_place_finger(uint32_t handle, int finger);
UFSIM_API int ufsim_place_finger_seed(uint32_t handle, uint64_t seed);
UFSIM_API int ufsim_place_finger_class(uint32_t handle, uint64_t seed,
                                       const char* fingerClass);
UFSIM_API int ufsim_place_image_file(uint32_t handle, const char* path);
UFSIM_API int ufsim_place_image(uint32_t handle, int width, int height,
                                const unsigned char* pixels);
UFSIM_API int ufsim_lift_finger(uint32_t handle);

/* Continuous tapping of finger `finger`: every capture finds a fresh
 * impression at once (the capture time still applies), and after each capture
 * UFS_IsFingerOn answers "on" for polls_on calls, then "off". finger < 0 ends
 * tapping. */
UFSIM_API int ufsim_set_tapping(uint32_t handle, int finger, int polls_on);

/* The next `count` calls of `entry` answer `code` and do nothing else
 * (count -1: always; 0: clear). */
UFSIM_API int ufsim_fail(ufsim_entry entry, int code, int count);
/* The next `count` calls of UFS_GetCaptureImageBufferInfo report these values
 * and succeed, image held or not (count -1: always; 0: clear). The
 * UFS_GetCaptureImageBuffer call after such a report writes exactly
 * width*height bytes when both are > 0 and the product fits in an int, and
 * nothing otherwise. */
UFSIM_API int ufsim_set_buffer_info(int width, int height, int resolution,
                                    int count);
/* Every call of `entry` sleeps `ms` on entry, before it does anything else. */
UFSIM_API int ufsim_set_entry_delay(ufsim_entry entry, int ms);

/* A seam for tests of the scenario runner, off by default. hold 1: from
 * now on (also for a scenario that a later UFS_Init starts) the scenario's
 * thread stops before each synthetic placement whose image is made, until
 * ufsim_hold_scenario(0), UFS_Uninit or ufsim_reset, so a test can make the
 * runner late with the image ready. hold 0 lets it go on; hold -1 only asks.
 * Returns 1 while the thread is stopped at a placement, else 0. */
UFSIM_API int ufsim_hold_scenario(int hold);

/* Number of UFS_CaptureSingleImage calls waiting on that handle right now
 * (registered, so an abort would release them); negative on a bad handle. */
UFSIM_API int ufsim_waiting(uint32_t handle);

UFSIM_API long ufsim_call_count(ufsim_entry entry);
/* Copies the oldest min(max, held) records, oldest first (by start time;
 * each thread's calls in their order); returns how many. Calls begun after
 * the read are not held by it. ufsim_call_log(NULL, 0) returns how many
 * records are held (what a read with room for them all would return at that
 * moment), counted in place: nothing is copied or sorted. A read copies each
 * record once, into out, and sorts them there where calls of several threads
 * overlap in time; only a read with less room than the records held, of
 * calls that overlap so, gathers them all first (up to the capacity, about
 * 2.6 MB) to pick the oldest. */
UFSIM_API int ufsim_call_log(ufsim_call* out, int max);
/* Copies the image held for that handle, or the one last served. width and
 * height (may be null) receive its size; a null out with capacity 0 only asks
 * the size. BAD_ARGUMENT when capacity is too small, NO_IMAGE when none. */
UFSIM_API int ufsim_last_image(uint32_t handle, unsigned char* out,
                               int capacity, int* width, int* height);

/* Message of the calling thread's last failing ufsim_ call or UFS_Init; ""
 * when none. Valid until that thread's next call into the simulator. */
UFSIM_API const char* ufsim_last_error(void);
/* "UFS_Init" ... "UFS_ClearCaptureImageBuffer"; "?" for other values. */
UFSIM_API const char* ufsim_entry_name(ufsim_entry entry);

/* The SDK entry points (types in scanner/UFScannerApi.h). Their calling
 * convention is the C default; the simulator built with UFSIM_STDCALL for
 * 32-bit Windows makes them __stdcall instead, exported by their decorated
 * names (UFS_Init@0), as some vendor builds are. */
#if defined(UFSIM_STDCALL) && defined(_WIN32) && defined(__i386__)
#define UFSIM_CALL __stdcall
#else
#define UFSIM_CALL
#endif
UFSIM_API int UFSIM_CALL UFS_Init(void);
UFSIM_API int UFSIM_CALL UFS_Uninit(void);
UFSIM_API int UFSIM_CALL UFS_GetScannerNumber(int* count);
UFSIM_API int UFSIM_CALL UFS_GetScannerHandle(int index, uint32_t* handle);
UFSIM_API int UFSIM_CALL UFS_GetScannerID(uint32_t handle, char* id);
UFSIM_API int UFSIM_CALL UFS_AbortCapturing(uint32_t handle);
UFSIM_API int UFSIM_CALL UFS_SetParameter(uint32_t handle, int param,
                                          void* value);
UFSIM_API int UFSIM_CALL UFS_CaptureSingleImage(uint32_t handle);
UFSIM_API int UFSIM_CALL UFS_GetCaptureImageBufferInfo(uint32_t handle,
                                                       int* width, int* height,
                                                       int* resolution);
UFSIM_API int UFSIM_CALL UFS_GetCaptureImageBuffer(uint32_t handle,
                                                   unsigned char* buffer);
UFSIM_API int UFSIM_CALL UFS_IsFingerOn(uint32_t handle, int* fingerOn);
UFSIM_API int UFSIM_CALL UFS_ClearCaptureImageBuffer(uint32_t handle);

#ifdef __cplusplus
}
#endif

#endif /* UFSIM_H */
