#pragma once
// Clang's thread-safety attributes, so that a build with -Wthread-safety
// (scripts/check-threads) proves each guarded member is touched only with its
// mutex held. Other compilers see nothing. libstdc++'s std::mutex carries no
// attributes, so guarded data uses the small Mutex and MutexLock below.

#include <mutex>

#if defined(__clang__)
#define QA_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define QA_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) QA_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY QA_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) QA_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) QA_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) QA_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QA_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) QA_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QA_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QA_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS QA_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace qa {

// std::mutex with the attributes the analysis needs.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  std::mutex m_;
};

// Holds a Mutex for the rest of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

}  // namespace qa
