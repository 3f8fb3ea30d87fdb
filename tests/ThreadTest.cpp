// SPDX-License-Identifier: Apache-2.0
// Tests of Thread. The binary is linked with -Wl,--wrap for pthread_create,
// pthread_join, pthread_cancel and pthread_detach, so the wrappers below
// count the calls Thread makes (and can make pthread_create fail). Every wait
// on a thread has a deadline.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "threads/Thread.h"

namespace {
std::atomic<int> creates{0}, joins{0}, cancels{0}, detaches{0};
std::atomic<bool> failNextCreate{false};
}  // namespace

extern "C" {
int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                          void*);
int __real_pthread_join(pthread_t, void**);
int __real_pthread_cancel(pthread_t);
int __real_pthread_detach(pthread_t);

int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                          void* (*routine)(void*), void* argument) {
  ++creates;
  if (failNextCreate.exchange(false)) return EAGAIN;
  return __real_pthread_create(thread, attr, routine, argument);
}
int __wrap_pthread_join(pthread_t thread, void** result) {
  ++joins;
  return __real_pthread_join(thread, result);
}
int __wrap_pthread_cancel(pthread_t thread) {
  ++cancels;
  return __real_pthread_cancel(thread);
}
int __wrap_pthread_detach(pthread_t thread) {
  ++detaches;
  return __real_pthread_detach(thread);
}
}

namespace {

using namespace std::chrono_literals;

template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Joins `thread` within `limit`; false if it is still running then.
bool joinWithin(pthread_t thread, void** result, std::chrono::seconds limit) {
#ifdef _WIN32
  // winpthreads has no timed join: poll its try-join.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (_pthread_tryjoin(thread, result) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
#else
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += limit.count();
  return pthread_timedjoin_np(thread, result, &deadline) == 0;
#endif
}

// A cancelled thread unwinds its stack, running destructors, with glibc.
// winpthreads ends it without unwinding, so there no destructor of the
// cancelled run() runs and only the end of the thread can be checked.
#ifdef _WIN32
constexpr bool kCancelUnwinds = false;
#else
constexpr bool kCancelUnwinds = true;
#endif

struct Counts {
  int create, join, cancel, detach;
  bool operator==(const Counts& o) const {
    return create == o.create && join == o.join && cancel == o.cancel &&
           detach == o.detach;
  }
};
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "create " << c.create << ", join " << c.join << ", cancel "
            << c.cancel << ", detach " << c.detach;
}

class ThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    creates = joins = cancels = detaches = 0;
    failNextCreate = false;
  }
  static Counts calls() { return {creates, joins, cancels, detaches}; }
};

// Returns a fixed value.
struct Returns : Runnable {
  explicit Returns(int32_t value_) : value(value_) {}
  int32_t run() override { return value; }
  int32_t value;
};

TEST_F(ThreadTest, ExitValueAfterJoinIsRunsResult) {
  for (int32_t value : {42, 0, -7, INT32_MIN, INT32_MAX}) {
    Returns body(value);
    Thread thread(&body);
    ASSERT_TRUE(thread.start());
    EXPECT_TRUE(thread.isNotCaller());
    EXPECT_FALSE(thread.isCaller());
    EXPECT_TRUE(thread.join());
    EXPECT_EQ(thread.exitValue(), value);
  }
  EXPECT_EQ(calls(), (Counts{5, 5, 0, 0}));
}

TEST_F(ThreadTest, WithNoThreadToJoinNothingIsCalled) {
  Returns body(1);
  {
    Thread idle(&body);
    EXPECT_TRUE(idle.join());
    EXPECT_TRUE(idle.cancel(5));
    EXPECT_EQ(idle.exitValue(), 0);
    EXPECT_TRUE(idle.detach());
  }  // destroyed Idle
  EXPECT_EQ(calls(), (Counts{0, 0, 0, 0}));

  {
    Thread joined(&body);
    ASSERT_TRUE(joined.start());
    ASSERT_TRUE(joined.join());
    EXPECT_TRUE(joined.join());
    EXPECT_TRUE(joined.cancel(5));
    EXPECT_EQ(joined.exitValue(), 1);
    EXPECT_TRUE(joined.detach());
  }  // destroyed Joined
  EXPECT_EQ(calls(), (Counts{1, 1, 0, 0}));
}

TEST_F(ThreadTest, FailedStartLeavesItIdle) {
  Returns body(1);
  {
    Thread thread(&body);
    failNextCreate = true;
    EXPECT_FALSE(thread.start());
    EXPECT_TRUE(thread.join());
    EXPECT_TRUE(thread.cancel(3));
  }
  EXPECT_EQ(calls(), (Counts{1, 0, 0, 0}));
}

// Calls join and cancel on its own Thread, records the answers, returns 5.
struct CallsItself : Runnable {
  int32_t run() override {
    caller = self->isCaller() && !self->isNotCaller();
    joinAnswer = self->join();
    cancelAnswer = self->cancel(99);
    exitValueSeen = self->exitValue();
    done = true;
    return 5;
  }
  Thread* self = nullptr;
  bool caller = false, joinAnswer = true, cancelAnswer = true;
  intptr_t exitValueSeen = -1;
  std::atomic<bool> done{false};
};

TEST_F(ThreadTest, JoinAndCancelFromItsOwnThreadAreRefused) {
  CallsItself body;
  Thread thread(&body);
  body.self = &thread;
  ASSERT_TRUE(thread.start());
  ASSERT_TRUE(waitFor([&] { return body.done.load(); }));
  EXPECT_TRUE(body.caller);
  EXPECT_FALSE(body.joinAnswer);
  EXPECT_FALSE(body.cancelAnswer);
  EXPECT_EQ(body.exitValueSeen, 0);
  EXPECT_EQ(calls(), (Counts{1, 0, 0, 0}));
  // The flag stayed clear: the thread is still there to be joined.
  EXPECT_TRUE(thread.join());
  EXPECT_EQ(thread.exitValue(), 5);
  EXPECT_EQ(calls(), (Counts{1, 1, 0, 0}));
}

