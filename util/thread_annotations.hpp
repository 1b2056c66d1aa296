#pragma once
// What guards shared state, in a form the compiler checks: clang's thread-safety analysis (-Wthread-safety) proves
// that every access to a GUARDED_BY member happens with its lock held. Under other compilers the macros vanish.
//
// libstdc++'s std::mutex carries no annotations, so state that the analysis should see is locked through
// util::Mutex / util::Lock (and util::SharedMutex / util::SharedLock), which are std::mutex and std::shared_mutex
// underneath. A condition variable waits on them as std::condition_variable_any.
//
// State that a strand guards rather than a lock is checked at run time instead: assert_on_strand() at the entry
// points that touch it (compiled out with NDEBUG, like assert).

#include <cassert>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define QUILLET_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUILLET_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QUILLET_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUILLET_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QUILLET_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QUILLET_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QUILLET_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QUILLET_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QUILLET_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QUILLET_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QUILLET_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QUILLET_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QUILLET_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUILLET_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QUILLET_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUILLET_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) QUILLET_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) QUILLET_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QUILLET_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) QUILLET_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QUILLET_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quillet::util {

// std::mutex, with the annotations the analysis needs. Lockable, so std::condition_variable_any waits on it.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  std::mutex m_;
};

// std::shared_mutex, annotated: many readers or one writer.
class CAPABILITY("shared_mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// Holds a Mutex (or a SharedMutex exclusively) for its scope; unlock()/lock() let a scope step out and back in.
// Lockable itself, so a condition variable may wait on it.
template <typename M>
class SCOPED_CAPABILITY BasicLock {
 public:
  explicit BasicLock(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~BasicLock() RELEASE() {
    if (held_) m_.unlock();
  }
  BasicLock(const BasicLock&) = delete;
  BasicLock& operator=(const BasicLock&) = delete;

  void unlock() RELEASE() {
    m_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    m_.lock();
    held_ = true;
  }

 private:
  M& m_;
  bool held_ = true;
};

using Lock = BasicLock<Mutex>;
using WriteLock = BasicLock<SharedMutex>;

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(SharedMutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~SharedLock() RELEASE() {
    if (held_) m_.unlock_shared();
  }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

  void unlock() RELEASE() {
    m_.unlock_shared();
    held_ = false;
  }
  void lock() ACQUIRE_SHARED() {
    m_.lock_shared();
    held_ = true;
  }

 private:
  SharedMutex& m_;
  bool held_ = true;
};

// For state that a strand guards: true when the caller runs on it. Anything with running_in_this_thread() will do
// (an asio strand, an io_context executor).
template <typename Strand>
void assert_on_strand([[maybe_unused]] const Strand& strand) {
  assert(strand.running_in_this_thread() && "touched off the strand that owns this state");
}

}  // namespace quillet::util
