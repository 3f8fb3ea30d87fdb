// SPDX-License-Identifier: Apache-2.0
// _kvcapture: the C++ half of the Python module kvcapture (kvcapture/*.py is
// the other half). A host of the capture plug-in as kvcapture is, on the same
// host code: tools/HostPlugin.h loads the plug-in and explains a failed
// initialize, tools/ResultText.h names the codes, png/PngFile.h writes PNGs.
//
// Threads:
//   Python threads   call everything here, holding the GIL on entry. Every
//                    plug-in call is made with the GIL released and under
//                    callLock, so calls from several Python threads reach the
//                    plug-in one at a time; callLock is only ever taken with
//                    the GIL released, so the two cannot deadlock.
//   plug-in threads  run the three callbacks below. They touch no Python
//                    object and never take the GIL: they copy what they are
//                    given into the queue (the pixels once, into memory the
//                    ndarray later owns) and return.
// One Plugin is open per process at a time: the callbacks carry no context
// argument, so the queue they post to is the process's.
#include <dlfcn.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "png/PngFile.h"
#include "simulator/ufsim.h"
#include "tools/HostPlugin.h"
#include "tools/ResultText.h"
#include "tools/System.h"

namespace py = pybind11;
using Clock = std::chrono::steady_clock;

namespace {

// The largest image copied out of a callback, as kvcapture (bytes).
constexpr size_t kMaxImageBytes = size_t{256} << 20;
// How long a wait sleeps before it looks for a signal (Ctrl-C) again.
constexpr auto kSignalSlice = std::chrono::milliseconds(100);

// The thread that runs the interpreter's exit hooks (close_open below), and
// so its finalization.
std::atomic<std::thread::id> g_exitingThread{};

// Takes the GIL back after a wait. Once the exit hooks have begun (only
// daemon threads are left besides the exiting one: Python has joined the
// others), any other thread coming back from a wait may not run Python
// again: rather than wait for the GIL and be ended by a forced unwind through
// these frames and the binding's when finalization begins, it sleeps until
// the process, which is exiting, ends. It holds no lock of this module then.
void takeGilBack(PyThreadState* state) {
  for (;;) {
    const std::thread::id exiting = g_exitingThread.load();
    const bool ending = exiting != std::thread::id() || _Py_IsFinalizing();
    if (!ending || exiting == std::this_thread::get_id()) break;
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
  PyEval_RestoreThread(state);
}

// Runs f with the GIL released and returns its result. The GIL is taken back
// in plain code, not in a destructor (as py::gil_scoped_release would): a
// thread that takes it back while the interpreter is finalizing can still be
// ended there by a forced unwind, which a destructor (noexcept) would turn
// into std::terminate.
template <typename F>
auto withoutGil(F&& f) -> decltype(f()) {
  PyThreadState* state = PyEval_SaveThread();
  if constexpr (std::is_void_v<decltype(f())>) {
    try {
      f();
    } catch (...) {
      takeGilBack(state);
      throw;
    }
    takeGilBack(state);
  } else {
    std::optional<decltype(f())> result;
    try {
      result.emplace(f());
    } catch (...) {
      takeGilBack(state);
      throw;
    }
    takeGilBack(state);  // outside the try: see above
    return std::move(*result);
  }
}

// One event or image from a callback. Move only; an image's pixels are
// malloc'ed and pass to the ndarray, which frees them.
struct Item {
  enum Kind { Event, Image };
  Kind kind = Event;
  std::string sensor;
  int32_t code = 0;  // Event: the event code
  double t = 0;      // seconds since the Plugin opened
  int32_t width = 0, height = 0, xDpi = 0, yDpi = 0;
  unsigned char* pixels = nullptr;

  Item() = default;
  Item(Item&& o) noexcept { *this = std::move(o); }
  Item& operator=(Item&& o) noexcept {
    if (this != &o) {
      std::free(pixels);
      kind = o.kind;
      sensor = std::move(o.sensor);
      code = o.code;
      t = o.t;
      width = o.width;
      height = o.height;
      xDpi = o.xDpi;
      yDpi = o.yDpi;
      pixels = std::exchange(o.pixels, nullptr);
    }
    return *this;
  }
  ~Item() { std::free(pixels); }
};

// The bounded queue between the callbacks and the Python threads. At most
// maxImages images and maxEvents events wait; what comes beyond is dropped
// and counted, never waited for: a plug-in thread is never held up by a
// slow reader. Posts while closed are ignored (no Plugin is open).
class Queue {
 public:
  void open(size_t images, size_t events) {
    std::lock_guard<std::mutex> g(lock);
    items.clear();
    listed.clear();
    maxImages = images;
    maxEvents = events;
    queuedImages = queuedEvents = 0;
    droppedImages = droppedEvents = 0;
    copiedBytes = 0;
    started = Clock::now();
    ++generation;
    isOpen = true;
  }
  // Wakes every taker; what is queued is freed.
  void close() {
    std::deque<Item> gone;
    {
      std::lock_guard<std::mutex> g(lock);
      isOpen = false;
      gone.swap(items);
      queuedImages = queuedEvents = 0;
    }
    ready.notify_all();
  }

  void postEvent(const char* sensor, int32_t code) noexcept {
    try {
      Item item;
      item.kind = Item::Event;
      item.sensor = sensor ? sensor : "";
      item.code = code;
      std::lock_guard<std::mutex> g(lock);
      if (!isOpen) return;
      if (code == EVENT_SENSOR_PLUGGED) listed.push_back(item.sensor);
      if (code == EVENT_SENSOR_UNPLUGGED) {
        for (auto it = listed.begin(); it != listed.end(); ++it) {
          if (*it == item.sensor) {
            listed.erase(it);
            break;
          }
        }
      }
      if (queuedEvents >= maxEvents) {
        ++droppedEvents;
        return;
      }
      item.t = seconds();
      ++queuedEvents;
      items.push_back(std::move(item));
      ready.notify_one();
    } catch (...) {
      std::lock_guard<std::mutex> g(lock);
      ++droppedEvents;
    }
  }

  // The one copy: from the plug-in's buffer into memory the ndarray will
  // own. A slot is taken first, so a full queue costs no allocation; the
  // copy is made outside the lock, the push under it again. A sensor's
  // callbacks come one after the other on its capture thread, so its items
  // keep their order.
  void postImage(const char* sensor, int32_t width, int32_t height,
                 const unsigned char* pixels, int32_t xDpi,
                 int32_t yDpi) noexcept {
    uint64_t gen = 0;
    {
      std::lock_guard<std::mutex> g(lock);
      if (!isOpen) return;
      const bool usable =
          width > 0 && height > 0 && pixels &&
          static_cast<uint64_t>(width) * static_cast<uint64_t>(height) <=
              kMaxImageBytes;
      if (!usable || queuedImages >= maxImages) {
        ++droppedImages;
        return;
      }
      ++queuedImages;
      gen = generation;
    }
    Item item;
    bool made = false;
    try {
      const size_t bytes = static_cast<size_t>(width) * height;
      item.kind = Item::Image;
      item.sensor = sensor ? sensor : "";
      item.width = width;
      item.height = height;
      item.xDpi = xDpi;
      item.yDpi = yDpi;
      item.pixels = static_cast<unsigned char*>(std::malloc(bytes));
      if (item.pixels) {
        std::memcpy(item.pixels, pixels, bytes);
        made = true;
      }
    } catch (...) {
    }
    std::lock_guard<std::mutex> g(lock);
    if (!isOpen || gen != generation) return;
    if (!made) {
      --queuedImages;
      ++droppedImages;
      return;
    }
    try {
      item.t = seconds();
      copiedBytes += static_cast<uint64_t>(item.width) * item.height;
      items.push_back(std::move(item));
      ready.notify_one();
    } catch (...) {
      --queuedImages;
      ++droppedImages;
    }
  }

  enum class Took { Item, Timeout, Closed };
  // Waits at most `wait` for an item. Python threads, GIL released.
  Took take(Item& out, Clock::duration wait) {
    std::unique_lock<std::mutex> g(lock);
    if (!ready.wait_for(g, wait, [this] { return !isOpen || !items.empty(); }))
      return Took::Timeout;
    if (items.empty()) return Took::Closed;
    out = std::move(items.front());
    items.pop_front();
    if (out.kind == Item::Image) {
      --queuedImages;
    } else {
      --queuedEvents;
    }
    return Took::Item;
  }

  std::vector<std::string> sensors() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::string> names;
    for (const std::string& n : listed) {
      bool seen = false;
      for (const std::string& m : names) seen = seen || m == n;
      if (!seen) names.push_back(n);
    }
    return names;
  }
  struct Counts {
    uint64_t droppedImages, droppedEvents, copiedBytes;
    size_t queued;
  };
  Counts counts() {
    std::lock_guard<std::mutex> g(lock);
    return {droppedImages, droppedEvents, copiedBytes, items.size()};
  }

 private:
  double seconds() const {
    return std::chrono::duration<double>(Clock::now() - started).count();
  }

  std::mutex lock;
  std::condition_variable ready;
  bool isOpen = false;
  uint64_t generation = 0;  // one per open: a late copy of an old one is lost
  std::deque<Item> items;
  std::vector<std::string> listed;  // plugged and not unplugged, in order
  size_t maxImages = 0, maxEvents = 0;
  size_t queuedImages = 0, queuedEvents = 0;
  uint64_t droppedImages = 0, droppedEvents = 0, copiedBytes = 0;
  Clock::time_point started;
};

// Never destroyed: a plug-in thread may still post while the process exits
// (a Plugin left open past the interpreter's end); it finds the queue there.
Queue& g_queue = *new Queue;

void onSensorEvent(const char* sensor, int32_t event) noexcept {
  g_queue.postEvent(sensor, event);
}
void onFingerEvent(const char* sensor, int32_t event) noexcept {
  g_queue.postEvent(sensor, event);
}
void onImage(const char* sensor, int32_t width, int32_t height,
             const unsigned char* pixels, int32_t xDpi, int32_t yDpi) noexcept {
  g_queue.postImage(sensor, width, height, pixels, xDpi, yDpi);
}

// Raises kvcapture's exception for a result code (kvcapture/_errors.py).
[[noreturn]] void raiseResult(int32_t code, const std::string& text) {
  py::module_::import("kvcapture._errors").attr("raise_result")(code, text);
  throw std::logic_error("raise_result returned");  // never reached
}

// ---- the simulator's control API, looked up in the loaded simulator

struct SimApi {
  decltype(&::ufsim_reset) ufsim_reset = nullptr;
  decltype(&::ufsim_attach) ufsim_attach = nullptr;
  decltype(&::ufsim_detach) ufsim_detach = nullptr;
  decltype(&::ufsim_set_image_size) ufsim_set_image_size = nullptr;
  decltype(&::ufsim_set_resolution) ufsim_set_resolution = nullptr;
  decltype(&::ufsim_set_timing) ufsim_set_timing = nullptr;
  decltype(&::ufsim_set_placement) ufsim_set_placement = nullptr;
  decltype(&::ufsim_place_finger) ufsim_place_finger = nullptr;
  decltype(&::ufsim_place_finger_seed) ufsim_place_finger_seed = nullptr;
  decltype(&::ufsim_place_finger_class) ufsim_place_finger_class = nullptr;
  decltype(&::ufsim_place_image_file) ufsim_place_image_file = nullptr;
  decltype(&::ufsim_place_image) ufsim_place_image = nullptr;
  decltype(&::ufsim_lift_finger) ufsim_lift_finger = nullptr;
  decltype(&::ufsim_set_tapping) ufsim_set_tapping = nullptr;
  decltype(&::ufsim_fail) ufsim_fail = nullptr;
  decltype(&::ufsim_set_entry_delay) ufsim_set_entry_delay = nullptr;
  decltype(&::ufsim_waiting) ufsim_waiting = nullptr;
  decltype(&::ufsim_call_count) ufsim_call_count = nullptr;
  decltype(&::ufsim_call_log) ufsim_call_log = nullptr;
  decltype(&::ufsim_last_image) ufsim_last_image = nullptr;
  decltype(&::ufsim_last_error) ufsim_last_error = nullptr;
  decltype(&::ufsim_entry_name) ufsim_entry_name = nullptr;
};

// Looks every function up in the simulator's library; false if one is
// missing.
bool lookUp(void* library, SimApi& api) {
  bool all = true;
  auto find = [&](auto& pointer, const char* name) {
    pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(
        dlsym(library, name));
    all = all && pointer;
  };
  find(api.ufsim_reset, "ufsim_reset");
  find(api.ufsim_attach, "ufsim_attach");
  find(api.ufsim_detach, "ufsim_detach");
  find(api.ufsim_set_image_size, "ufsim_set_image_size");
  find(api.ufsim_set_resolution, "ufsim_set_resolution");
  find(api.ufsim_set_timing, "ufsim_set_timing");
  find(api.ufsim_set_placement, "ufsim_set_placement");
  find(api.ufsim_place_finger, "ufsim_place_finger");
  find(api.ufsim_place_finger_seed, "ufsim_place_finger_seed");
  find(api.ufsim_place_finger_class, "ufsim_place_finger_class");
  find(api.ufsim_place_image_file, "ufsim_place_image_file");
  find(api.ufsim_place_image, "ufsim_place_image");
  find(api.ufsim_lift_finger, "ufsim_lift_finger");
  find(api.ufsim_set_tapping, "ufsim_set_tapping");
  find(api.ufsim_fail, "ufsim_fail");
  find(api.ufsim_set_entry_delay, "ufsim_set_entry_delay");
  find(api.ufsim_waiting, "ufsim_waiting");
  find(api.ufsim_call_count, "ufsim_call_count");
  find(api.ufsim_call_log, "ufsim_call_log");
  find(api.ufsim_last_image, "ufsim_last_image");
  find(api.ufsim_last_error, "ufsim_last_error");
  find(api.ufsim_entry_name, "ufsim_entry_name");
  return all;
}

std::mutex g_simLock;
SimApi g_sim;  // filled once, under g_simLock; never unloaded
std::string g_simPath;

bool simulatorLoaded() {
  std::lock_guard<std::mutex> g(g_simLock);
  return g_sim.ufsim_reset != nullptr;
}

// Loads the simulator globally under the SDK's soname, so the plug-in's
// load of "UFScannerC.dll" finds it, as kvcapture --simulate does. Once per
// process; a second path while one is loaded is refused.
void loadSimulator(const std::string& path) {
  std::string error;
  {
    std::lock_guard<std::mutex> g(g_simLock);
    if (g_sim.ufsim_reset) {
      if (canonicalPath(path) == canonicalPath(g_simPath)) return;
      error = "the simulator " + g_simPath +
              " is loaded already; this process cannot load " + path;
    } else {
      void* library = openLibrary(path, true, error);
      if (!library) {
        error = "cannot load the simulator " + path + ": " + error;
      } else {
        SimApi api;
        const bool all = lookUp(library, api);
        if (all) {
          g_sim = api;
          g_simPath = path;
          return;
        }
        // Left loaded: the plug-in might have found it by name meanwhile.
        error = path + " is not the scanner simulator: it lacks ufsim_ calls";
      }
    }
  }
  throw std::runtime_error(error);
}

const SimApi& sim() {
  std::lock_guard<std::mutex> g(g_simLock);
  if (!g_sim.ufsim_reset) {
    throw std::runtime_error(
        "the simulator is not loaded: call kvcapture.simulator.load() first");
  }
  return g_sim;
}

py::object g_simError;  // kvcapture._kvcapture.SimulatorError

// Checks a ufsim_ result: raises SimulatorError(code, message) below 0.
int simCheck(int rc) {
  if (rc >= 0) return rc;
  std::string message = sim().ufsim_last_error();
  if (message.empty()) message = "simulator call failed";
  PyErr_SetObject(
      g_simError.ptr(),
      py::make_tuple(rc, message + " (" + std::to_string(rc) + ")").ptr());
  throw py::error_already_set();
}

// Runs a simulator call with the GIL released (generating a finger takes
// milliseconds), then checks its result.
template <typename F>
int simCall(F&& f) {
  const SimApi& api = sim();
  const int rc = withoutGil([&] { return f(api); });
  return simCheck(rc);
}

ufsim_entry entryByName(const std::string& name) {
  const SimApi& api = sim();
  for (int e = 0; e < UFSIM_ENTRY_COUNT; ++e) {
    if (name == api.ufsim_entry_name(static_cast<ufsim_entry>(e))) {
      return static_cast<ufsim_entry>(e);
    }
  }
  throw py::value_error("no SDK entry point named " + name);
}

// ---- the plug-in

class Host;
std::atomic<bool> g_hostOpen{false};  // a Host holds the queue
Host* g_openHost = nullptr;           // for the exit hook; under the GIL

// One loaded and initialized plug-in. Python's kvcapture.Plugin wraps it.
class Host {
 public:
  Host(const std::string& path, size_t maxImages, size_t maxEvents) {
    if (g_hostOpen.exchange(true)) {
      throw std::runtime_error(
          "a kvcapture.Plugin is open already in this process: close it "
          "first (the plug-in's callbacks carry nothing to tell two apart)");
    }
    std::string error;
    PluginLoad load;
    const bool simulate = simulatorLoaded();
    int32_t rc = 0;
    std::string explained;
    withoutGil([&] {
      std::lock_guard<std::mutex> g(callLock);
      load = loadPlugin(path, loaded, error);
      if (load == PluginLoad::Ok) {
        g_queue.open(maxImages, maxEvents);
        rc = loaded.plugin->initialize(onSensorEvent);
        if (rc != 0) {
          explained = explainInitialize(
              rc, simulate, false,
              "call kvcapture.simulator.load() first to use the bundled "
              "simulator");
          g_queue.close();
          unloadPlugin(loaded);
        }
      }
    });
    if (load != PluginLoad::Ok || rc != 0) g_hostOpen.store(false);
    if (load != PluginLoad::Ok) {
      py::module_::import("kvcapture._errors").attr("raise_load_error")(error);
      throw std::logic_error("raise_load_error returned");
    }
    if (rc != 0) raiseResult(rc, explained);
    name = loaded.plugin->getName();
    pluginPath = path;
  }
  ~Host() {
    if (g_openHost == this) g_openHost = nullptr;
    try {
      close();
    } catch (...) {
    }
  }

