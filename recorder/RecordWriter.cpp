// SPDX-License-Identifier: Apache-2.0
// RecordWriter: bounded queue, writer thread, JSON lines by hand (the fields
// are numbers but for the scanner ID, which nlohmann-json escapes).
#include "recorder/RecordWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "png/PngFile.h"
#include "record/RecordFormat.h"
#include "scanner/UFScannerApi.h"

namespace {

bool perScanner(int entry) { return entry >= kUfsGetScannerId; }

// UFSREC_ENCODERS: threads that encode images (1 to 256); unset or anything
// else: one per usable core.
unsigned encoderThreads() {
  const char* text = std::getenv("UFSREC_ENCODERS");
  if (!text || !*text) return 0;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  return *end == '\0' && n >= 1 && n <= 256 ? unsigned(n) : 0;
}

// Creates `path` 0700 unless it exists, its parents too, and opens it. The
// path is the user's own (links in it are followed, as the user named them).
int openFolder(const std::string& path, std::string& error) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      error = part + ": " + std::strerror(errno);
      return -1;
    }
    if (slash == std::string::npos) break;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) error = path + ": " + std::strerror(errno);
  return fd;
}

// A folder of the recording that others may write to could have its
// contents swapped for links under the writer: refused. One merely readable
// by others is used with a warning (what the recorder puts in it is 0600 and
// 0700 all the same).
bool privateEnough(int fd, const std::string& path, std::string& error) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  const unsigned mode = st.st_mode & 07777;
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", mode);
  if (mode & 0022) {
    error = path + " may be written by others (mode " + octal +
            "): refused, a recording holds fingerprints; chmod 700 it";
    return false;
  }
  if (mode & 0077) {
    std::fprintf(stderr,
                 "ufsrec: warning: %s is open to others (mode %s); the "
                 "recording inside is private all the same, chmod 700 it to "
                 "hide its names\n",
                 path.c_str(), octal);
  }
  return true;
}

bool sameCall(const CallRecord& x, const CallRecord& y) {
  return x.entry == y.entry && x.thread == y.thread && x.result == y.result &&
         x.handle == y.handle && x.absent == y.absent && x.has == y.has &&
         x.a == y.a && x.b == y.b && x.c == y.c && x.listed == y.listed &&
         !x.pixels && !y.pixels && std::strcmp(x.id, y.id) == 0;
}

}  // namespace

RecordWriter::RecordWriter()
    : RecordWriter(Limits{kMaxRecords, kMaxImageBytes, kFullWaitMs}) {}

RecordWriter::RecordWriter(Limits l) : limits(l) {}

RecordWriter::~RecordWriter() { close(); }

int64_t RecordWriter::microsNow() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now() - t0)
      .count();
}

void RecordWriter::closeForGood(const char* mark) {
  {
    std::lock_guard<std::mutex> g(lock);
    closedForGood = true;
  }
  close(mark);
}

bool RecordWriter::open(const std::string& where) {
  std::lock_guard<std::mutex> g(lock);
  if (thread.joinable() || closedForGood) return false;
  folder = where;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  t0 = std::chrono::steady_clock::now();
  stopRequested = false;
  failed = false;
  seq = 0;
  hasPending = false;
  incomplete = nullptr;
  ownFile = false;
  imageError.clear();
  encodingBytes = 0;
  staged.clear();
  imagesSubmitted = 0;
  imagesWritten.store(0);
  dropImages.store(false);
  try {
    pool = std::make_unique<EncoderPool>(encoderThreads());
    thread = std::thread([this] { run(); });
  } catch (...) {
    std::fprintf(stderr,
                 "ufsrec: cannot start the writer thread; not recording\n");
    return false;
  }
  active.store(true, std::memory_order_release);
  return true;
}

void RecordWriter::close(const char* mark) {
  {
    std::lock_guard<std::mutex> g(lock);
    if (!thread.joinable()) return;
    if (mark && active.load(std::memory_order_relaxed) && !incomplete)
      incomplete = mark;
    stopRequested = true;
    // Calls from here on go unrecorded; those queued are written out.
    active.store(false, std::memory_order_release);
  }
  changed.notify_all();
  thread.join();
  std::lock_guard<std::mutex> g(lock);
  queue.clear();
  imageBytes = 0;
}

