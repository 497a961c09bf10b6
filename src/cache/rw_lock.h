#pragma once
// A reader/writer lock that lets a waiting writer in before readers that arrive after it, so
// that a steady stream of readers cannot hold back updates; with writers that hold it briefly,
// readers in turn never wait long. Not recursive: a thread holding it must not take it again,
// not even for reading.
#include <pthread.h>

#include "base/mutex.h"

namespace quellbar {

// Thread-safe.
class CAPABILITY("mutex") RwLock {
 public:
  RwLock();
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock() ACQUIRE() { pthread_rwlock_wrlock(&rw_); }
  void unlock() RELEASE() { pthread_rwlock_unlock(&rw_); }
  void lock_shared() ACQUIRE_SHARED() { pthread_rwlock_rdlock(&rw_); }
  void unlock_shared() RELEASE_SHARED() { pthread_rwlock_unlock(&rw_); }

 private:
  pthread_rwlock_t rw_;
};

class SCOPED_CAPABILITY RwWriterLock {
 public:
  explicit RwWriterLock(RwLock& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~RwWriterLock() RELEASE() { mu_.unlock(); }
  RwWriterLock(const RwWriterLock&) = delete;
  RwWriterLock& operator=(const RwWriterLock&) = delete;

 private:
  RwLock& mu_;
};

class SCOPED_CAPABILITY RwReaderLock {
 public:
  explicit RwReaderLock(RwLock& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~RwReaderLock() RELEASE_GENERIC() { mu_.unlock_shared(); }
  RwReaderLock(const RwReaderLock&) = delete;
  RwReaderLock& operator=(const RwReaderLock&) = delete;

 private:
  RwLock& mu_;
};

}  // namespace quellbar
