// Mutexes and locks that clang's thread-safety analysis understands.
//
// A member declared VANTREL_GUARDED_BY(mu_) may only be touched while mu_ is
// held, and a function declared VANTREL_REQUIRES(mu_) only called so; clang
// with -Wthread-safety checks both at compile time (scripts/thread-safety).
// Under g++ the macros expand to nothing and the types are thin wrappers of
// the standard ones.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VANTREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VANTREL_THREAD_ANNOTATION(x)
#endif

#define VANTREL_CAPABILITY(x) VANTREL_THREAD_ANNOTATION(capability(x))
#define VANTREL_SCOPED_CAPABILITY VANTREL_THREAD_ANNOTATION(scoped_lockable)
#define VANTREL_GUARDED_BY(x) VANTREL_THREAD_ANNOTATION(guarded_by(x))
#define VANTREL_REQUIRES(...) VANTREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VANTREL_ACQUIRE(...) VANTREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VANTREL_ACQUIRE_SHARED(...) VANTREL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define VANTREL_RELEASE(...) VANTREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VANTREL_RELEASE_SHARED(...) VANTREL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define VANTREL_EXCLUDES(...) VANTREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace vantrel {

class VANTREL_CAPABILITY("mutex") Mutex {
 public:
  void lock() VANTREL_ACQUIRE() { mu_.lock(); }
  void unlock() VANTREL_RELEASE() { mu_.unlock(); }
  // For MutexLock only.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class VANTREL_CAPABILITY("shared mutex") SharedMutex {
 public:
  void lock() VANTREL_ACQUIRE() { mu_.lock(); }
  void unlock() VANTREL_RELEASE() { mu_.unlock(); }
  void lock_shared() VANTREL_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() VANTREL_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope, like std::unique_lock: it may be released
// and taken again inside the scope, and a condition variable waits on it
// through native().
class VANTREL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) VANTREL_ACQUIRE(mu) : lock_(mu.native()) {}
  ~MutexLock() VANTREL_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() VANTREL_RELEASE() { lock_.unlock(); }
  void lock() VANTREL_ACQUIRE() { lock_.lock(); }
  // For std::condition_variable::wait; the wait gives the lock back before
  // it returns, so the analysis may take it as held throughout.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Holds a SharedMutex exclusively for its scope.
class VANTREL_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) VANTREL_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() VANTREL_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class VANTREL_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) VANTREL_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() VANTREL_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace vantrel
