// Memory of the COM layer's values (BSTRs, arrays, task memory): the C heap,
// behind the Allocation fault point.
#pragma once

#include <cstddef>

namespace plat::com::detail {

// Null when exhausted or when the fault point fails the call.
void* Allocate(size_t size);
// Zero-filled.
void* AllocateZeroed(size_t size);
// Null (block unchanged) on failure; size 0 keeps a minimal block.
void* Reallocate(void* block, size_t size);
void Free(void* block);

} // namespace plat::com::detail

#include "Platform/Win32/FaultInjection.h"

#include <new>
#include <utility>

namespace plat::com::detail {

// A new COM object, or null when memory is exhausted or the Allocation fault
// point fails the call.
template <class T, class... Args>
T* NewObject(Args&&... args)
{
    if (fault::ShouldFail(fault::Point::Allocation))
        return nullptr;
    return new (std::nothrow) T(std::forward<Args>(args)...);
}

} // namespace plat::com::detail
