#pragma once
// Counting the heap allocations of a thread, so that a test can show that a stretch of code
// allocates nothing. A test binary that calls threadAllocations() links replacements of every
// form of the global operator new and delete (they pair malloc with free); one that does not
// keeps the standard ones.
namespace quellbar::testing {

// The allocations made so far through operator new by the calling thread.
long threadAllocations();

}  // namespace quellbar::testing