  // Finalizes and unloads; waits for the plug-in's threads (GIL released).
  // Later calls do nothing. Returns the result of finalize.
  int32_t close() {
    return withoutGil([&]() -> int32_t {
      std::lock_guard<std::mutex> g(callLock);
      if (!loaded.plugin) return 0;
      const int32_t rc = loaded.plugin->finalize();
      // finalize has joined every plug-in thread; the destructor would
      // finalize a manager that refused.
      unloadPlugin(loaded);
      g_queue.close();
      g_hostOpen.store(false);
      return rc;
    });
  }
  bool closed() {
    return withoutGil([&] {
      std::lock_guard<std::mutex> g(callLock);
      return loaded.plugin == nullptr;
    });
  }

  void start(const std::string& sensor) {
    const int32_t rc = call([&](KvCaptureBase* p) {
      return p->startCapture(sensor.c_str(), onFingerEvent, onImage, 0);
    });
    if (rc != 0) {
      raiseResult(rc, "startCapture(" + sensor + ") failed: " + text(rc));
    }
  }
  void stop(const std::string& sensor) {
    const int32_t rc =
        call([&](KvCaptureBase* p) { return p->stopCapture(sensor.c_str()); });
    if (rc != 0) {
      raiseResult(rc, "stopCapture(" + sensor + ") failed: " + text(rc));
    }
  }
  std::string scannerId(const std::string& sensor) {
    std::string id;
    const int32_t rc = call([&](KvCaptureBase* p) {
      const char* got = nullptr;
      const int32_t r = p->getScannerId(sensor.c_str(), &got);
      if (r == 0 && got) id = got;
      return r;
    });
    if (rc != 0) {
      raiseResult(rc, "getScannerId(" + sensor + ") failed: " + text(rc));
    }
    return id;
  }
  std::vector<std::string> sensors() { return g_queue.sensors(); }

