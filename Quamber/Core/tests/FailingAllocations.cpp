/*
 * Replaces every global operator new and delete of the test program, so that allocations go
 * through malloc or aligned_alloc and come back through free. FailAllocation arms a per-thread
 * countdown that each allocation on that thread decrements, and the allocation that brings it to
 * zero throws std::bad_alloc and records that it did; after that the countdown stays disarmed.
 * StopFailingAllocations disarms and reports whether the armed failure was reached, so a test can
 * tell apart a path that never got that far. The nothrow forms turn that failure into nullptr.
 */
#include "Quamber/Core/tests/FailingAllocations.h"

#include <cstdlib>
#include <new>

namespace {

// Worked: after FailAllocation(3) the first two allocations succeed, and the third takes the count
// from 1 to 0 and throws.
thread_local long t_countdown = 0;   // 0: disarmed
thread_local bool t_failed = false;

void* Allocate(std::size_t size)
{
    if (t_countdown > 0 && --t_countdown == 0) {
        t_failed = true;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, so at least one byte is asked for.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment)
{
    if (t_countdown > 0 && --t_countdown == 0) {
        t_failed = true;
        throw std::bad_alloc();
    }
    const std::size_t align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment: 10 bytes at alignment 16
    // become 16, and 0 bytes also become 16.
    const std::size_t rounded = ((size ? size : 1) + align - 1) / align * align;
    if (void* p = std::aligned_alloc(align, rounded))
        return p;
    throw std::bad_alloc();
}

} // namespace

namespace coretest {

void FailAllocation(long n)
{
    // Cleared here so that a failure from an earlier arming is not reported again.
    t_failed = false;
    t_countdown = n;
}

bool StopFailingAllocations()
{
    t_countdown = 0;
    return t_failed;
}

} // namespace coretest

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) { return AllocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return AllocateAligned(size, alignment); }
// Each form frees with free, which fits both malloc and aligned_alloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
