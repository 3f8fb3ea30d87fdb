// SPDX-License-Identifier: Apache-2.0
// PDLL: base of a binding to a shared library loaded at run time by file
// name. Counts load and unload calls (only the first load loads, only the
// last unload frees), owns a copy of the file name, and gives derived
// bindings an entry-point cache: each entry point is looked up by name at its
// first call and its address kept for every later call.
//
// Rules for callers:
// - Construction, setLibraryName, load, unload and destruction are made by
//   one thread while no other thread uses the object.
// - Entry-point calls may come from any number of threads at once, between a
//   load and the matching final unload (or destruction). Once an entry is
//   resolved, a call costs one comparison and one indirect call: no lock, no
//   allocation, no lookup.
// - A call that cannot be made (no library loaded, or the library lacks the
//   entry point) is not made and yields 0; its output arguments are left as
//   they were, so callers clear them first.
// - An object loads a library at most once in its life: once a library it
//   loaded has been freed by the final unload, every later load is counted
//   but refused. So an entry resolved from a library that is gone can never
//   be called.
#pragma once

#include <stdint.h>

#include <atomic>

#include "platform/Platform.h"

class PDLL {
 public:
  // Empty: no library, no name, count 0; the stamp read from GetTickCount.
  PDLL();
  PDLL(const PDLL&) = delete;
  PDLL& operator=(const PDLL&) = delete;

  // Counts the call. Only the call that raises the count to 1 loads the
  // library by the name held; it returns true if the library was loaded.
  // Every other call returns false: a second load while loaded, a load with
  // no name, a failed load, and any load after this object's library was
  // freed. The count rises in every case, so each load needs its unload.
  virtual bool load();
  // Lowers the count, never below 0. The call that brings it to 0 frees the
  // library (if one is loaded) and the name.
  virtual void unload();
  // Frees the library and the name, whatever the count.
  virtual ~PDLL();

  // Replaces the name held by a heap copy of `name` (null: no name). Refused
  // (false, nothing changed) while a library is loaded, or if the copy
  // cannot be allocated.
  bool setLibraryName(const char* name);

 protected:
  // One entry point's cache entry. A derived binding declares one per entry
  // point, as a field initialised with the binding itself:
  //   Entry<UFS_InitFn> UFS_InitEntry{*this};
  // The entry is resolved when its stamp equals the low 16 bits of the
  // owner's construction stamp. A new entry takes the complement of those
  // bits as its stamp, which always differs, so it starts unresolved.
  //
  // Resolution may race: several threads may make the first call at once.
  // Each looks the name up and stores the same address; the pointer is
  // stored before the stamp (release), and the stamp is read with acquire,
  // so a thread that sees the entry resolved also sees its pointer.
  template <typename Fn>
  struct Entry {
    explicit Entry(const PDLL& owner) : stamp(owner.unresolvedStamp()) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    std::atomic<Fn> pointer{nullptr};  // null: the library lacks the name
    std::atomic<int16_t> stamp;        // resolvedStamp() once looked up
  };

  // Calls the entry point `name` through `entry` with `args` unchanged, and
  // yields its result; yields 0 when the call cannot be made.
  template <typename Fn, typename... Args>
  int callEntry(Entry<Fn>& entry, const char* name, Args... args) {
    Fn function = entryPoint(entry, name);
    if (function == nullptr) return 0;
    return CallEntryPoint(function, args...);
  }

  // True when a call through `entry` would be made: a library is loaded and
  // it has the entry point `name` (resolved now if it was not yet).
  template <typename Fn>
  bool hasEntry(Entry<Fn>& entry, const char* name) {
    return entryPoint(entry, name) != nullptr;
  }

 private:
  int16_t resolvedStamp() const {
    return static_cast<int16_t>(constructionStamp & 0xFFFFu);
  }
  int16_t unresolvedStamp() const {
    return static_cast<int16_t>(~constructionStamp & 0xFFFFu);
  }

  // The entry's function, or null when the call cannot be made.
  template <typename Fn>
  Fn entryPoint(Entry<Fn>& entry, const char* name) {
    if (module == nullptr) return nullptr;
    // Laid out so that a resolved entry runs straight through.
    if (__builtin_expect(
            entry.stamp.load(std::memory_order_acquire) == resolvedStamp(),
            1)) {
      return entry.pointer.load(std::memory_order_relaxed);
    }
    return resolve(entry, name);
  }

  // The slow path of entryPoint: looks `name` up and marks the entry resolved.
  template <typename Fn>
  __attribute__((noinline, cold)) Fn resolve(Entry<Fn>& entry,
                                             const char* name) {
    Fn function = procAs<Fn>(lookup(name, ArgumentBytes<Fn>::value));
    entry.pointer.store(function, std::memory_order_release);
    entry.stamp.store(resolvedStamp(), std::memory_order_release);
    return function;
  }
  void* lookup(const char* name, uint32_t argumentBytes) const;

  // The bytes a 32-bit caller pushes for Fn's arguments: each rounded up
  // to 4 (the N of a __stdcall name's @N).
  template <typename Fn>
  struct ArgumentBytes;
  template <typename... Args>
  struct ArgumentBytes<int (*)(Args...)> {
    static constexpr uint32_t value =
        (0u + ... + ((sizeof(Args) + 3u) / 4u * 4u));
  };

  HMODULE module = nullptr;          // null while no library is loaded
  char* libraryName = nullptr;       // owned heap copy; null when none is held
  int32_t loadCount = 0;             // loads not yet matched by unloads; >= 0
  const uint32_t constructionStamp;  // GetTickCount() at construction
  // Set when the library this object loaded is freed by the final unload:
  // the cache may hold its addresses, so the object never loads again.
  bool retired = false;
};