  // The next item, or None once `timeout` seconds passed with none, or the
  // plug-in is closed. Waits with the GIL released, in slices, and runs
  // Python's signal handlers between them: Ctrl-C raises KeyboardInterrupt
  // here, and a handler may close or stop the plug-in.
  py::object take(double timeout) {
    if (!(timeout >= 0) || timeout > 86400) {
      throw py::value_error("timeout must be 0 to 86400 seconds");
    }
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(timeout));
    Item item;
    for (;;) {
      const Queue::Took took = withoutGil([&] {
        const Clock::duration left = deadline - Clock::now();
        return g_queue.take(
            item, std::max(Clock::duration::zero(),
                           std::min<Clock::duration>(left, kSignalSlice)));
      });
      if (took == Queue::Took::Item) break;
      if (took == Queue::Took::Closed) return py::none();
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      if (Clock::now() >= deadline) return py::none();
    }
    if (item.kind == Item::Event) {
      return py::make_tuple("event", item.sensor, eventName(item.code), item.t,
                            item.code);
    }
    unsigned char* pixels = std::exchange(item.pixels, nullptr);
    py::capsule owner(pixels, [](void* p) { std::free(p); });
    const py::ssize_t h = item.height, w = item.width;
    py::array_t<uint8_t> array({h, w}, {w, py::ssize_t{1}}, pixels, owner);
    return py::make_tuple("image", item.sensor, std::move(array), item.xDpi,
                          item.t, item.yDpi);
  }