// Polls for cancellation until released or for at most 10 s.
struct WaitsCancellable : Runnable {
  struct Unwound {
    std::atomic<bool>* flag;
    ~Unwound() { *flag = true; }
  };
  int32_t run() override {
    Unwound guard{&unwound};
    started = true;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!released && std::chrono::steady_clock::now() < deadline) {
      Thread::testCancel();
      std::this_thread::sleep_for(1ms);
    }
    ranToEnd = true;
    return 8;
  }
  std::atomic<bool> started{false}, unwound{false}, ranToEnd{false};
  std::atomic<bool> released{false};
};

TEST_F(ThreadTest, CancelStoresItsValueAndJoinReportsTheCancellation) {
  WaitsCancellable body;
  Thread thread(&body);
  ASSERT_TRUE(thread.start());
  ASSERT_TRUE(waitFor([&] { return body.started.load(); }));
  EXPECT_TRUE(thread.cancel(7));
  EXPECT_EQ(thread.exitValue(), 7);
  EXPECT_TRUE(thread.join());  // returns within 10 s even if cancel failed
  EXPECT_EQ(thread.exitValue(), reinterpret_cast<intptr_t>(PTHREAD_CANCELED));
  EXPECT_EQ(body.unwound, kCancelUnwinds);
  EXPECT_FALSE(body.ranToEnd);
  EXPECT_EQ(calls(), (Counts{1, 1, 1, 0}));
}

TEST_F(ThreadTest, CancellationCanBeSwitchedOff) {
  struct Shielded : WaitsCancellable {
    int32_t run() override {
      Thread::setCancelEnabled(false);
      int32_t result = WaitsCancellable::run();
      Thread::setCancelEnabled(true);
      return result;
    }
  } body;
  Thread thread(&body);
  ASSERT_TRUE(thread.start());
  ASSERT_TRUE(waitFor([&] { return body.started.load(); }));
  EXPECT_TRUE(thread.cancel(7));
  std::this_thread::sleep_for(20ms);  // several cancellation points pass
  body.released = true;
  EXPECT_TRUE(thread.join());
  // The cancellation stays pending until the body turns it back on, which
  // it does only after run() has ended, at no cancellation point.
  EXPECT_TRUE(body.ranToEnd);
}

TEST_F(ThreadTest, DestroyingARunningThreadCancelsAndWaitsForIt) {
  WaitsCancellable body;
  Thread* thread = new Thread(&body);
  ASSERT_TRUE(thread->start());
  ASSERT_TRUE(waitFor([&] { return body.started.load(); }));
  delete thread;  // returns within 10 s even if cancel failed
  // The thread ended before delete returned.
  EXPECT_EQ(body.unwound, kCancelUnwinds);
  EXPECT_FALSE(body.ranToEnd);
  EXPECT_EQ(calls(), (Counts{1, 1, 1, 0}));
}

// Destroys its own Thread, then waits to be released; returns 3.
struct DestroysItself : Runnable {
  int32_t run() override {
    identity = pthread_self();
    if (detachFirst) detachAnswer = self->detach();
    delete self;
    destroyed = true;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!released && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return 3;
  }
  Thread* self = nullptr;
  bool detachFirst = false, detachAnswer = false;
  pthread_t identity{};
  std::atomic<bool> destroyed{false}, released{false};
};

TEST_F(ThreadTest, DestroyingItsOwnThreadReturnsAtOnceAndTheThreadGoesOn) {
  DestroysItself body;
  body.self = new Thread(&body);
  ASSERT_TRUE(body.self->start());
  ASSERT_TRUE(waitFor([&] { return body.destroyed.load(); }));
  EXPECT_EQ(calls(), (Counts{1, 0, 0, 0}));  // neither cancelled nor joined
  body.released = true;
  // Still joinable, and it ran on to its own end.
  void* result = nullptr;
  ASSERT_TRUE(joinWithin(body.identity, &result, 10s));
  EXPECT_EQ(result, reinterpret_cast<void*>(3));
}

TEST_F(ThreadTest, AThreadThatDetachesItselfCanDestroyItsThread) {
  // Static: the detached thread may still be leaving run() after the test.
  static DestroysItself body;
  body.destroyed = false;
  body.detachFirst = true;
  body.released = true;
  body.self = new Thread(&body);
  ASSERT_TRUE(body.self->start());
  ASSERT_TRUE(waitFor([&] { return body.destroyed.load(); }));
  EXPECT_TRUE(body.detachAnswer);
  EXPECT_EQ(calls(), (Counts{1, 0, 0, 1}));
}

// Detaches itself and ends at once.
struct DetachesItself : Runnable {
  int32_t run() override {
    self->detach();
    ended = true;
    return 0;
  }
  Thread* self = nullptr;
  std::atomic<bool> ended{false};
};

TEST_F(ThreadTest, AThreadThatDetachedItselfAndEndedIsDestroyedWithNoCall) {
  static DetachesItself body;  // the thread may still be leaving run()
  body.self = new Thread(&body);
  ASSERT_TRUE(body.self->start());
  ASSERT_TRUE(waitFor([&] { return body.ended.load(); }));
  ASSERT_EQ(calls(), (Counts{1, 0, 0, 1}));
  delete body.self;  // on this thread, the owner's
  EXPECT_EQ(calls(), (Counts{1, 0, 0, 1}));
}

}  // namespace