void RecordWriter::push(CallRecord&& r) {
  std::unique_lock<std::mutex> g(lock);
  if (!active.load(std::memory_order_relaxed)) return;
  const size_t bytes = r.pixels ? size_t(r.a) * size_t(r.b) : 0;
  auto full = [&] {
    const size_t held = imageBytes + encodingBytes;
    return queue.size() >= limits.maxRecords ||
           (bytes && held + bytes > limits.maxImageBytes && held > 0);
  };
  if (full()) {
    if (!changed.wait_for(g, std::chrono::milliseconds(limits.fullWaitMs), [&] {
          return !full() || !active.load(std::memory_order_relaxed);
        })) {
      // The disk does not keep up: end the recording, not the capture. What
      // is queued is written, and the end line says the rest is missing.
      active.store(false, std::memory_order_release);
      stopRequested = true;
      if (!incomplete) incomplete = kIncompleteGaveUp;
      g.unlock();
      changed.notify_all();
      std::fprintf(stderr,
                   "ufsrec: %s: writing does not keep up with the calls; "
                   "recording ended (the capture goes on)\n",
                   folder.c_str());
      return;
    }
    if (!active.load(std::memory_order_relaxed)) return;
  }
  imageBytes += bytes;
  queue.push_back(std::move(r));
  const bool wake = writerWaiting;
  g.unlock();
  if (wake) changed.notify_all();
}