  py::dict counts() {
    const Queue::Counts c = g_queue.counts();
    py::dict d;
    d["images"] = c.droppedImages;
    d["events"] = c.droppedEvents;
    d["copied_bytes"] = c.copiedBytes;
    d["queued"] = c.queued;
    return d;
  }

  std::string name;
  std::string pluginPath;

 private:
  static std::string text(int32_t rc) { return describeResult(rc); }

  // Runs f on the plug-in under callLock with the GIL released; a closed
  // Plugin answers ERR_NOT_INITIALIZED, as a plug-in finalized would.
  template <typename F>
  int32_t call(F&& f) {
    return withoutGil([&]() -> int32_t {
      std::lock_guard<std::mutex> g(callLock);
      if (!loaded.plugin) return ERR_NOT_INITIALIZED;
      return f(loaded.plugin);
    });
  }

  std::mutex callLock;
  LoadedPlugin loaded;  // guarded by callLock
};

// Where the module finds the plug-in, the simulator and the scenarios: the
// build tree's when this file is the one built there, else the install's.
py::dict defaultPaths() {
  Dl_info info{};
  std::string self;
  if (dladdr(reinterpret_cast<void*>(&defaultPaths), &info) && info.dli_fname)
    self = canonicalPath(info.dli_fname);
  const bool built = !self.empty() && self == canonicalPath(KV_BUILD_MODULE);
  py::dict d;
  d["plugin"] = built ? KV_BUILD_PLUGIN : KV_INSTALL_PLUGIN;
  d["simulator"] = built ? KV_BUILD_SIMULATOR : KV_INSTALL_SIMULATOR;
  d["scenarios"] = built ? KV_BUILD_SCENARIOS : KV_INSTALL_SCENARIOS;
  d["build_tree"] = built;
  return d;
}

