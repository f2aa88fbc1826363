// Thread-safety annotations and the annotated mutex used across the SDK.
// On g++ the macros compile to nothing; a clang build with -Wthread-safety
// checks that guarded members are only touched with their mutex held.
#pragma once

#include <mutex>

#if defined(__clang__)
#define MORVANE_TSA(x) __attribute__((x))
#else
#define MORVANE_TSA(x)
#endif

#define MORVANE_CAPABILITY(x) MORVANE_TSA(capability(x))
#define MORVANE_SCOPED_CAPABILITY MORVANE_TSA(scoped_lockable)
#define MORVANE_GUARDED_BY(x) MORVANE_TSA(guarded_by(x))
#define MORVANE_PT_GUARDED_BY(x) MORVANE_TSA(pt_guarded_by(x))
#define MORVANE_REQUIRES(...) MORVANE_TSA(requires_capability(__VA_ARGS__))
#define MORVANE_ACQUIRE(...) MORVANE_TSA(acquire_capability(__VA_ARGS__))
#define MORVANE_RELEASE(...) MORVANE_TSA(release_capability(__VA_ARGS__))
#define MORVANE_EXCLUDES(...) MORVANE_TSA(locks_excluded(__VA_ARGS__))
#define MORVANE_NO_THREAD_SAFETY_ANALYSIS MORVANE_TSA(no_thread_safety_analysis)

namespace morvane {

// Plain non-recursive mutex with annotations.
class MORVANE_CAPABILITY("mutex") Mutex {
 public:
  void lock() MORVANE_ACQUIRE() { m_.lock(); }
  void unlock() MORVANE_RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

// Scoped holder of a Mutex.
class MORVANE_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) MORVANE_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() MORVANE_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

}  // namespace morvane