bool RecordWriter::start() {
  std::string why;
  folderFd = openFolder(folder, why);
  if (folderFd < 0) {
    end("cannot create the recording folder " + why);
    return false;
  }
  if (!privateEnough(folderFd, folder, why)) {
    end(why);
    return false;
  }
  // Inside the folder nothing is followed: `images` must be a folder of its
  // own, not a link sending the fingerprints elsewhere.
  const std::string images = folder + "/" + kRecordImages;
  if (::mkdirat(folderFd, kRecordImages, 0700) != 0 && errno != EEXIST) {
    end("cannot create the recording folder " + images + ": " +
        std::strerror(errno));
    return false;
  }
  const int imagesFd = ::openat(
      folderFd, kRecordImages, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (imagesFd < 0) {
    end(images + (errno == ELOOP || errno == ENOTDIR
                      ? std::string(" is a link or not a folder: refused")
                      : ": " + std::string(std::strerror(errno))));
    return false;
  }
  const bool imagesOk = privateEnough(imagesFd, images, why);
  ::close(imagesFd);
  if (!imagesOk) {
    end(why);
    return false;
  }
  const std::string path = folder + "/" + kRecordFile;
  const int fd =
      ::openat(folderFd, kRecordFile,
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    end(errno == EEXIST ? path + " exists: the folder holds a recording already"
                        : path + ": " + std::strerror(errno));
    return false;
  }
  ownFile = true;
  file = ::fdopen(fd, "w");
  if (!file) {
    ::close(fd);
    end(path + ": " + std::strerror(errno));
    return false;
  }
  if (std::fprintf(file, "{\"format\":\"%s\",\"version\":%d}\n", kRecordFormat,
                   kRecordVersion) < 0) {
    end(path + ": " + std::strerror(errno));
    return false;
  }
  lastFlush = std::chrono::steady_clock::now();
  return true;
}

void RecordWriter::flushIfDue(bool now) {
  if (failed) return;
  const auto t = std::chrono::steady_clock::now();
  if (!now && t - lastFlush < std::chrono::milliseconds(kFlushMs)) return;
  lastFlush = t;
  // The held-back record too: a long run of repeats is written in pieces;
  // then the lines whose images are on disk.
  flushPending();
  if (!failed) releaseStaged();
  if (!failed && std::fflush(file) != 0)
    end(folder + "/" + kRecordFile + ": " + std::strerror(errno));
}

void RecordWriter::run() {
  const bool ok = start();
  pool->start();  // no thread: images are encoded here, one by one
  std::deque<CallRecord> batch;
  std::unique_lock<std::mutex> g(lock);
  for (;;) {
    if (queue.empty() && !stopRequested) {
      writerWaiting = true;
      // Idle: let a held-back record out after a moment.
      if (!changed.wait_for(g, std::chrono::milliseconds(100),
                            [&] { return !queue.empty() || stopRequested; })) {
        writerWaiting = false;
        g.unlock();
        if (ok) flushIfDue(true);
        g.lock();
        continue;
      }
      writerWaiting = false;
    }
    if (queue.empty() && stopRequested) break;
    // Records up to the first image: room comes back image by image, so a
    // caller waiting for it waits for one PNG, not for a whole batch.
    while (!queue.empty()) {
      const bool image = bool(queue.front().pixels);
      if (image) {
        const size_t bytes = size_t(queue.front().a) * size_t(queue.front().b);
        imageBytes -= bytes;
        encodingBytes += bytes;  // until the pool has written it
      }
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
      if (image) break;
    }
    g.unlock();
    changed.notify_all();  // room for callers waiting
    for (CallRecord& r : batch) {
      if (!ok || failed || imagesFailed()) break;
      if (hasPending && sameCall(pending, r)) {
        ++pendingRepeat;
        pendingUntil = r.t + r.dur;
        continue;
      }
      flushPending();
      pending = std::move(r);
      hasPending = true;
      pendingSeq = seq;
      pendingRepeat = 0;
      pendingUntil = pending.t + pending.dur;
    }
    batch.clear();
    if (ok) flushIfDue(false);
    g.lock();
  }
  const char* mark = incomplete;
  g.unlock();
  if (ok && !failed) flushPending();
  pool->finish();  // every image written before the end line
  if (ok && !failed && !imagesFailed()) releaseStaged();
  if (ok && !failed) {
    std::string endLine = "{\"end\":true,\"calls\":" + std::to_string(seq);
    if (mark) {
      endLine += std::string(",\"") + kEndIncomplete +
                 "\":" + nlohmann::json(std::string(mark)).dump();
    }
    endLine += "}\n";
    if (std::fwrite(endLine.data(), 1, endLine.size(), file) !=
            endLine.size() ||
        std::fflush(file) != 0)
      end(folder + "/" + kRecordFile + ": " + std::strerror(errno));
  }
  if (file) std::fclose(file);
  file = nullptr;
  if (folderFd >= 0) ::close(folderFd);
  folderFd = -1;
}

void RecordWriter::flushPending() {
  if (!hasPending) return;
  hasPending = false;
  if (!write(pending, pendingSeq, pendingRepeat, pendingUntil)) return;
  seq += 1 + pendingRepeat;
  pending.pixels.reset();
}

// Hands the pixels to the pool, which encodes and writes them as path; a
// failure is kept for the writer thread, which ends the recording.
void RecordWriter::encodeImage(CallRecord& r, const std::string& path) {
  struct Image {
    std::unique_ptr<unsigned char[]> pixels;
    int width, height;
  };
  auto image = std::make_shared<Image>(Image{std::move(r.pixels), r.a, r.b});
  pool->submit(
      [this, image, path] {
        std::string why;  // the writer makes the file 0600
        const bool written =
            dropImages.load() || writeGreyPng(path, image->width, image->height,
                                              image->pixels.get(), 0, 0, why);
        image->pixels.reset();
        {
          std::lock_guard<std::mutex> g(lock);
          encodingBytes -= size_t(image->width) * size_t(image->height);
          if (!written && imageError.empty()) imageError = why;
        }
        changed.notify_all();  // room for callers waiting
      },
      [this] { imagesWritten.fetch_add(1); });  // in order: all up to here
  ++imagesSubmitted;
}

// Lines go out once every image they come after is on disk, so the record
// never names an image that is not there, not after a kill either.
void RecordWriter::releaseStaged() {
  // A failed image is marked before it counts as written: after this load,
  // the check below sees the failure of any image it counts.
  const uint64_t written = imagesWritten.load();
  if (imagesFailed()) return;
  while (!failed && !staged.empty() && staged.front().first <= written) {
    const std::string& line = staged.front().second;
    if (std::fwrite(line.data(), 1, line.size(), file) != line.size()) {
      end(folder + "/" + kRecordFile + ": " + std::strerror(errno));
      return;
    }
    staged.pop_front();
  }
}

bool RecordWriter::imagesFailed() {
  std::string why;
  {
    std::lock_guard<std::mutex> g(lock);
    why = imageError;
  }
  if (why.empty()) return false;
  if (!failed) end(why);
  return true;
}

bool RecordWriter::write(CallRecord& r, uint64_t at, uint64_t repeat,
                         int64_t until) {
  char image[64] = "";
  if (r.pixels) {
    std::snprintf(image, sizeof image, "%s/%08llu.png", kRecordImages,
                  static_cast<unsigned long long>(at));
    encodeImage(r, folder + "/" + image);
  }
  std::string line;
  line.reserve(256);
  char buf[160];
  std::snprintf(buf, sizeof buf,
                "{\"seq\":%llu,\"entry\":\"%s\",\"thread\":%u,\"t\":%lld,"
                "\"dur\":%lld,\"result\":%d",
                static_cast<unsigned long long>(at), kUfsEntryNames[r.entry],
                r.thread, static_cast<long long>(r.t),
                static_cast<long long>(r.dur), r.result);
  line += buf;
  auto number = [&](const char* name, long long v) {
    std::snprintf(buf, sizeof buf, ",\"%s\":%lld", name, v);
    line += buf;
  };
  if (perScanner(r.entry)) number("handle", r.handle);
  if (r.absent) line += ",\"absent\":true";
  const bool a = r.has & kHasA, b = r.has & kHasB, c = r.has & kHasC;
  switch (r.entry) {
    case kUfsGetScannerNumber:
      if (a) number("count", r.a);
      break;
    case kUfsGetScannerHandle:
      number("index", r.a);
      if (b) number("listed", r.listed);
      break;
    case kUfsGetScannerId:
      if (r.has & kHasId) {
        // Printable text as "id"; anything else as hex, unchanged.
        bool text = true;
        for (const char* p = r.id; *p; ++p)
          text = text && *p >= 0x20 && *p < 0x7f;
        if (text) {
          line += ",\"id\":" + nlohmann::json(std::string(r.id)).dump();
        } else {
          line += ",\"id_hex\":\"";
          for (const char* p = r.id; *p; ++p) {
            std::snprintf(buf, sizeof buf, "%02x", unsigned(*p) & 0xffu);
            line += buf;
          }
          line += "\"";
        }
      }
      break;
    case kUfsSetParameter:
      number("param", r.a);
      if (b) number("value", r.b);
      break;
    case kUfsGetCaptureImageBufferInfo:
    case kUfsGetCaptureImageBuffer:
      if (a) number("width", r.a);
      if (b) number("height", r.b);
      if (c) number("dpi", r.c);
      if (image[0]) line += std::string(",\"image\":\"") + image + "\"";
      break;
    case kUfsIsFingerOn:
      if (a) number("finger_in", r.a);
      if (b) number("finger", r.b);
      break;
    default:
      break;
  }
  if (repeat) {
    number("repeat", static_cast<long long>(repeat));
    number("until", until);
  }
  line += "}\n";
  staged.emplace_back(imagesSubmitted, std::move(line));
  releaseStaged();
  return !failed;
}

void RecordWriter::end(const std::string& message) {
  failed = true;
  dropImages.store(true);
  std::fprintf(stderr, "ufsrec: %s; recording ended (the capture goes on)\n",
               message.c_str());
  if (ownFile && folderFd >= 0) {
    // The record is cut where the error struck, without its end line: the
    // marker says so, and why (as much of it as there is room for).
    const int fd =
        ::openat(folderFd, kRecordCutMarker,
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const std::string text = message + "\n";
      if (::write(fd, text.data(), text.size()) < 0) {
        // The marker's name alone says the record is cut.
      }
      ::close(fd);
    }
  }
  {
    std::lock_guard<std::mutex> g(lock);
    active.store(false, std::memory_order_release);
    queue.clear();
    imageBytes = 0;
  }
  changed.notify_all();
  hasPending = false;
  staged.clear();
}