py::array_t<uint8_t> lastImage(uint32_t handle) {
  int w = 0, h = 0;
  simCall([&](const SimApi& a) {
    return a.ufsim_last_image(handle, nullptr, 0, &w, &h);
  });
  py::array_t<uint8_t> out({h, w});
  unsigned char* data = out.mutable_data();
  const int capacity = w * h;
  simCall([&](const SimApi& a) {
    return a.ufsim_last_image(handle, data, capacity, &w, &h);
  });
  return out;
}

}  // namespace

PYBIND11_MODULE(_kvcapture, m) {
  m.doc() = "C++ half of kvcapture; use the kvcapture package.";
  g_simError = py::reinterpret_borrow<py::object>(PyErr_NewException(
      "kvcapture._kvcapture.SimulatorError", PyExc_RuntimeError, nullptr));
  m.attr("SimulatorError") = g_simError;

  py::class_<Host>(m, "Host")
      .def(py::init([](const std::string& path, size_t images, size_t events) {
             auto* h = new Host(path, images, events);
             g_openHost = h;
             return h;
           }),
           py::arg("path"), py::arg("max_images"), py::arg("max_events"))
      .def("close",
           [](Host& h) {
             if (g_openHost == &h) g_openHost = nullptr;
             return h.close();
           })
      .def_property_readonly("closed", &Host::closed)
      .def("start", &Host::start)
      .def("stop", &Host::stop)
      .def("scanner_id", &Host::scannerId)
      .def("sensors", &Host::sensors)
      .def("take", &Host::take)
      .def("counts", &Host::counts)
      .def_readonly("name", &Host::name)
      .def_readonly("path", &Host::pluginPath);
  // At interpreter exit (atexit, kvcapture/__init__.py): a Plugin still
  // open is finalized while Python still runs.
  m.def("close_open", [] {
    g_exitingThread.store(std::this_thread::get_id());
    if (g_openHost) g_openHost->close();
    g_openHost = nullptr;
  });

  m.def("default_paths", &defaultPaths);
  m.def("result_name", &resultName);
  m.def("describe_result", &describeResult);
  m.def("event_name", &eventName);
  m.def(
      "save_png",
      [](const std::string& path, py::array_t<uint8_t, py::array::c_style> a,
         int xDpi, int yDpi) {
        if (a.ndim() != 2) throw py::value_error("pixels must be 2-D (h, w)");
        const int32_t h = static_cast<int32_t>(a.shape(0));
        const int32_t w = static_cast<int32_t>(a.shape(1));
        std::string error;
        const unsigned char* data = a.data();
        const bool ok = withoutGil(
            [&] { return writeGreyPng(path, w, h, data, xDpi, yDpi, error); });
        if (!ok) throw std::runtime_error(error);
      },
      py::arg("path"), py::arg("pixels"), py::arg("x_dpi"), py::arg("y_dpi"));

  // The simulator: thin calls, named as in ufsim.h without the prefix.
  m.def("sim_load", &loadSimulator);
  m.def("sim_loaded", &simulatorLoaded);
  m.def("sim_reset",
        [] { simCall([](const SimApi& a) { return a.ufsim_reset(); }); });
  m.def("sim_attach", [](const std::string& id) {
    uint32_t handle = 0;
    simCall(
        [&](const SimApi& a) { return a.ufsim_attach(id.c_str(), &handle); });
    return handle;
  });
  m.def("sim_detach", [](uint32_t h) {
    simCall([&](const SimApi& a) { return a.ufsim_detach(h); });
  });
  m.def("sim_set_image_size", [](uint32_t h, int w, int ht) {
    simCall([&](const SimApi& a) { return a.ufsim_set_image_size(h, w, ht); });
  });
  m.def("sim_set_resolution", [](uint32_t h, int dpi) {
    simCall([&](const SimApi& a) { return a.ufsim_set_resolution(h, dpi); });
  });
  m.def("sim_set_timing", [](uint32_t h, int captureMs, int fingerOnMs) {
    simCall([&](const SimApi& a) {
      return a.ufsim_set_timing(h, captureMs, fingerOnMs);
    });
  });
  m.def("sim_set_placement", [](uint32_t h, const std::string& mode) {
    simCall([&](const SimApi& a) {
      return a.ufsim_set_placement(h, mode.c_str());
    });
  });
  m.def("sim_place_finger", [](uint32_t h, int finger) {
    simCall([&](const SimApi& a) { return a.ufsim_place_finger(h, finger); });
  });
  m.def("sim_place_finger_class",
        [](uint32_t h, uint64_t seed, const std::string& cls) {
          simCall([&](const SimApi& a) {
            return a.ufsim_place_finger_class(h, seed, cls.c_str());
          });
        });
  m.def("sim_place_image_file", [](uint32_t h, const std::string& path) {
    simCall([&](const SimApi& a) {
      return a.ufsim_place_image_file(h, path.c_str());
    });
  });
  m.def("sim_place_image",
        [](uint32_t h, py::array_t<uint8_t, py::array::c_style> img) {
          if (img.ndim() != 2) {
            throw py::value_error("the image must be 2-D (height, width)");
          }
          const int ht = static_cast<int>(img.shape(0));
          const int w = static_cast<int>(img.shape(1));
          const unsigned char* data = img.data();
          simCall([&](const SimApi& a) {
            return a.ufsim_place_image(h, w, ht, data);
          });
        });
  m.def("sim_lift_finger", [](uint32_t h) {
    simCall([&](const SimApi& a) { return a.ufsim_lift_finger(h); });
  });
  m.def("sim_set_tapping", [](uint32_t h, int finger, int pollsOn) {
    simCall([&](const SimApi& a) {
      return a.ufsim_set_tapping(h, finger, pollsOn);
    });
  });
  m.def("sim_fail", [](const std::string& entry, int code, int count) {
    const ufsim_entry e = entryByName(entry);
    simCall([&](const SimApi& a) { return a.ufsim_fail(e, code, count); });
  });
  m.def("sim_set_entry_delay", [](const std::string& entry, int ms) {
    const ufsim_entry e = entryByName(entry);
    simCall([&](const SimApi& a) { return a.ufsim_set_entry_delay(e, ms); });
  });
  m.def("sim_waiting", [](uint32_t h) {
    return simCall([&](const SimApi& a) { return a.ufsim_waiting(h); });
  });
  m.def("sim_call_count", [](const std::string& entry) {
    const ufsim_entry e = entryByName(entry);
    return sim().ufsim_call_count(e);
  });
  m.def("sim_call_log", [] {
    const SimApi& api = sim();
    std::vector<ufsim_call> calls(UFSIM_CALL_LOG_CAPACITY);
    const int n = withoutGil([&] {
      return api.ufsim_call_log(calls.data(), static_cast<int>(calls.size()));
    });
    py::list out;
    for (int i = 0; i < n; ++i) {
      const ufsim_call& c = calls[static_cast<size_t>(i)];
      const bool pending = c.result == UFSIM_CALL_PENDING;
      out.append(py::make_tuple(
          api.ufsim_entry_name(c.entry), c.handle, c.thread, c.time_ns,
          pending ? py::object(py::none()) : py::object(py::int_(c.result))));
    }
    return out;
  });
  m.def("sim_last_image", &lastImage);
  m.def("sim_entry_names", [] {
    const SimApi& api = sim();
    std::vector<std::string> names;
    for (int e = 0; e < UFSIM_ENTRY_COUNT; ++e)
      names.push_back(api.ufsim_entry_name(static_cast<ufsim_entry>(e)));
    return names;
  });
}
