// Lock annotations and the annotated mutexes of the server. On g++ the
// macros compile to nothing; a clang build (-Wthread-safety, warnings as
// errors) checks that every member marked APP_GUARDED_BY is touched only
// with its mutex held, and that functions marked APP_REQUIRES are called
// with it held.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define APP_TSA(x) __attribute__((x))
#else
#define APP_TSA(x)
#endif

#define APP_CAPABILITY(x) APP_TSA(capability(x))
#define APP_SCOPED_CAPABILITY APP_TSA(scoped_lockable)
#define APP_GUARDED_BY(x) APP_TSA(guarded_by(x))
#define APP_PT_GUARDED_BY(x) APP_TSA(pt_guarded_by(x))
#define APP_REQUIRES(...) APP_TSA(requires_capability(__VA_ARGS__))
#define APP_REQUIRES_SHARED(...) APP_TSA(requires_shared_capability(__VA_ARGS__))
#define APP_ACQUIRE(...) APP_TSA(acquire_capability(__VA_ARGS__))
#define APP_ACQUIRE_SHARED(...) APP_TSA(acquire_shared_capability(__VA_ARGS__))
#define APP_RELEASE(...) APP_TSA(release_capability(__VA_ARGS__))
#define APP_RELEASE_SHARED(...) APP_TSA(release_shared_capability(__VA_ARGS__))
#define APP_RELEASE_GENERIC(...) APP_TSA(release_generic_capability(__VA_ARGS__))
#define APP_EXCLUDES(...) APP_TSA(locks_excluded(__VA_ARGS__))

namespace app_core {

// A plain non-recursive mutex the analysis knows.
class APP_CAPABILITY("mutex") Mutex {
 public:
  void lock() APP_ACQUIRE() { m_.lock(); }
  void unlock() APP_RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

// A reader-writer mutex the analysis knows.
class APP_CAPABILITY("mutex") SharedMutex {
 public:
  void lock() APP_ACQUIRE() { m_.lock(); }
  void unlock() APP_RELEASE() { m_.unlock(); }
  void lock_shared() APP_ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() APP_RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// Holds a Mutex, or a SharedMutex exclusively, for its scope.
template <typename M>
class APP_SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(M& m) APP_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~Lock() APP_RELEASE() { m_.unlock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  M& m_;
};
using MutexLock = Lock<Mutex>;
using WriterLock = Lock<SharedMutex>;

// Holds a SharedMutex shared for its scope.
class APP_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& m) APP_ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~ReaderLock() APP_RELEASE() { m_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& m_;
};

}  // namespace app_core
