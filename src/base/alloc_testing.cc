/*
 * Replaces every form of the global operator new and delete with versions that count each
 * allocation in a thread-local counter, allocate from malloc or aligned_alloc and free with
 * std::free. threadAllocations() reads the calling thread's counter, so a test can compare it
 * before and after a stretch of code. The nothrow forms return null on failure; the others throw
 * std::bad_alloc.
 */
#include "base/alloc_testing.h"

#include <cstddef>
#include <cstdlib>
#include <new>

// The replacements pair malloc with free throughout; g++ cannot see that through inlining and
// would warn about every delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Thread-local, so allocations on other threads never change a test's count. It counts calls, not
// bytes, and no delete lowers it.
thread_local long tAllocations = 0;

// The counter rises before the allocation, so a failed attempt still counts. A zero-size request
// becomes one byte so that new(0) does not get the null that malloc(0) may return. Alignments up
// to max_align_t go to malloc. Larger ones go to aligned_alloc, whose size must be a multiple of
// the alignment: n = 10 with align 64 gives (10 + 63) / 64 * 64 = 64.
void* countedAlloc(size_t n, size_t align = 0) {
  ++tAllocations;
  if (n == 0) n = 1;
  return align <= alignof(std::max_align_t)
             ? std::malloc(n)
             : std::aligned_alloc(align, (n + align - 1) / align * align);
}

// A null from countedAlloc becomes std::bad_alloc here, as the standard throwing forms do.
void* countedAllocOrThrow(size_t n, size_t align = 0) {
  if (void* p = countedAlloc(n, align)) return p;
  throw std::bad_alloc();
}

}  // namespace

long quellbar::testing::threadAllocations() { return tAllocations; }

// Every form of the global allocation functions, so that none of them pairs with a free of
// another allocator (the sanitizer build checks such pairs).
void* operator new(size_t n) { return countedAllocOrThrow(n); }
void* operator new[](size_t n) { return countedAllocOrThrow(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
// The align_val_t forms pass the requested alignment through. The plain forms use the default 0,
// which takes the malloc path.
void* operator new(size_t n, std::align_val_t a) {
  return countedAllocOrThrow(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a) {
  return countedAllocOrThrow(n, static_cast<size_t>(a));
}
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return countedAlloc(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return countedAlloc(n, static_cast<size_t>(a));
}
// std::free releases memory from both malloc and aligned_alloc, so the size and alignment
// arguments can be ignored.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
