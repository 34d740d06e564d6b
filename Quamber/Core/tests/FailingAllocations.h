// Exhausted memory on demand, for the test program that links
// FailingAllocations.cpp (it replaces the global operator new and delete
// with ones over malloc and free): while armed on a thread, the n-th
// allocation of that thread throws std::bad_alloc, once; other threads and
// every other allocation are served as usual.
#pragma once

#include <cstddef>

namespace coretest {

// Arms the calling thread: its n-th allocation from now on fails (n >= 1).
void FailAllocation(long n);
// Disarms the calling thread; true when the armed allocation failed.
bool StopFailingAllocations();

} // namespace coretest
