// Compiled by clang with -Werror=thread-safety, once per CASE (see tests/CMakeLists.txt). CASE 0 is the correct
// use of every wrapper and must compile; each other case is one mistake the analysis must refuse. A wrapper that
// lost an annotation lets its case compile, and the test says which.
#include <condition_variable>

#include "util/thread_annotations.hpp"

namespace util = quillet::util;

struct Counter {
  util::Mutex mu;
  int n GUARDED_BY(mu) = 0;
  void bump() REQUIRES(mu) { ++n; }
  void bump_locked() EXCLUDES(mu) {
    util::Lock lock(mu);
    bump();
  }
};

struct Table {
  mutable util::SharedMutex mu;
  int v GUARDED_BY(mu) = 0;
};

#if CASE == 0
int correct(Counter& c, Table& t, std::condition_variable_any& cv) {
  c.bump_locked();
  int seen = 0;
  {
    util::Lock lock(c.mu);
    while (c.n == 0) cv.wait(lock);
    c.bump();
    lock.unlock();
    lock.lock();
    seen = c.n;
  }
  {
    util::SharedLock lock(t.mu);
    seen += t.v;
    lock.unlock();
  }
  {
    util::WriteLock lock(t.mu);
    t.v = seen;
  }
  return seen;
}
#elif CASE == 1
int read_unlocked(Counter& c) { return c.n; }
#elif CASE == 2
void write_unlocked(Counter& c) { c.n = 1; }
#elif CASE == 3
void call_requires_unlocked(Counter& c) { c.bump(); }
#elif CASE == 4
int read_after_unlock(Counter& c) {
  util::Lock lock(c.mu);
  lock.unlock();
  return c.n;
}
#elif CASE == 5
void write_under_shared_lock(Table& t) {
  util::SharedLock lock(t.mu);
  t.v = 1;
}
#elif CASE == 6
int read_after_shared_unlock(Table& t) {
  util::SharedLock lock(t.mu);
  lock.unlock();
  return t.v;
}
#elif CASE == 7
void call_excludes_held(Counter& c) {
  util::Lock lock(c.mu);
  c.bump_locked();
}
#elif CASE == 8
void lock_twice(Counter& c) {
  util::Lock a(c.mu);
  util::Lock b(c.mu);
}
#endif
